/*
 * Runs private D-Bus session buses for tests, one with a real gnome-keyring-daemon on it and one
 * whose secret service never takes its name. Each constructor writes a bus configuration into the
 * sandbox, starts dbus-daemon, waits for its socket and only then sets DBUS_SESSION_BUS_ADDRESS,
 * so clients have to be made afterwards. A daemon that does not come up leaves the reason in
 * failure_, which a test must check first. The destructors stop the processes but leave the
 * environment variable as it is.
 */
#include "secrets/private_keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "util/process.h"

namespace q7::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTestPassword = "q7-test-keyring-password";

// Starts `argv` with standard output and error going to `log`; `input`, when given, is written to its standard
// input, which is then closed.
pid_t start(const std::vector<std::string>& argv, const fs::path& log, const std::string* input) {
  int in_pipe[2] = {-1, -1};
  // Both ends close on exec, so the daemon keeps only the copy that dup2 puts on descriptor 0. If
  // it inherited the write end, its own standard input would never reach end of file.
  if (input != nullptr && ::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int in = input != nullptr ? in_pipe[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    // execvp wants a null-terminated array of pointers; these point into argv, which outlives the
    // call. If the exec fails, the child leaves through _exit and runs none of the parent's exit
    // handlers.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (input != nullptr) {
    ::close(in_pipe[0]);
    // The text is short enough for the pipe's buffer, so the write does not wait for the child to
    // read. Closing the write end afterwards gives the daemon its end of file.
    if (pid > 0) {
      ssize_t ignored = ::write(in_pipe[1], input->data(), input->size());
      (void)ignored;
    }
    ::close(in_pipe[1]);
  }
  // A program that cannot be run still yields a positive id here: the child ends with 127, and
  // callers find out through exited().
  return pid;
}

// Sends SIGTERM, polls 200 times at 10 ms, about two seconds, then kills and waits. The process
// must be a child of this one, or waitpid cannot collect it. The first check matters because kill
// with -1 would signal every process it may reach. Setting pid to -1 makes a second call harmless,
// as the system may reuse the number.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Collects the child if it has ended, so it answers true only once for a process; a later call
// gets -1 from waitpid and answers false. Callers must drop the id after a true.
bool exited(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// A session bus's configuration: its socket, the folder of its activatable services, anyone may talk and own.
std::string bus_config(const fs::path& socket, const fs::path* services) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path=" +
         socket.string() + "</listen>" + (services ? "<servicedir>" + services->string() + "</servicedir>" : "") +
         "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
}

// Starts dbus-daemon on `config` and waits for its socket; the daemon's process id, or -1 with `failure` set.
pid_t start_bus(const fs::path& dir, const fs::path& socket, const fs::path& config, std::string& failure) {
  pid_t pid =
      start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, dir / "bus.log", nullptr);
  if (pid <= 0) {
    failure = "cannot start dbus-daemon";
    return -1;
  }
  // Waits up to 300 times 10 ms, about three seconds, for the socket file to appear.
  for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(socket) || exited(pid)) {
    failure = "dbus-daemon did not start: " + read_text(dir / "bus.log");
    return -1;
  }
  return pid;
}

// Calls the bus named in the environment through dbus-send and returns the printed reply. A failed
// start, a failing exit or a run past 2 seconds gives an empty string, which the polling below
// takes as "not yet".
std::string dbus_call(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.argv = {"dbus-send", "--session", "--print-reply"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.timeout = std::chrono::milliseconds(2000);
  auto output = run_process(spec);
  return output && output->success() ? output->out : std::string();
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  const fs::path dir = sandbox_dir() / "bus";
  fs::create_directories(dir);
  const fs::path socket = dir / "session.sock";
  const fs::path config = dir / "session.conf";
  write_text(config, bus_config(socket, nullptr));
  bus_pid_ = start_bus(dir, socket, config, failure_);
  if (bus_pid_ <= 0) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  ::unsetenv("DISPLAY");

  const std::string password = kTestPassword;
  keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       dir / "keyring.log", &password);
  if (keyring_pid_ <= 0) {
    failure_ = "cannot start gnome-keyring-daemon";
    return;
  }
  // Tries 500 times with 10 ms between, so at least five seconds plus the time of the calls. A
  // round succeeds only if the service's name has an owner and the default alias points at the
  // login collection; the return then leaves failure_ empty.
  for (int i = 0; i < 500; ++i) {
    std::string reply = dbus_call({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
    if (reply.find("boolean true") != std::string::npos) {
      // The login keyring must exist and be the default collection before tests use it.
      std::string alias = dbus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
      if (alias.find("/collection/login") != std::string::npos) return;
    }
    if (exited(keyring_pid_)) {
      // exited() has already collected the process, so the id is cleared to keep the destructor
      // from signalling a number that may belong to another program.
      keyring_pid_ = -1;
      failure_ = "gnome-keyring-daemon ended: " + read_text(dir / "keyring.log");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  failure_ = "the keyring did not come up: " + read_text(dir / "keyring.log");
}

PrivateKeyring::~PrivateKeyring() {
  // The keyring goes first, while the bus it is connected to still runs.
  stop(keyring_pid_);
  stop(bus_pid_);
}

// Names just the login collection, the one the constructor waited for. Any reply counts as
// success; its content is not looked at.
bool PrivateKeyring::lock_all() {
  std::string reply =
      dbus_call({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                 "array:objpath:/org/freedesktop/secrets/collection/login"});
  return !reply.empty();
}

SilentKeyring::SilentKeyring() {
  const fs::path dir = sandbox_dir() / "silent-bus";
  const fs::path services = dir / "services";
  fs::create_directories(services);
  write_text(services / "org.freedesktop.secrets.service",
             "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 120\n");
  const fs::path socket = dir / "session.sock";
  const fs::path config = dir / "session.conf";
  write_text(config, bus_config(socket, &services));
  // A socket file left by an earlier bus would end the wait in start_bus at once, before the new
  // daemon listens.
  fs::remove(socket);
  bus_pid_ = start_bus(dir, socket, config, failure_);
  if (bus_pid_ <= 0) return;
  address_ = "unix:path=" + socket.string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// The program the bus started for the service runs under it (through the bus's babysitter process): the bus's
// descendants are ended first, by their process ids.
SilentKeyring::~SilentKeyring() {
  std::set<int> family = {bus_pid_};
  // Each pass adds the processes whose parent is already in the set, until a pass adds none. With
  // bus 100, babysitter 101 and sleep 102, a scan that meets 102 before 101 adds only 101, and the
  // next pass adds 102.
  for (bool grew = bus_pid_ > 0; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      // Entries of /proc that are not all digits are no processes, and std::stoi could throw on
      // them.
      if (pid.find_first_not_of("0123456789") != std::string::npos || family.contains(std::stoi(pid))) continue;
      const std::string stat = read_text(entry.path() / "stat");
      // The program name in parentheses may itself hold spaces or parentheses, so parsing starts
      // after the last one. From "102 (sleep) S 101" it skips to the S, passes over it and reads
      // 101 as the parent.
      const auto close = stat.rfind(')');
      int parent = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 &&
          family.contains(parent)) {
        grew = family.insert(std::stoi(pid)).second;
      }
    }
  }
  for (int pid : family) {
    // Descendants are not children of this process, so they are signalled but not waited for. If
    // the bus never started, the set holds only -1, which this check keeps away from kill.
    if (pid != bus_pid_) ::kill(pid, SIGTERM);
  }
  stop(bus_pid_);
}

void use_missing_session_bus() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (sandbox_dir() / "no-bus.sock").string()).c_str(), 1);
  ::unsetenv("DISPLAY");
}

}  // namespace q7::test
