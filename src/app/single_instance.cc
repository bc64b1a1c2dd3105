/*
 * Decides through an flock on a lock file whether this process becomes the desktop instance or
 * hands its arguments to the process holding the lock. `acquire` alternates between trying the
 * lock and `forward`, which connects, writes one JSON line and waits for the line "ok"; the winner
 * replaces the socket file and listens. `serve` then starts the thread in which `accept_loop`
 * reads such lines, answers them and calls the handler. Both ends use the same address, peer
 * check, timeouts and line reader, so a change to the message has to be made in sender and
 * receiver together.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/dirs.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace q7 {
namespace {

// `read_line` gives up once it holds 1048576 bytes without a newline, so the longest message that
// gets through is 1048575 bytes plus its newline.
constexpr size_t kMaxMessage = 1 << 20;
// Used twice: as the limit of a single socket read or write, and as the time `acquire` keeps
// trying. Zero would switch the socket limits off instead of making them immediate.
constexpr auto kPeerTimeout = std::chrono::seconds(5);

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A failure here is not reported on its own; the mkdir below then fails and its error is
  // returned.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_errno_error(folder.string()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(last_errno_error(folder.string()));
  // Because of lstat, a symbolic link is judged as a link and refused, even when it points to a
  // folder of this user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(Error{ErrorCode::kInvalidInput, "is not a private folder of this user", folder.string()});
  }
  // An existing folder that is merely too open is tightened, not refused: 0755 & 0077 leaves 0055,
  // so it becomes 0700.
  if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(last_errno_error(folder.string()));
  }
  return {};
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, which the copy below includes. With Linux's 108-byte
  // `sun_path`, 107 bytes fit and 108 are refused.
  if (path.native().size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// Asks the kernel who is at the other end, so nothing the peer sends matters. A failed query
// counts as a stranger.
bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

void set_timeouts(int fd) {
  timeval timeout{static_cast<time_t>(kPeerTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // One send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return; without it SIGPIPE would end the process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < kMaxMessage) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    // End of stream, an error and a timeout all give none, and a line begun but not finished is
    // discarded.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// Hands the launch to the running instance. Answers false when nobody listens (yet).
// File names need not be UTF-8, and JSON text carries them with U+FFFD: beside the texts, the exact forms of a
// launch that holds such bytes (`escape_raw_bytes`), which the running instance takes in their place.
void put_raw_launch(Json& message, const std::vector<std::string>& args, const std::string& cwd) {
  if (is_valid_utf8(cwd) && std::ranges::all_of(args, [](const std::string& arg) { return is_valid_utf8(arg); })) {
    return;
  }
  Json raw = Json::array();
  // Once one text needs it, all arguments are sent in exact form, because the receiver pairs
  // `rawArgs` with `args` by index.
  for (const auto& arg : args) raw.push_back(escape_raw_bytes(arg));
  message["rawArgs"] = std::move(raw);
  message["rawCwd"] = escape_raw_bytes(cwd);
}

// The bytes of a launch's exact forms; none when one is not such a form or holds a NUL, which would cut a name.
std::optional<std::string> raw_launch_text(const std::string& text) {
  auto bytes = unescape_raw_bytes(text);
  // The message was searched for NULs before unescaping; this looks again at the bytes that come
  // out.
  if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

// The launch's own bytes when it sent them (`put_raw_launch`); false when they are not well formed.
bool take_raw_launch(RecordReader& reader, std::vector<std::string>& args, std::string& cwd) {
  auto raw_args = reader.optional<std::vector<std::string>>("rawArgs");
  if (!raw_args) return reader.ok();
  auto raw_cwd = raw_launch_text(reader.value_or<std::string>("rawCwd", ""));
  if (!reader.ok() || !raw_cwd || raw_args->size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    auto bytes = raw_launch_text((*raw_args)[i]);
    if (!bytes) return false;
    // Replaces in place, so after a later false `args` can be half converted. The caller must drop
    // the launch then, as `accept_loop` does.
    args[i] = std::move(*bytes);
  }
  cwd = std::move(*raw_cwd);
  return true;
}

Result<bool> forward(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                     const std::string& cwd) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(Error::invalid_input("socket path too long: " + socket_path.string()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(last_errno_error());
  // A missing socket file and one left by a dead process both end here. False tells `acquire` to
  // try again, whereas an error makes it give up.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return false;
  if (!peer_is_us(fd.get())) {
    return std::unexpected(
        Error{ErrorCode::kInvalidInput, "the running instance belongs to another user", socket_path.string()});
  }
  set_timeouts(fd.get());
  Json message{{"args", args}, {"cwd", cwd}};
  put_raw_launch(message, args, cwd);
  if (!write_all(fd.get(), to_compact(message) + "\n")) return std::unexpected(last_errno_error(socket_path.string()));
  auto reply = read_line(fd.get());
  if (!reply || *reply != "ok") {
    return std::unexpected(Error{ErrorCode::kUnavailable, "the running instance did not take the launch"});
  }
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::default_folder() {
  if (auto runtime = platform::runtime_dir()) return *runtime / "q7";
  return platform::temp_dir() / fmt::format("q7-{}", ::geteuid());
}

Result<std::variant<std::unique_ptr<SingleInstance>, ForwardedLaunch>> SingleInstance::acquire(
    const std::filesystem::path& folder, const std::vector<std::string>& args, const std::string& cwd) {
  if (auto ready = ensure_private_folder(folder); !ready) return std::unexpected(ready.error());
  auto lock_path = folder / "desktop.lock";
  auto socket_path = folder / "desktop.sock";
  // The lock file is left in place at exit: if it were removed, a later launch could lock a new
  // file of the same name while the old one is still held. O_CLOEXEC keeps programs started from
  // here from inheriting the lock and holding it after this process ends.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(last_errno_error(lock_path.string()));
  // The lock holder may be starting up and not listen yet: try to take the lock or reach it for a while.
  auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
  // If the holder dies while this loop runs, the next flock succeeds and this launch becomes the
  // instance itself.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(last_errno_error(lock_path.string()));
    auto forwarded = forward(socket_path, args, cwd);
    if (!forwarded) return std::unexpected(forwarded.error());
    if (*forwarded) return ForwardedLaunch{};
    // Checked after an attempt, so at least one is made; with 50 ms pauses, five seconds allow
    // about 100.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Error{ErrorCode::kTimeout, "the running instance does not answer", socket_path.string()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(Error::invalid_input("socket path too long: " + socket_path.string()));
  ::unlink(socket_path.c_str());  // a socket left by an instance that died; we hold the lock
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(last_errno_error());
  // Between bind and listen a connection is refused, so a launch arriving before the chmod simply
  // retries.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0) {
    return std::unexpected(last_errno_error(socket_path.string()));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), std::move(listener), socket_path));
}

// Call it once: assigning to a thread that is still joinable terminates the process. The thread
// uses `this`, which the destructor's join keeps valid.
void SingleInstance::serve(LaunchHandler handler) {
  thread_ = std::thread([this, handler = std::move(handler)] { accept_loop(handler); });
}

void SingleInstance::accept_loop(LaunchHandler handler) {
  while (true) {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    if (!peer_is_us(client.get())) continue;
    set_timeouts(client.get());
    auto line = read_line(client.get());
    // Dropping the client closes its connection without "ok", which the sender reports as a launch
    // not taken.
    if (!line) continue;
    auto message = parse_json(*line);
    // The arguments are file names and the folder they are relative to: a NUL would cut them.
    if (!message || !message->is_object() || find_nul_text(*message)) continue;
    RecordReader reader(*message);
    auto args = reader.required<std::vector<std::string>>("args");
    auto cwd = reader.value_or<std::string>("cwd", "");
    if (!reader.ok() || !take_raw_launch(reader, args, cwd)) continue;
    // Answered before the handler runs, so a slow handler cannot run the sender into its timeout.
    // "ok" therefore means understood, not finished.
    write_all(client.get(), "ok\n");
    handler(std::move(args), std::move(cwd));
  }
}

// The shutdown makes the blocked accept4 fail, so the join can return; a handler still running is
// waited for, hence the object must not be destroyed from inside the handler. The socket file goes
// while the lock is still held, as members are released after this body, so it cannot be a
// successor's socket.
SingleInstance::~SingleInstance() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::unlink(socket_path_.c_str());
}

}  // namespace q7
