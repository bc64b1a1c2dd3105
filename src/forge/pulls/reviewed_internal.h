// The reviewed ranges store: per account and pull request, the head commit at which the user last submitted a
// review from q7, so the interface can show what changed since on hosts that do not report it themselves.
//
// One compact file, `pr-reviewed.json` in the data folder: {"v":1,"heads":{"<account id>\u0000<key>":
// {"sha","at","account"}}}, at most 2000 entries none older than 180 days. Every call reads and writes the whole
// file under the one ledger lock. An unreadable file counts as empty and is set aside (".unreadable-<ms>", a line
// on standard error) by the read that meets it, so the user's heads are never lost blind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace q7::forge {

struct ReviewedEntry {
  std::string sha;
  int64_t at = 0;
  std::string account;
  bool operator==(const ReviewedEntry&) const = default;
};

struct Ledger {
  uint32_t v = 0;
  std::map<std::string, ReviewedEntry> heads;
  /// The file was there, could not be read and could not be set aside; the next save tries again.
  bool unreadable = false;
};

inline constexpr int64_t kReviewedMaxAgeMs = 180LL * 24 * 3600 * 1000;
inline constexpr size_t kReviewedMaxEntries = 2000;

std::mutex& reviewed_ledger_lock();
/// "<account id>\0<key>".
std::string reviewed_entry_key(std::string_view account, std::string_view key);

/// Callers hold the ledger lock. Never fails: a missing or unreadable file gives an empty ledger.
Ledger load_ledger(const std::filesystem::path& data);
/// Callers hold the ledger lock. Failures are ignored; the previous file then stays.
void save_ledger(const std::filesystem::path& data, const Ledger& ledger);

std::optional<ReviewedEntry> lookup_reviewed_head(const std::filesystem::path& data, std::string_view account,
                                                  std::string_view key, int64_t now);
/// A sha that is not 7 to 64 hexadecimal digits is skipped silently.
void record_reviewed_head(const std::filesystem::path& data, std::string_view account, std::string_view key,
                          std::string_view sha, int64_t now);
/// Takes out every entry of the account; writes only when something was taken out.
void forget_reviewed_heads(const std::filesystem::path& data, std::string_view account);

/// Removes any file at `path`, creates it exclusively, writes the bytes and flushes them to the disk.
Result<void> write_fresh_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace q7::forge
