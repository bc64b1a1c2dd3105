// The control folder and endpoint.json: where agent programs find the running q7.
//
// The control folder is private to its owner: the server creates it 0700 and every file in it 0600, and both
// the server and the clients refuse a folder that is a symbolic link, belongs to someone else or is open to
// others. There is no fall-back to a shared temporary folder.
//
// Threads: every function may run on any thread; none keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/mutex.h"

namespace q7::control {

namespace fs = std::filesystem;

/// The control folder: $Q7_CONTROL_DIR when set and not empty (used as given), else
/// "<XDG data home>/com.vellumcore.q7/control". Fails only when no data folder can be found.
std::expected<fs::path, std::string> control_dir();

/// Creates `dir` with its missing parents and makes it the owner's alone (mode 0700). Refuses a symbolic link,
/// something that is not a folder, or a folder of another user. Error: the reason as text.
std::expected<void, std::string> create_owner_only_dir(const fs::path& dir);

/// Checks, without changing anything, that `dir` is a folder of the current user with mode 0700 and not a
/// symbolic link. A missing folder is reported with `missing` set.
struct PrivateDirCheck {
  bool missing = false;
  std::string problem;  // empty when the folder is fine
};
PrivateDirCheck check_owner_only_dir(const fs::path& dir);

/// The record of endpoint.json.
struct EndpointFile {
  std::string endpoint;  // "tcp:127.0.0.1:<port>"
  uint32_t pid = 0;
  std::string version;
  uint32_t protocol_version = 1;
  bool external = false;
  std::optional<std::string> token;  // written only when present

  bool operator==(const EndpointFile&) const = default;
};

/// The file's text: two-space pretty JSON, keys in declared order, no line end after the brace.
std::string endpoint_file_text(const EndpointFile& file);

/// Writes endpoint.json in `dir` (created owner-only first) atomically with mode 0600.
/// Errors: "cannot create <dir>: <why>", "cannot write the control endpoint file: <why>".
std::expected<void, std::string> write_endpoint_file(const fs::path& dir, const EndpointFile& file);

/// The text clients get when there is no endpoint file.
inline constexpr std::string_view kNotRunningText = "q7 is not running (no control endpoint). Open q7, then try again.";

/// Reads endpoint.json from `dir`. Errors: kNotRunningText, "cannot read <path>: <why>", "<path> is corrupt:
/// <why>", or the folder's problem when it is not private ("<dir> is not a private control folder: <why>").
std::expected<EndpointFile, std::string> read_endpoint_file(const fs::path& dir);

/// read_endpoint_file for a reader that asks often (the MCP server, per request): the file is read again only when
/// it or its folder changed since the last read, seen by one stat of each (a new inode, size, time, owner or
/// mode). Endpoint files are replaced by rename, so every new one is a new inode. Any thread.
class EndpointFileCache {
 public:
  std::expected<EndpointFile, std::string> read(const fs::path& dir);
  /// `endpoint_listener_problem` of the file last read, proven once for it: asked again when the file changed, or
  /// when its process no longer takes a signal from this user (ended, or another user's process under its id).
  std::optional<std::string> owner_problem(uint32_t pid, uint16_t port);

 private:
  using Stamp = std::array<int64_t, 16>;
  Mutex mutex_;
  fs::path dir_ Q7_GUARDED_BY(mutex_);
  Stamp stamp_ Q7_GUARDED_BY(mutex_){};
  std::optional<std::expected<EndpointFile, std::string>> last_ Q7_GUARDED_BY(mutex_);
  std::optional<std::pair<uint32_t, uint16_t>> proven_ Q7_GUARDED_BY(mutex_);  // for the file of `stamp_`
};

/// Removes endpoint.json from `dir` when it still names `endpoint`; silent otherwise.
void remove_own_endpoint_file(const fs::path& dir, std::string_view endpoint);

}  // namespace q7::control
