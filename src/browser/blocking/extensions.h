// The list of unpacked browser extensions (`extensions.json` in the browser data folder) with the check of their
// manifests. On this system extensions do not run: the status says so and adding one from the interface is
// refused; headless runs may add folders named by Q7_HEADLESS_EXTENSIONS.
//
// Threads: any; the list's lock is held for a whole load, change and save.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/store_records.h"
#include "util/mutex.h"

namespace q7::browser {

inline constexpr size_t kMaxExtensions = 30;
inline constexpr std::string_view kExtensionsReason = "Extensions are not available in this version of q7.";

/// Checks the folder's manifest (V2 or V3) and appends its record to `list`; the list is unchanged on error.
std::expected<InstalledExtension, std::string> add_unpacked_extension(std::vector<InstalledExtension>& list,
                                                                      const std::filesystem::path& folder,
                                                                      const std::string& id);
/// The folders of Q7_HEADLESS_EXTENSIONS: ":"-separated, trimmed, absolute ones only.
std::vector<std::string> headless_extension_paths(std::string_view value);
/// `extensions.json`'s text: {"items": [...]} pretty, two spaces.
std::string extensions_file_text(const std::vector<InstalledExtension>& list);

class ExtensionList {
 public:
  /// `headless_paths`: the value of Q7_HEADLESS_EXTENSIONS in headless mode, none otherwise.
  explicit ExtensionList(std::optional<std::string> headless_paths) : headless_paths_(std::move(headless_paths)) {}
  ExtensionList(const ExtensionList&) = delete;
  ExtensionList& operator=(const ExtensionList&) = delete;

  /// The status record: {supported: false, reason, items: [... loaded: false]}.
  OrderedJson status(const std::filesystem::path& data_dir);
  /// Removes every record with the id. Errors: "no such extension", "cannot save the extensions list: <why>".
  std::expected<void, std::string> remove(const std::filesystem::path& data_dir, const std::string& id);
  /// Sets `enabled` of the first record with the id; saved even when unchanged.
  std::expected<void, std::string> enable(const std::filesystem::path& data_dir, const std::string& id, bool on);

 private:
  std::vector<InstalledExtension>& load_locked(const std::filesystem::path& data_dir) Q7_REQUIRES(mutex_);
  std::optional<std::string> headless_paths_;
  Mutex mutex_;
  std::optional<std::filesystem::path> folder_ Q7_GUARDED_BY(mutex_);
  std::vector<InstalledExtension> list_ Q7_GUARDED_BY(mutex_);
};

}  // namespace q7::browser
