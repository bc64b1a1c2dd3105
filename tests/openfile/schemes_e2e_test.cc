// The interface's custom schemes in the real q7-desktop under xvfb-run: an <img> of a project file through
// q7asset, a <video> of one through the loopback media server (it seeks with byte ranges), the prototype
// shell's messages through q7proto,
// the scheme's policy on a served SVG opened as a document; the text view the editor reads on the interface's own
// origin, which no other page can read.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_process.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DesktopProcess;

// A 1x1 PNG.
constexpr unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80, 0xeb, 0x47,
                                  0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string asset_url(const fs::path& path) {
  std::string out = "q7asset://localhost/";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The script with its %URL% replaced by the JSON text of `url`.
std::string with_url(std::string script, const std::string& url) {
  return script.replace(script.find("%URL%"), 5, json(url).dump());
}

json ok_of(const std::optional<json>& answer) {
  return answer ? answer->value("ok", json("no ok: " + answer->dump())) : json("no answer");
}

TEST(SchemesE2E, PagesLoadProjectMediaAndPrototypes) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "proj";
  test::write_text(project / "pic.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  test::write_text(project / "evil.svg",
                   "<svg xmlns='http://www.w3.org/2000/svg'><script>"
                   "document.documentElement.setAttribute('data-ran','yes')</script></svg>");
  bool have_video = false;
  if (run_process(ProcessSpec{.argv = {"ffmpeg", "-version"}})) {
    auto made = run_process(
        ProcessSpec{.argv = {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                             "testsrc=duration=6:size=320x240:rate=25", "-c:v", "libvpx", "-deadline", "realtime",
                             "-cpu-used", "8", "-b:v", "400k", "-y", (project / "clip.webm").string()},
                    .timeout = std::chrono::seconds(120)});
    have_video = made && made->success() && fs::exists(project / "clip.webm");
    if (have_video) fs::copy_file(project / "clip.webm", project.parent_path() / "outside.webm");
  }
  // Outside the project and never opened by q7.
  test::write_text(fs::canonical(dir.path()) / "outside.txt", "not for pages");

  DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  auto call = [&](const std::string& name, json args, const std::string& win = "main") {
    return app.request({{"win", win}, {"cmd", name}, {"args", std::move(args)}});
  };
  ASSERT_EQ(ok_of(call("project_open", {{"path", project.string()}}))["root"], project.string());

  auto image = app.eval(with_url(R"(
    const img = new Image();
    const done = new Promise((resolve) => { img.onload = () => resolve("loaded"); img.onerror = () => resolve("error"); });
    img.src = %URL%;
    return [await done, img.naturalWidth];)",
                                 asset_url(project / "pic.png")));
  EXPECT_EQ(ok_of(image), json({"loaded", 1})) << app.stderr_text();
  auto refused = app.eval(with_url(R"(
    const img = new Image();
    const done = new Promise((resolve) => { img.onload = () => resolve("loaded"); img.onerror = () => resolve("error"); });
    img.src = %URL%;
    return await done;)",
                                   asset_url(project.parent_path() / "outside.txt")));
  EXPECT_EQ(ok_of(refused), "error");

  if (have_video) {
    // WebKitGTK's media player does not load custom schemes: the interface hands a q7asset source to the
    // loopback media server instead (ui/media.js), and the clip plays and seeks from there.
    auto video = app.eval(with_url(R"(
      const v = document.createElement("video");
      v.muted = true;
      document.body.appendChild(v);
      const loaded = new Promise((resolve) => { v.onloadeddata = () => resolve(true); v.onerror = () => resolve(false); });
      v.src = %URL%;
      if (!(await loaded)) return ["error", v.error && v.error.code, v.src];
      const ready = v.readyState;
      const duration = v.duration;
      const seeked = new Promise((resolve) => { v.onseeked = () => resolve(true); });
      v.currentTime = 5;
      await seeked;
      return [ready >= 2, Math.round(duration), Math.round(v.currentTime), /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/main\//.test(v.src)];)",
                                   asset_url(project / "clip.webm")));
    EXPECT_EQ(ok_of(video), json({true, 6, 5, true})) << app.stderr_text();
    // The same from markup: a <source> written into the page is rewritten by the interface's observer.
    auto markup = app.eval(with_url(R"(
      const holder = document.createElement("div");
      holder.innerHTML = '<video muted preload="auto"><source type="video/webm"></video>';
      const v = holder.firstChild;
      v.firstChild.setAttribute("src", %URL%);
      const loaded = new Promise((resolve) => { v.onloadeddata = () => resolve(true); v.onerror = () => resolve(false); });
      document.body.appendChild(holder);
      v.load();
      return [await loaded, v.readyState >= 2];)",
                                    asset_url(project / "clip.webm")));
    EXPECT_EQ(ok_of(markup), json({true, true})) << app.stderr_text();
    // Files outside the window's projects stay refused on that road too.
    auto outside = app.eval(with_url(R"(
      const v = document.createElement("video");
      const failed = new Promise((resolve) => { v.onloadeddata = () => resolve("loaded"); v.onerror = () => resolve("error"); });
      v.src = %URL%;
      return await failed;)",
                                     asset_url(project.parent_path() / "outside.webm")));
    EXPECT_EQ(ok_of(outside), "error");
  } else {
    ADD_FAILURE() << "ffmpeg could not make the WebM clip (scripts/deps/openfile.txt installs it)";
  }

  // The prototype shell: ready once; of two documents sent back to back only the second reports its load.
  auto proto = app.eval(R"(
    const messages = [];
    const frame = document.createElement("iframe");
    const ready = new Promise((resolve) => {
      window.addEventListener("message", (event) => {
        if (event.source !== frame.contentWindow) return;
        messages.push(event.data);
        if (event.data.type === "q7-shell-ready") resolve();
      });
    });
    frame.src = "q7proto://localhost/shell/v1";
    document.body.appendChild(frame);
    await ready;
    frame.contentWindow.postMessage({ type: "q7-shell-doc", html: "<p>one</p>", rev: 1 }, "*");
    frame.contentWindow.postMessage({ type: "q7-shell-doc", html: "<p>two</p>", rev: 2, scheme: "dark" }, "*");
    frame.contentWindow.postMessage({ type: "q7-shell-doc", html: 5, rev: 3 }, "*");
    await new Promise((resolve) => setTimeout(resolve, 1500));
    return messages;)");
  EXPECT_EQ(ok_of(proto), json::parse(R"([{"type":"q7-shell-ready","v":1},{"type":"q7-shell-loaded","rev":2}])"))
      << app.stderr_text();

  // A served SVG opened as a document runs nothing: the scheme's policy sandboxes it.
  // (The window's project is registered under its label before the window opens on the served file.)
  ASSERT_EQ(ok_of(call("project_open", {{"path", project.string()}}, "svg"))["root"], project.string());
  ASSERT_EQ(ok_of(app.request({{"ctl", "open_window"}, {"label", "svg"}, {"page", asset_url(project / "evil.svg")}})),
            json())
      << app.stderr_text();
  ASSERT_TRUE(app.wait_event_if("q7:page-loaded", [&](const json& payload) {
    return payload.is_string() && payload.get<std::string>().ends_with("evil.svg");
  })) << app.stderr_text();
  // The sandbox leaves the document without scripts at all: WebKit refuses even the test's own script there.
  auto ran = app.eval("return document.documentElement.getAttribute('data-ran');", "svg");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->value("err", ""), "Cannot execute JavaScript in this document") << ran->dump();
}

TEST(SchemesE2E, TheTextViewRouteAnswersTheInterfaceAlone) {
  if (!test::have_xvfb()) GTEST_SKIP() << "xvfb-run is not installed";
  test::TempDir dir;
  fs::path project = fs::canonical(dir.path()) / "proj";
  // A second mark after the encoding's is text, which a decoder that drops marks would lose.
  test::write_text(project / "marks.txt",
                   "\xEF\xBB\xBF\xEF\xBB\xBF"
                   "after two marks\r\n");
  test::write_text(project / "latin.txt", std::string("caf\xE9 ").append(100, 'x'));
  DesktopProcess app({}, test::private_desktop_env());
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  ASSERT_EQ(
      ok_of(app.request({{"win", "main"}, {"cmd", "project_open"}, {"args", {{"path", project.string()}}}}))["root"],
      project.string());
  for (const char* name : {"marks.txt", "latin.txt"}) {
    SCOPED_TRACE(name);
    std::string compare = R"(
      const [root, path] = %FILE%;
      const response = await fetch(`/fs/text-view?root=${encodeURIComponent(root)}&path=${encodeURIComponent(path)}`);
      const text = new TextDecoder("utf-8", { ignoreBOM: true }).decode(await response.arrayBuffer());
      const view = await window.__q7.invoke("fs_read_text_view", { root, path });
      return [response.status, text === view.text, response.headers.get("X-Q7-Encoding") === view.encoding];)";
    auto same = app.eval(compare.replace(compare.find("%FILE%"), 6, json::array({project.string(), name}).dump()));
    EXPECT_EQ(ok_of(same)[0], 200) << ok_of(same).dump();
    EXPECT_EQ(ok_of(same)[1], true) << ok_of(same).dump();
    EXPECT_EQ(ok_of(same)[2], true) << ok_of(same).dump();
  }
  // A page of the prototype shell, framed by the interface, reads nothing there.
  std::string route = "q7app://app/fs/text-view?root=";
  for (unsigned char c : project.string()) route += std::isalnum(c) ? std::string(1, c) : fmt::format("%{:02X}", c);
  route += "&path=latin.txt";
  auto framed = app.eval(with_url(R"(
    const frame = document.createElement("iframe");
    const ready = new Promise((resolve) => window.addEventListener("message", (event) => {
      if (event.source === frame.contentWindow && event.data.type === "q7-shell-ready") resolve();
    }));
    const read = new Promise((resolve) => window.addEventListener("message", (event) => {
      if (typeof event.data === "string" && event.data.startsWith("read:")) resolve(event.data);
    }));
    frame.src = "q7proto://localhost/shell/v1";
    document.body.appendChild(frame);
    await ready;
    const probe = `<script>fetch(${JSON.stringify(%URL%)}).then((r) => r.text()).then((t) => "read:" + t, () => "read:refused")
      .then((m) => window.top.postMessage(m, "*"));</` + `script>`;
    frame.contentWindow.postMessage({ type: "q7-shell-doc", html: probe, rev: 1 }, "*");
    const seen = await Promise.race([read, new Promise((r) => setTimeout(() => r("read:silent"), 5000))]);
    frame.remove();
    return seen;)",
                                  route));
  ASSERT_TRUE(ok_of(framed).is_string()) << ok_of(framed).dump();
  EXPECT_EQ(ok_of(framed).get<std::string>().find("xxxx"), std::string::npos) << ok_of(framed).dump();
}

}  // namespace
}  // namespace q7
