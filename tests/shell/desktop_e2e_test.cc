// The real q7-desktop under xvfb-run: the interface page, its command bridge, remote pages, headless mode.
#include <arpa/inet.h>
#include <cairo.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <set>
#include <thread>

#include "desktop_process.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

using nlohmann::json;
using test::DesktopProcess;

// A loopback web server that answers every request with one page.
class LoopbackPage {
 public:
  // The port is left at 0, so the kernel picks a free one and tests cannot collide on a fixed
  // number. The socket listens before the constructor returns, so url() can be used at once, even
  // if the thread has not reached accept yet.
  explicit LoopbackPage(std::string html) : html_(std::move(html)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    // getsockname reads the length as the room available and writes back the size used, so it must
    // be set before the call. Only after this call is the chosen port known.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Connections are served one at a time. The request is read but not looked at, so any path
    // gets the same page. Content-Length counts the bytes of html_, and the close after the reply
    // matches the header that announces it.
    thread_ = std::thread([this] {
      while (true) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stop_) break;
        char buffer[4096];
        (void)::read(client, buffer, sizeof buffer);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(html_.size()) + "\r\n\r\n" + html_;
        (void)::write(client, reply.data(), reply.size());
        ::close(client);
      }
    });
  }
  // The order matters: the flag is set first, then shutdown wakes the thread blocked in accept,
  // which sees a failed call or the flag and leaves its loop. The join has to come last, as
  // destroying a thread that is still joinable ends the program.
  ~LoopbackPage() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page.html"; }

 private:
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the thread that destroys the server and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  }
  // Waits until the interface page has run its start-up script.
  static void wait_ready(DesktopProcess& app) {
    // A failed assertion here returns from this helper only; the calling test goes on with the
    // failure recorded.
    ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
    ASSERT_TRUE(app.wait_ready()) << "the interface page never got ready: " << app.stderr_text();
  }
  // Starts q7-desktop and runs `body` in its page with `q7` the bridge and `ROOT` a new project folder opened
  // through it: the page's answer, or what went wrong (with the desktop's error output).
  static std::expected<json, std::string> run_in_project(const std::string& body) {
    // Each call starts a desktop of its own, so terminals and projects of one body cannot reach
    // another.
    DesktopProcess app({}, test::private_desktop_env());
    if (!app.wait_event("q7:page-loaded", json("q7app://app/index.html")) || !app.wait_ready()) {
      return std::unexpected("the interface page never got ready: " + app.stderr_text());
    }
    test::TempDir project;
    // Dumping the path as JSON makes it a quoted and escaped JavaScript string. ROOT and q7 are
    // constants in the same scope as the body, so a body must not declare these names again, and
    // it must return its result itself.
    auto answer = app.eval("const ROOT = " + json(project.path().string()).dump() +
                           "; const q7 = window.__q7; await q7.invoke(\"project_open\", { path: ROOT });" + body);
    // Two failures are told apart: with no answer at all the desktop's error output is the reason,
    // while an answer without "ok" is passed on as its JSON text.
    if (!answer || !answer->contains("ok")) return std::unexpected(answer ? answer->dump() : app.stderr_text());
    return (*answer)["ok"];
  }
};

// Looks at every third pixel of every third row and starts no new row once 64 colours are found,
// so the result is a lower bound meant for "more than a few" checks. An image that cannot be
// loaded gives 0, which fails such a check.
size_t distinct_colours(const std::string& png_path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(png_path.c_str());
  std::set<uint32_t> colours;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height && colours.size() < 64; y += 3) {
      // Rows are stride bytes apart, which may be more than width * 4, and a pixel is read as four
      // bytes: x = 3, y = 6 is read at 6 * stride + 12.
      for (int x = 0; x < width; x += 3) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    }
  }
  // Cairo returns an error surface rather than null when loading fails, so this call is right on
  // both paths.
  cairo_surface_destroy(surface);
  return colours.size();
}

TEST_F(DesktopE2E, OpensTheInterfacePageAndItsSnapshotIsNotBlank) {
  DesktopProcess app({}, test::private_desktop_env());
  wait_ready(app);
  auto title = app.eval(
      "return [document.title, document.getElementById('version').textContent, "
      "document.getElementById('windows').textContent, document.querySelector('#windows li')?.title];");
  // The page's answer lists the document title, the version it shows, the text of the windows list
  // and the tooltip of its first entry. The version is written out in the expected value, so it
  // has to change together with the one the page shows.
  ASSERT_TRUE(title);
  // The windows list names each window by its title; its label is the tooltip.
  EXPECT_EQ(title->value("ok", json()), json({"q7", "1.1.3", "q7", "main"}));
  test::TempDir dir;
  auto png = (dir / "main.png").string();
  auto shot = app.request({{"ctl", "snapshot"}, {"win", "main"}, {"path", png}});
  ASSERT_TRUE(shot && shot->contains("ok")) << (shot ? shot->dump() : "no answer");
  EXPECT_GT(distinct_colours(png), 4u);
}

// The memory map of the group's q7-desktop, or "" when there is none.
std::string desktop_maps(int group) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only process folders have names made of digits alone; the others are skipped before
    // std::stol, which would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    // The group tells this test's desktop from others running at the same time. The kernel ends
    // comm with a newline, so the comparison includes it. For a process that has ended meanwhile
    // getpgid gives -1, which matches no real group.
    if (::getpgid(pid) == group && test::read_text(entry.path() / "comm") == "q7-desktop\n") {
      return test::read_text(entry.path() / "maps");
    }
  }
  return {};
}

// The libraries that only some commands need (HTTP with its TLS, ZIP, OpenSSL's digests) are opened by their first
// use. Linked, or set up by an area at start, they weighed on every start and on the idle window's memory.
TEST_F(DesktopE2E, LibrariesThatOnlySomeCommandsNeedAreNotLoadedByTheStart) {
  DesktopProcess app({}, test::private_desktop_env());
  wait_ready(app);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the areas that start on the loop's first turns
  const std::string maps = desktop_maps(app.process_group());
  // Without this check an empty map, from a desktop that was not found, would pass every "not
  // loaded" test below.
  ASSERT_NE(maps.find("q7-desktop"), std::string::npos) << "no q7-desktop in the process group";
  for (const char* library : {"libcurl", "libzip", "libcrypto", "libssl", "libgnutls"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
  }
}

// Covers the three ways a command is turned down (unknown name, missing argument, not allowed for
// the interface) and then plain answers. The texts are compared whole, so a change in the router's
// wording has to be made here too.
TEST_F(DesktopE2E, TheBridgeCarriesAnswersAndTheRouterTexts) {
  DesktopProcess app({}, test::private_desktop_env());
  wait_ready(app);
  // The script catches a rejected call and returns it as {err: ...}, so a refusal arrives as an
  // ordinary answer of the page. The outer "ok" says only that the script ran; the command's own
  // result is the ok or err inside it.
  auto call = [&](const std::string& name, const json& args) {
    auto answer = app.eval("try { return {ok: await window.__q7.invoke(" + json(name).dump() + ", " + args.dump() +
                           ")}; } catch (e) { return {err: e}; }");
    return answer ? answer->value("ok", json()) : json("no answer");
  };
  EXPECT_EQ(call("git_nope", json::object()), json({{"err", "Command git_nope not found"}}));
  EXPECT_EQ(
      call("notify_user", {{"title", "t"}}),
      json({{"err", "invalid args `body` for command `notify_user`: command notify_user missing required key body"}}));
  EXPECT_EQ(call("platform_caps", json::object())["ok"]["moveTabsBetweenWindows"], true);
  EXPECT_EQ(call("plugin:window|hide", json::object()),
            json({{"err", "plugin:window|hide not allowed by the interface capability"}}));
  EXPECT_EQ(call("kv_save", {{"key", "k"}, {"value", {{"a", 1}}}})["ok"], nullptr);
  // Reads back what the line before saved, so the two calls have to stay in this order.
  EXPECT_EQ(call("kv_load", {{"key", "k"}})["ok"], json({{"a", 1}}));
}

// Terminal output reaches the page's channel as call arguments, a text with NUL characters as its pieces.
TEST_F(DesktopE2E, TerminalOutputReachesThePageWholeNulsIncluded) {
  // The raw literal passes \\000 to JavaScript, which hands \000 to the shell's printf, and that
  // writes a real NUL. The terminal's echo of the typed line holds only the backslash and digits,
  // so it cannot be mistaken for the output. The final exit ends the shell, whose exit message
  // settles the promise.
  auto answer = run_in_project(R"JS(
    let text = "", finish;
    const done = new Promise((resolve) => { finish = resolve; });
    const channel = new q7.Channel((m) => { if (m.type === "data") text += m.data; else if (m.type === "exit") finish(); });
    const { id } = await q7.invoke("pty_spawn", { root: ROOT, cols: 80, rows: 24, onData: channel });
    await q7.invoke("pty_write", { id, data: "printf 'one\\000two\\000\\000three\\n'; printf 'plain-end\\n'; exit\n" });
    await done;
    return text;)JS");
  ASSERT_TRUE(answer) << answer.error();
  const std::string text = answer->get<std::string>();
  // The length is given because a plain C string would stop at the first NUL: 3 + 1 + 3 + 2 + 5 =
  // 14 characters.
  EXPECT_NE(text.find(std::string("one\0two\0\0three", 14)), std::string::npos) << json(text).dump();
  EXPECT_NE(text.find("plain-end"), std::string::npos) << json(text).dump();
}

// Output of many batches, past the flow-control window, reaches the page whole and in order, the exit after it:
// the batches travel on the page's channel stream and each acknowledgement lets the next ones through.
TEST_F(DesktopE2E, TerminalOutputOfManyBatchesReachesThePageInOrder) {
  // Batches can arrive before pty_spawn has answered and id is known. They are not acknowledged
  // one by one, so the first pty_ack after the spawn covers all text gathered so far. The markers
  // are put together by the shell: ST%sRT with A becomes START and $((6*7)) becomes 42, so the
  // echoed command line matches neither. Numbers are taken only from whole lines after START.
  auto answer = run_in_project(R"JS(
    let text = "", batches = 0, exited = false, dataAfterExit = false, id = null, finish;
    const done = new Promise((resolve) => { finish = resolve; });
    const channel = new q7.Channel((m) => {
      if (m.type === "data") {
        if (exited) dataAfterExit = true;
        text += m.data;
        batches += 1;
        if (id) q7.invoke("pty_ack", { id, bytes: m.data.length }).catch(() => {});
      } else if (m.type === "exit") { exited = true; finish(); }
    });
    id = (await q7.invoke("pty_spawn", { root: ROOT, cols: 80, rows: 24, onData: channel })).id;
    await q7.invoke("pty_ack", { id, bytes: text.length });
    await q7.invoke("pty_write", { id, data: "stty -echo; printf '\\nST%sRT\\n' A; seq 1 400000; echo END-OF-$((6*7)); exit\n" });
    await done;
    // The numbers start after the marker (the shell may write mode sequences before a command's output).
    const numbers = text.slice(text.indexOf("START") + 5).split(/\r?\n/).filter((line) => /^[0-9]+$/.test(line)).map(Number);
    const ordered = numbers.every((n, i) => n === i + 1);
    return { count: numbers.length, ordered, batches, dataAfterExit, ended: text.includes("END-OF-42") };)JS");
  ASSERT_TRUE(answer) << answer.error();
  const json& result = *answer;
  // Count and order are needed together: the order check, number i + 1 at place i, would also hold
  // for a list cut short, while the count alone would miss swapped lines.
  EXPECT_EQ(result["count"], 400000) << result.dump();
  EXPECT_EQ(result["ordered"], true);
  EXPECT_EQ(result["ended"], true);
  EXPECT_EQ(result["dataAfterExit"], false);
  EXPECT_GT(result["batches"].get<int>(), 4);  // more than the window holds: acknowledgements were needed
}

// Keys written one after another without waiting for each answer come back as the terminal echoes them, each
// echo going to the page as soon as it is read, in the order they were typed.
TEST_F(DesktopE2E, EchoesOfKeysWrittenWithoutWaitingReachThePageInOrder) {
  // until() tests its condition at once, in case the text is already there, then after each data
  // message, and rejects after 20 seconds with the last 300 characters. The quotes in RE''ADY keep
  // the echoed command line from matching. Raw mode echoes bytes unchanged while sleep reads
  // nothing, so after READY only the keys' own echoes arrive. The keys <0> to <299> all differ, so
  // a lost or swapped one breaks the comparison. sleep is still running at the end, hence
  // pty_kill.
  auto answer = run_in_project(R"JS(
    let text = "", id = null, seen = null;
    const channel = new q7.Channel((m) => {
      if (m.type !== "data") return;
      text += m.data;
      if (id) q7.invoke("pty_ack", { id, bytes: m.data.length }).catch(() => {});
      seen?.();
    });
    const until = (done) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("waited in vain: " + JSON.stringify(text.slice(-300)))), 20000);
      seen = () => { if (done()) { clearTimeout(timer); resolve(); } };
      seen();
    });
    id = (await q7.invoke("pty_spawn", { root: ROOT, cols: 80, rows: 24, onData: channel })).id;
    // The terminal echoes what it is given, which nothing reads.
    await q7.invoke("pty_write", { id, data: "stty raw echo; printf '%s\\n' RE''ADY; sleep 30\n" });
    await until(() => /READY\r?\n/.test(text));
    const from = text.length;
    const keys = Array.from({ length: 300 }, (_, i) => `<${i}>`);
    const writes = keys.map((data) => q7.invoke("pty_write", { id, data }));
    await Promise.all(writes);
    await until(() => text.includes("<299>"));
    const echoed = text.slice(from);
    await q7.invoke("pty_kill", { id });
    return { same: echoed === keys.join(""), echoed: echoed.slice(0, 200) };)JS");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["same"], true) << answer->dump();
}

TEST_F(DesktopE2E, APageOfAnotherOriginIsRefusedEveryCommand) {
  LoopbackPage remote("<!doctype html><title>remote</title><p>remote page</p>");
  DesktopProcess app({}, test::private_desktop_env());
  wait_ready(app);
  // The script returns null so that the eval can answer; that the remote page is really there is
  // shown by the load event awaited next.
  app.eval("location.href = " + json(remote.url()).dump() + "; return null;");
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json(remote.url()))) << app.stderr_text();
  auto bridge = app.eval("return typeof window.__q7;");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->value("ok", json()), "undefined");
  for (std::string name :
       {"platform_caps", "kv_load", "fs_read_text", "plugin:app|version", "plugin:opener|open_url"}) {
    // The bridge object does not exist on this page, so the script posts to the underlying message
    // handler directly. The prefix tells a command that was answered from one that was rejected,
    // and a rejection may be an error object or a plain value.
    auto answer = app.eval(
        "try { const h = window.webkit.messageHandlers.q7; const v = await h.postMessage({cmd: " + json(name).dump() +
        ", args: {key: 'k', url: 'https://x.example'}}); return 'answered ' + v; }"
        " catch (e) { return 'refused ' + (e && e.message !== undefined ? e.message : e); }");
    ASSERT_TRUE(answer);
    std::string text = answer->value("ok", std::string());
    EXPECT_TRUE(text.starts_with("refused ")) << name << ": " << text;
    EXPECT_NE(text.find("not"), std::string::npos) << text;
  }
}

TEST_F(DesktopE2E, HeadlessInstancesRunSideBySideAndWriteTheirMarkers) {
  test::TempDir first_home, second_home;
  // Each instance gets a home of its own, where it writes its marker file and keeps its control
  // folder. The requested size is checked further down against the page's innerWidth and
  // innerHeight.
  auto env_for = [&](const test::TempDir& home) {
    auto env = test::private_desktop_env();
    env.push_back({"Q7_HEADLESS", "1"});
    env.push_back({"Q7_HEADLESS_HOME", home.path().string()});
    env.push_back({"Q7_HEADLESS_SIZE", "1280x720"});
    return env;
  };
  DesktopProcess first({}, env_for(first_home));
  DesktopProcess second({}, env_for(second_home));
  wait_ready(first);
  wait_ready(second);
  for (const auto* home : {&first_home, &second_home}) {
    // With exceptions turned off, broken JSON gives a discarded value, which is no object, so the
    // assertion below fails and prints the file's text.
    auto marker = json::parse(test::read_text(*home / "headless.json"), nullptr, false);
    ASSERT_TRUE(marker.is_object()) << test::read_text(*home / "headless.json");
    std::vector<std::string> keys;
    for (auto it = marker.begin(); it != marker.end(); ++it) keys.push_back(it.key());
    // nlohmann sorts keys when parsing: check the order on the text itself.
    auto text = test::read_text(*home / "headless.json");
    EXPECT_LT(text.find("\"controlDir\""), text.find("\"home\""));
    EXPECT_LT(text.find("\"home\""), text.find("\"pid\""));
    EXPECT_LT(text.find("\"pid\""), text.find("\"windows\""));
    EXPECT_EQ(marker["windows"], json({"main"}));
    // The marker holds the resolved path, so the expected one is resolved as well; otherwise a
    // temporary folder reached through a symbolic link would not match.
    EXPECT_EQ(marker["controlDir"], (std::filesystem::canonical(home->path()) / "control").string());
  }
  auto page = first.eval("return [window.__Q7_HEADLESS__ === true, innerWidth, innerHeight];");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->value("ok", json()), json({true, 1280, 720}));
  // Hidden windows still paint: their snapshots show the page.
  auto png = (first_home / "shot.png").string();
  auto shot = first.request({{"ctl", "snapshot"}, {"win", "main"}, {"path", png}});
  ASSERT_TRUE(shot && shot->contains("ok")) << (shot ? shot->dump() : "no answer");
  EXPECT_GT(distinct_colours(png), 4u);
}

TEST_F(DesktopE2E, ASecondLaunchEndsAtOnceAndForwardsItsSettingsLink) {
  DesktopProcess first({}, test::private_desktop_env());
  wait_ready(first);
  // The second launch runs the binary directly, with the same environment function as the first,
  // and only once the first is ready to take the link.
  ProcessSpec second;
  second.argv = {test::desktop_binary().string(), "q7://settings/voice"};
  second.env_set = test::private_desktop_env();
  second.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};  // it must end before it needs a display
  second.timeout = std::chrono::seconds(60);
  auto run = run_process(second);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_TRUE(first.wait_event("deep-link://new-url", json({"q7://settings/voice"}))) << first.stderr_text();
  EXPECT_TRUE(first.wait_event("menu", json("settings:voice"))) << first.stderr_text();
  json section;
  // The menu event does not say that the page has already switched, so the page is asked up to 100
  // times, 50 ms apart, with no wait before the first try. A missing answer leaves section null
  // and the loop goes on; "hidden" means the Settings page is not shown yet.
  for (int i = 0; i < 100 && section != "voice"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto shown = first.eval(
        "const p = document.getElementById('settings-page'); return p.hidden ? 'hidden' : p.dataset.section;");
    section = shown ? shown->value("ok", json()) : json();
  }
  EXPECT_EQ(section, "voice") << "the Settings page shows the linked section";
}

}  // namespace
}  // namespace q7
