// Debian's Epiphany, the browser of the same WebKitGTK engine, for the tab benchmarks: one running instance on a
// session bus and a home folder of its own, opening tabs as its own command line does when it
// finds an instance running (the application's Activate with the startup context that names the address).
// Needs a display.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace q7::rig {

class EpiphanyBrowser {
 public:
  static constexpr const char* kProgram = "/usr/bin/epiphany";

  /// Starts the bus and the browser with its files under `base`, and waits until the browser answers on the bus.
  static std::expected<std::unique_ptr<EpiphanyBrowser>, std::string> start(const std::filesystem::path& base) {
    if (::access(kProgram, X_OK) != 0) return std::unexpected("no Epiphany here (apt-get install epiphany-browser)");
    auto browser = std::unique_ptr<EpiphanyBrowser>(new EpiphanyBrowser);
    auto address = browser->start_bus(base / "bus.log");
    if (!address) return std::unexpected("the session bus did not start");
    GError* error = nullptr;
    browser->connection_ =
        g_dbus_connection_new_for_address_sync(address->c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (browser->connection_ == nullptr) return std::unexpected(take_message(error));
    auto home = base / "epiphany-home";
    for (const char* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home / sub);
    ::chmod((home / "run").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") &&
          !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("GSETTINGS_BACKEND="))
        env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    // Settings from a file of its own. Content blocking and safe browsing fetch their lists from the internet,
    // which a benchmark machine may not reach; they are off, as the q7 tabs here block nothing either.
    std::filesystem::create_directories(home / "config" / "glib-2.0" / "settings");
    std::ofstream(home / "config" / "glib-2.0" / "settings" / "keyfile")
        << "[org/gnome/epiphany/web]\nenable-adblock=false\nenable-safe-browsing=false\n";
    env.push_back("GSETTINGS_BACKEND=keyfile");
    browser->pid_ = spawn({kProgram, "about:blank"}, env, base / "epiphany.log", -1);
    if (browser->pid_ <= 0) return std::unexpected("Epiphany did not start");
    if (!browser->wait_on_bus()) return std::unexpected("Epiphany never answered on its bus (see epiphany.log)");
    return browser;
  }

  ~EpiphanyBrowser() {
    if (connection_ != nullptr) g_object_unref(connection_);
    for (pid_t pid : {pid_, bus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EpiphanyBrowser(const EpiphanyBrowser&) = delete;
  EpiphanyBrowser& operator=(const EpiphanyBrowser&) = delete;

  /// Opens `url` in a new tab of the running window.
  std::expected<void, std::string> open_tab(const std::string& url) {
    constexpr int kMode = 0, kArguments = 2, kUserTime = 3;
    constexpr guint8 kNewTab = 1;
    GVariantBuilder context;
    g_variant_builder_init(&context, G_VARIANT_TYPE("a{iv}"));
    g_variant_builder_add(&context, "{iv}", kMode, g_variant_new_byte(kNewTab));
    const char* uris[] = {url.c_str()};
    g_variant_builder_add(&context, "{iv}", kArguments, g_variant_new_strv(uris, 1));
    g_variant_builder_add(&context, "{iv}", kUserTime, g_variant_new_uint32(0));
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&platform, "{sv}", "ephy-shell-startup-context", g_variant_builder_end(&context));
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection_, kName, kPath, "org.gtk.Application", "Activate",
                                                   g_variant_new("(a{sv})", &platform), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   10000, nullptr, &error);
    if (answer == nullptr) return std::unexpected(take_message(error));
    g_variant_unref(answer);
    return {};
  }

 private:
  static constexpr const char* kName = "org.gnome.Epiphany";
  static constexpr const char* kPath = "/org/gnome/Epiphany";

  EpiphanyBrowser() = default;

  static std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "failed";
    if (error != nullptr) g_error_free(error);
    return text;
  }

  // Starts `argv` with exactly `env`, its output and errors in `log`, or its output on `out` when that is open.
  static pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& log,
                     int out) {
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // A session bus of its own: its address is the first line it prints.
  std::optional<std::string> start_bus(const std::filesystem::path& log) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    bus_pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, env, log, pipe[1]);
    ::close(pipe[1]);
    std::string line;
    char c = 0;
    while (bus_pid_ > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe[0]);
    if (line.empty()) return std::nullopt;
    return line;
  }

  // The instance owns its name once its window is up; a minute covers a first start on a busy machine.
  bool wait_on_bus() {
    for (auto waited = std::chrono::milliseconds(0); waited < std::chrono::minutes(1);
         waited += std::chrono::milliseconds(100)) {
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
          g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      gboolean has = FALSE;
      if (owned != nullptr) {
        g_variant_get(owned, "(b)", &has);
        g_variant_unref(owned);
      }
      if (has) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  GDBusConnection* connection_ = nullptr;
  pid_t pid_ = -1, bus_pid_ = -1;
};

}  // namespace q7::rig
