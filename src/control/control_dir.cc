/*
 * Locates the private control folder and writes, reads and removes endpoint.json in it. Writing
 * goes through create_owner_only_dir, which may create the folder or tighten its mode; reading
 * goes through check_owner_only_dir, which changes nothing and refuses instead. EndpointFileCache
 * sits on top of the reader and repeats the read only when a stamp of folder and file differs. Its
 * listener proof belongs to the file last read, so read comes before owner_problem.
 */
#include "control/control_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "control/endpoint_owner.h"
#include "core/app_dirs.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"

namespace q7::control {

std::expected<fs::path, std::string> control_dir() {
  // An empty variable counts as unset. A relative path is not resolved here, so it depends on the
  // working directory.
  if (auto from_env = env_value("Q7_CONTROL_DIR"); from_env && !from_env->empty()) return fs::path(*from_env);
  auto data = app_data_dir();
  if (!data) return std::unexpected("cannot find the control folder: " + data.error());
  return *data / "control";
}

PrivateDirCheck check_owner_only_dir(const fs::path& dir) {
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a symbolic link and the link test below
  // could never match.
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    // Only this case sets missing, and the problem text is filled as well. Callers must therefore
    // test missing first, as read_endpoint_file does.
    if (err == ENOENT) return {true, "it does not exist"};
    return {false, system_message(err)};
  }
  if (S_ISLNK(st.st_mode)) return {false, "it is a symbolic link"};
  if (!S_ISDIR(st.st_mode)) return {false, "it is not a folder"};
  if (st.st_uid != ::geteuid()) return {false, "it belongs to another user"};
  // Tests the group and other bits: 0750 & 077 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return {false, "others may use it (its mode must be 0700)"};
  return {};
}

std::expected<void, std::string> create_owner_only_dir(const fs::path& dir) {
  if (auto made = make_directories(dir, 0700); !made) return std::unexpected(made.error().message);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(system_message(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::unexpected("it is not a folder");
  if (st.st_uid != ::geteuid()) return std::unexpected("it belongs to another user");
  // The mask includes the set-id and sticky bits, so 02700 is reset to 0700 too. This step comes
  // after the link and owner tests because chmod follows links.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(system_message(errno));
  return {};
}

std::string endpoint_file_text(const EndpointFile& file) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "endpoint", file.endpoint, "pid", file.pid, "version", file.version, "protocolVersion",
             file.protocol_version, "external", file.external);
  // Without a token the key is left out rather than written as null.
  if (file.token) out["token"] = *file.token;
  return to_pretty(out);
}

std::expected<void, std::string> write_endpoint_file(const fs::path& dir, const EndpointFile& file) {
  // The folder is made private before the file, which may carry a token, is put in it.
  if (auto made = create_owner_only_dir(dir); !made) {
    return std::unexpected("cannot create " + dir.string() + ": " + made.error());
  }
  AtomicWriteOptions options;
  options.force_mode = 0600;
  if (auto written = atomic_write_file(dir / "endpoint.json", endpoint_file_text(file), options); !written) {
    return std::unexpected("cannot write the control endpoint file: " + written.error().message);
  }
  return {};
}

std::expected<EndpointFile, std::string> read_endpoint_file(const fs::path& dir) {
  PrivateDirCheck check = check_owner_only_dir(dir);
  // A missing folder and, below, a missing file give the same text, since both mean that no
  // endpoint was published.
  if (check.missing) return std::unexpected(std::string(kNotRunningText));
  if (!check.problem.empty()) {
    return std::unexpected(dir.string() + " is not a private control folder: " + check.problem);
  }
  fs::path path = dir / "endpoint.json";
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == ErrorCode::kNotFound) return std::unexpected(std::string(kNotRunningText));
    return std::unexpected("cannot read " + path.string() + ": " + text.error().message);
  }
  auto corrupt = [&](const std::string& why) { return std::unexpected(path.string() + " is corrupt: " + why); };
  auto value = parse_json(*text);
  if (!value) return corrupt(value.error().message);
  RecordReader r(*value);
  EndpointFile file;
  file.endpoint = r.required<std::string>("endpoint");
  file.pid = r.required<uint32_t>("pid");
  file.version = r.required<std::string>("version");
  file.protocol_version = r.required<uint32_t>("protocolVersion");
  file.external = r.required<bool>("external");
  file.token = r.optional<std::string>("token");
  // One check covers all the fields above; a partly filled record is never returned.
  if (!r.ok()) return corrupt(r.error().message);
  return file;
}

namespace {

// What one stat says of `path` that changes when the file is replaced, rewritten, moved or re-permitted.
void stamp_into(const fs::path& path, bool follow, int64_t* out) {
  struct stat st {};
  int failed = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // A failure is part of the stamp: while the file stays absent the stamp stays equal, and when it
  // appears this slot becomes 0 and the stamp differs.
  out[0] = failed != 0 ? errno : 0;
  out[1] = static_cast<int64_t>(st.st_dev);
  out[2] = static_cast<int64_t>(st.st_ino);
  // The mode fills the low 32 bits and the user id the bits above, so a change of either shows.
  out[3] = static_cast<int64_t>(st.st_mode) | (static_cast<int64_t>(st.st_uid) << 32);
  out[4] = static_cast<int64_t>(st.st_size);
  out[5] = st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
  out[6] = st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec;
  out[7] = 0;
}

}  // namespace

std::expected<EndpointFile, std::string> EndpointFileCache::read(const fs::path& dir) {
  // Stamped before the read: a file replaced in between is kept under the old stamp, so the next
  // call sees a difference and reads again. Stamping afterwards could tie old content to the new
  // stamp.
  Stamp stamp{};
  stamp_into(dir, false, stamp.data());
  stamp_into(dir / "endpoint.json", true, stamp.data() + 8);
  MutexLock lock(mutex_);
  // Failed reads are kept too, and are repeated only once the stamp or the folder changes.
  if (!last_ || dir != dir_ || stamp != stamp_) {
    last_ = read_endpoint_file(dir);
    dir_ = dir;
    stamp_ = stamp;
    proven_.reset();
  }
  return *last_;
}

std::optional<std::string> EndpointFileCache::owner_problem(uint32_t pid, uint16_t port) {
  MutexLock lock(mutex_);
  // Signal 0 delivers nothing and only tests whether the process can be signalled. Pid 0 is
  // excluded because kill would then address the caller's own process group.
  if (proven_ == std::pair{pid, port} && pid != 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) return std::nullopt;
  auto problem = endpoint_listener_problem(pid, port);
  // Only a success is remembered; after a problem the next call asks again.
  if (problem) {
    proven_.reset();
  } else {
    proven_ = std::pair{pid, port};
  }
  return problem;
}

void remove_own_endpoint_file(const fs::path& dir, std::string_view endpoint) {
  auto file = read_endpoint_file(dir);
  // A stopping server whose file was already replaced by one naming another port leaves the newer
  // file in place. A file that cannot be read is left alone too.
  if (!file || file->endpoint != endpoint) return;
  std::error_code ignored;
  fs::remove(dir / "endpoint.json", ignored);
}

}  // namespace q7::control
