// `cmake --install` of this build into a user's own prefix (~/.local of the test's private HOME), then the
// installed copy as the desktop would see and start it: its files, the desktop entry and AppStream metadata checked
// by the desktop's own validators, the caches, the client on the PATH, and q7-desktop started from the prefix.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "desktop_fixture.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAppId = "com.vellumcore.q7";
// Whether this build drew the icon's pictures (it does where rsvg-convert was found).
#ifdef Q7_ICON_PICTURES
constexpr bool kIconPictures = true;
#else
constexpr bool kIconPictures = false;
#endif

ProcessOutput run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env_set = std::move(env);
  spec.timeout = 300s;
  auto done = run_process(spec);
  if (!done) return ProcessOutput{.exit_code = -1, .err = done.error().message};
  return *done;
}

bool have(const char* program) { return find_program(program, "/usr/local/bin:/usr/bin:/bin").has_value(); }

// Installs the build into `prefix` as a user would (`cmake --install build --prefix ~/.local`).
ProcessOutput install_into(const fs::path& prefix) {
  return run({Q7_CMAKE_COMMAND, "--install", Q7_BUILD_DIR, "--prefix", prefix.string()});
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(test::read_text(file));
  bool main_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with('[')) main_group = line == "[Desktop Entry]";
    auto equals = line.find('=');
    if (main_group && equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

// Width and height from a PNG file's header chunk.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
  std::string bytes = test::read_text(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto at = [&](size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    return value;
  };
  return {at(16), at(20)};
}

bool executable(const fs::path& file) { return ::access(file.c_str(), X_OK) == 0 && fs::is_regular_file(file); }

class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = test::sandbox_dir() / "home/.local";
    auto installed = install_into(prefix_);
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  }
  fs::path share() const { return prefix_ / "share"; }
  fs::path entry() const { return share() / "applications" / (std::string(kAppId) + ".desktop"); }

  fs::path prefix_;
};

TEST_F(InstallE2E, ALocalInstallPutsTheApplicationInPlace) {
  for (const char* program : {"bin/q7-desktop", "bin/q7"}) EXPECT_TRUE(executable(prefix_ / program)) << program;
  EXPECT_TRUE(fs::is_regular_file(prefix_ / "lib/q7/web-process/libq7_web_process.so"));
  EXPECT_FALSE(fs::exists(prefix_ / "bin/web-process")) << "the extension lives in its own folder, off the PATH";
  for (const char* page : {"q7.1", "q7-desktop.1"}) EXPECT_TRUE(fs::is_regular_file(share() / "man/man1" / page));
  EXPECT_TRUE(fs::is_regular_file(share() / "icons/hicolor/scalable/apps" / (std::string(kAppId) + ".svg")));
  if (kIconPictures) {
    for (uint32_t size : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
      auto png = share() / fmt::format("icons/hicolor/{0}x{0}/apps/{1}.png", size, kAppId);
      EXPECT_EQ(png_size(png), std::pair(size, size)) << png;
    }
  }

  // The desktop entry starts this copy, for q7 links and the files q7 opens, and owns q7's windows.
  auto keys = desktop_entry(entry());
  EXPECT_EQ(keys["Exec"], (prefix_ / "bin/q7-desktop").string() + " %U");
  EXPECT_EQ(keys["Icon"], kAppId);
  EXPECT_EQ(keys["StartupWMClass"], kAppId);
  EXPECT_TRUE(keys["MimeType"].starts_with("x-scheme-handler/q7;text/markdown;text/plain;")) << keys["MimeType"];
  if (have("desktop-file-validate")) {
    auto valid = run({"desktop-file-validate", entry().string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
  }
  auto metainfo = share() / "metainfo" / (std::string(kAppId) + ".metainfo.xml");
  EXPECT_NE(test::read_text(metainfo).find(fmt::format("<release version=\"{}\"", Q7_PROJECT_VERSION)),
            std::string::npos);
  if (have("appstreamcli")) {
    auto valid = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  }
  // The desktop finds the handler of q7 links through the database the install brought up to date.
  if (have("update-desktop-database")) {
    auto cache = test::read_text(share() / "applications/mimeinfo.cache");
    EXPECT_NE(cache.find(fmt::format("x-scheme-handler/q7={}.desktop;", kAppId)), std::string::npos) << cache;
  }
  if (have("xdg-mime")) {
    auto handler = run({"xdg-mime", "query", "default", "x-scheme-handler/q7"},
                       {{"XDG_DATA_HOME", share().string()}, {"XDG_DATA_DIRS", share().string()}});
    EXPECT_EQ(handler.out, fmt::format("{}.desktop\n", kAppId)) << handler.err;
  }

  // `q7` on the PATH is the installed client, of this build's version.
  ProcessSpec client;
  client.argv = {"q7", "--version"};
  client.search_path = (prefix_ / "bin").string();
  client.timeout = 60s;
  auto version = run_process(client);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(version->exit_code, 0) << version->err;
  EXPECT_EQ(version->out, fmt::format("q7 {}\n", Q7_PROJECT_VERSION));

  // Installing again over it (an update of a user's copy) changes nothing.
  auto again = install_into(prefix_);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(desktop_entry(entry()), keys);
}

TEST_F(InstallE2E, TheInstalledDesktopStartsWithItsExtensionAndIsKnownToTheDesktop) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::LoopbackSite site([](httplib::Server& server) {
    server.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!doctype html><title>A</title><p>page</p>", "text/html");
    });
  });
  test::TempDir headless_home;
  auto env = test::private_desktop_env();
  // The user's data folder is the prefix's share: the desktop entry installed there is q7's own.
  env.push_back({"XDG_DATA_HOME", share().string()});
  env.push_back({"Q7_HEADLESS", "1"});
  env.push_back({"Q7_HEADLESS_HOME", headless_home.path().string()});
  test::DesktopProcess app({}, env, true, prefix_ / "bin/q7-desktop");
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  auto command = [&](const std::string& cmd, json args) {
    return app.request({{"win", "main"}, {"cmd", cmd}, {"args", std::move(args)}}, 120s)
        .value_or(json{{"err", "no answer"}});
  };

  auto status = command("browser_default_status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["supported"], true) << status.dump();
  EXPECT_EQ(status["ok"]["reason"], nullptr);

  // A tab's web process reports itself through q7's extension, which the installed copy finds in its prefix:
  // the memory report then measures that process.
  auto opened = command("browser_tab_open", {{"args", {{"url", site.url("/page")}}}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app.stderr_text();
  std::string tab = opened["ok"].value("id", "");
  ASSERT_TRUE(app.wait_event_if(
      "browser:tab", [&](const json& p) { return p["id"] == tab && p["loading"] == false; }, 60s))
      << app.stderr_text();
  json row;
  for (int i = 0; i < 100 && !row["footprint"].is_number(); ++i) {
    auto memory = command("browser_memory", json::object());
    ASSERT_TRUE(memory.contains("ok")) << memory.dump();
    row = memory["ok"]["tabs"].empty() ? json::object() : memory["ok"]["tabs"][0];
    if (!row["footprint"].is_number()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(row["footprint"].is_number()) << row.dump() << app.stderr_text();
}

}  // namespace
}  // namespace q7
