#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "util/unique_fd.h"

extern char** environ;

namespace q7 {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> child_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  if (spec.inherit_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& name : spec.env_unset) env.erase(name);
  for (const auto& [name, value] : spec.env_set) env[name] = value;
  return env;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_errno_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void append_capped(std::string& sink, const char* data, size_t n, size_t limit, bool& truncated) {
  if (limit != 0 && sink.size() + n > limit) {
    truncated = true;
    n = sink.size() < limit ? limit - sink.size() : 0;
  }
  sink.append(data, n);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view folders) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  while (true) {
    auto colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

Result<void> spawn_detached(const std::vector<std::string>& argv_in, DetachedOutput output) {
  if (argv_in.empty()) return std::unexpected(Error::invalid_input("no program to run"));
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (output == DetachedOutput::kDiscarded) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return std::unexpected(errno_error(error, args[0]));
  // Nobody else waits for it, so collect its exit here; otherwise every finished child stays a zombie while
  // q7 runs.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    // NOLINTNEXTLINE(bugprone-empty-catch): no thread to spare: only the exit is left uncollected
  } catch (const std::system_error&) {
    // No thread to spare: the program still runs; only its exit is left uncollected.
  }
  return {};
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(Error::invalid_input("no program to run"));
  auto env = child_environment(spec);
  std::string search = spec.search_path.value_or(env.contains("PATH") ? env["PATH"] : "/usr/local/bin:/usr/bin:/bin");
  auto program = find_program(spec.argv[0], search);
  if (!program) {
    return std::unexpected(Error{ErrorCode::kNotFound, "program not found: " + spec.argv[0]});
  }

  std::vector<std::string> env_texts;
  env_texts.reserve(env.size());
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = spec.argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto out = make_pipe();
  auto err = make_pipe();
  auto in = make_pipe();
  if (!out || !err || !in) return std::unexpected(last_errno_error());

  SpawnSetup setup;
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());
  // Own process group, default signal dispositions and an empty signal mask in the child.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int spawn_error = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (spawn_error != 0) {
    Error error = errno_error(spawn_error, program->string());
    if (spawn_error == ENOENT) error.message = "program not found: " + spec.argv[0];
    return std::unexpected(std::move(error));
  }
  out->write.reset();
  err->write.reset();
  in->read.reset();

  ProcessOutput result;
  std::string_view pending_input = spec.stdin_data ? std::string_view(*spec.stdin_data) : std::string_view();
  if (!spec.stdin_data || pending_input.empty()) {
    in->write.reset();
  } else {
    ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  }

  const auto deadline = spec.timeout.count() > 0 ? Clock::now() + spec.timeout : Clock::time_point::max();
  bool killed = false;
  Clock::time_point drain_until = Clock::time_point::max();
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
      // Something that left the group may still hold the pipes; read what comes for a moment, then stop.
      drain_until = Clock::now() + std::chrono::milliseconds(500);
    }
  };

  char buffer[65536];
  while (out->read || err->read) {
    if (!killed && Clock::now() >= deadline) {
      result.timed_out = true;
      kill_group();
    }
    if (!killed && spec.cancel != nullptr && spec.cancel->load()) {
      result.cancelled = true;
      kill_group();
    }
    if (Clock::now() >= drain_until) break;

    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out->read) {
      out_index = count;
      fds[count++] = {out->read.get(), POLLIN, 0};
    }
    if (err->read) {
      err_index = count;
      fds[count++] = {err->read.get(), POLLIN, 0};
    }
    if (in->write) {
      in_index = count;
      fds[count++] = {in->write.get(), POLLOUT, 0};
    }
    int ready = ::poll(fds, count, 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      kill_group();
      break;
    }
    bool error_cut = false;
    auto drain = [&](int index, UniqueFd& fd, std::string& sink, size_t limit, bool& truncated) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        append_capped(sink, buffer, static_cast<size_t>(n), limit, truncated);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    if (spec.on_output && out_index >= 0 && fds[out_index].revents != 0) {
      ssize_t n = ::read(out->read.get(), buffer, sizeof buffer);
      if (n > 0) {
        spec.on_output(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out->read.reset();
      }
    } else if (!spec.on_output) {
      drain(out_index, out->read, result.out, spec.output_limit, result.truncated);
    }
    if (spec.error_limit) {
      drain(err_index, err->read, result.err, *spec.error_limit, error_cut);
    } else {
      drain(err_index, err->read, result.err, spec.output_limit, result.truncated);
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = ::write(in->write.get(), pending_input.data(), pending_input.size());
      if (n > 0) pending_input.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending_input.empty()) in->write.reset();
    }
  }
  in->write.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_errno_error());
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace q7
