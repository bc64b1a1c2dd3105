// A headless q7 keeps every file it writes under its headless home, never in the user's real home.
//
// The user's folders come from the password database, so the test gives q7 a password database of its own: the
// test process enters a new user and mount namespace and binds a copy of /etc/passwd whose entry for this user
// names a folder of the test as the home. Without namespaces the case is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "desktop_process.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DesktopProcess;

bool write_proc_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The same password database, with this user's home changed to `home`. Empty on failure.
std::string passwd_with_home(const fs::path& home) {
  std::istringstream lines(test::read_text("/etc/passwd"));
  std::string out, line;
  const std::string uid = std::to_string(::getuid());
  bool found = false;
  for (; std::getline(lines, line); out += line + "\n") {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() < 6 || fields[2] != uid) continue;
    fields[5] = home.string();
    line.clear();
    for (size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : ":") + fields[i];
    found = true;
  }
  return found ? out : std::string();
}

std::string identity_map(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " 1\n"; }

// Enters a user and mount namespace of our own (the same user id inside) and binds `passwd` over /etc/passwd.
// The test process is still single-threaded here, as unshare of a user namespace requires.
std::optional<std::string> use_private_passwd(const fs::path& passwd) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  write_proc_file("/proc/self/setgroups", "deny");
  if (!write_proc_file("/proc/self/uid_map", identity_map(uid)) ||
      !write_proc_file("/proc/self/gid_map", identity_map(gid))) {
    return std::string("cannot map the user into the namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Every file and folder below `root` with its size and change time.
std::map<std::string, std::pair<uintmax_t, int64_t>> tree_state(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    state[entry.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                    static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  return state;
}

TEST(HeadlessHomeE2E, SettingsSecretsAndStoresStayUnderTheHeadlessHome) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir dir;
  const fs::path real_home = dir / "real-home";
  const fs::path headless = dir / "headless";
  for (const char* sub : {".config", ".local/share", ".cache", ".local/state"}) fs::create_directories(real_home / sub);
  test::write_text(real_home / ".config/unrelated.txt", "kept\n");
  std::string passwd = passwd_with_home(real_home);
  ASSERT_FALSE(passwd.empty()) << "no passwd entry for this user";
  test::write_text(dir / "passwd", passwd);
  if (auto failure = use_private_passwd(dir / "passwd")) GTEST_SKIP() << "no private namespace: " << *failure;

  // What a write killed an hour ago left behind is swept at start.
  const fs::path leftover = headless / ".config/com.vellumcore.q7/.settings.json.q7tmp-1f";
  test::write_text(leftover, "partial");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(2));

  // A user's ordinary session: HOME is the real home and no XDG base folder is set.
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  const auto before = tree_state(real_home);
  {
    DesktopProcess app({}, {{"HOME", real_home.string()},
                            {"Q7_HEADLESS", "1"},
                            {"Q7_HEADLESS_HOME", headless.string()},
                            {"XDG_RUNTIME_DIR", (test::sandbox_dir() / "runtime").string()}});
    ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
    for (const auto& [name, args] : {std::pair<std::string, json>{"settings_patch", {{"patch", {{"theme", "dark"}}}}},
                                     {"secret_set", {{"provider", "voice.openai"}, {"value", "sk-headless-secret"}}},
                                     {"kv_save", {{"key", "probe"}, {"value", {{"a", 1}}}}}}) {
      auto answer = app.request({{"win", "main"}, {"cmd", name}, {"args", args}});
      EXPECT_TRUE(answer && answer->contains("ok")) << name << ": " << (answer ? answer->dump() : "no answer");
    }
    app.request({{"ctl", "close_window"}, {"label", "main"}});
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.stderr_text();
  }
  EXPECT_EQ(tree_state(real_home), before) << "q7 wrote into the real home";
  EXPECT_TRUE(fs::exists(headless / ".config/com.vellumcore.q7/settings.json"));
  EXPECT_TRUE(fs::exists(headless / ".config/com.vellumcore.q7/secrets.json"));
  EXPECT_TRUE(fs::exists(headless / ".local/share/com.vellumcore.q7/store/probe.json"));
  EXPECT_FALSE(fs::exists(leftover));
  struct stat st {};
  ASSERT_EQ(::stat((headless / "headless.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace q7
