// ZIP containers held in memory (libzip over our own buffer): the unpacking pre-check that bounds what a
// workbook may unpack to, and member reading in pieces.
//
// Threads: an archive is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sheet {

inline constexpr uint64_t kMaxMemberBytes = 67108864;     // 64 MiB, declared or unpacked
inline constexpr uint64_t kMaxUnpackedTotal = 268435456;  // 256 MiB over all members
inline constexpr uint64_t kMaxRatio = 200;                // for members declared over 1 MiB

struct ZipProblem {
  enum Kind { kInvalid, kTooLarge } kind;
  std::string detail;  // the library's text for kInvalid
};

/// Unpacks every member once, counting: refuses a member over 64 MiB (declared or real), one over 1 MiB that
/// declares more than 200 times its compressed size, and a total over 256 MiB.
std::expected<void, ZipProblem> zip_precheck(std::string_view bytes);

class ZipArchive {
 public:
  static std::expected<ZipArchive, std::string> open(std::string_view bytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  /// Members are found without regard to ASCII letter case, and "\" in a stored name stands for "/".
  bool has(std::string_view name) const;
  /// Feeds the member to `piece` in pieces of up to 64 KiB, at most 64 MiB in all; `piece` answers false to
  /// stop early. Errors: "no member <name>", the library's texts, "member <name> too large".
  std::expected<void, std::string> read(std::string_view name,
                                        const std::function<bool(std::string_view)>& piece) const;
  /// The whole member.
  std::expected<std::string, std::string> read_all(std::string_view name) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace q7::sheet
