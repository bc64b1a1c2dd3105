// Closed views give their memory back, in the real q7-desktop: files, terminals and browser tabs opened through
// the page's own buttons and closed again, each view's elements watched through weak references. Once the page
// has asked its web process for a collection (a moment after the last close), none of them may still be held.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "desktop_fixture.h"
#include "display_env.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Waits in the page for a condition, as a person would for what a click shows.
constexpr char kUntil[] = R"JS(
const until = async (test, what) => {
  for (let i = 0; i < 3000; ++i) { if (test()) return; await new Promise((r) => setTimeout(r, 10)); }
  throw new Error(`${what} never happened`);
};
const $ = (s) => document.querySelector(s);
const $$ = (s) => [...document.querySelectorAll(s)];
)JS";

// Two files, two terminals and two tabs, each view's elements put under watch, then each of them closed
// (tabs, terminals and files first, with their views still open) and the request for a collection counted.
constexpr char kSession[] = R"JS(
const watched = [];
const watch = (what, node) => { if (node) watched.push({ what, ref: new WeakRef(node) }); };
for (const name of ["one.js", "two.js"]) {
  await until(() => $(`#tree button.file[title="${name}"]`), `${name} in the tree`);
  $(`#tree button.file[title="${name}"]`).click();
  await until(() => ($(".q7-editor .cm-content")?.textContent ?? "").includes(`text of ${name}`), `${name} shown`);
  watch(`a line of ${name}`, $(".q7-editor .cm-line"));
}
$('#stage button[data-open="terminal"]').click();
const terminals = () => $$(".term-host > .terminal").length;
await until(() => $(".tabbar button.new-terminal") && terminals() > 0, "the terminal view");
$(".tabbar button.new-terminal").click();
await until(() => terminals() === 2, "a second terminal");
for (const node of $$(".term-host > .terminal")) watch("a terminal", node.querySelector(".xterm") ?? node);
$('#stage button[data-open="browser"]').click();
await until(() => $(".browser-strip"), "the browser view");
for (let i = 0; i < 2; ++i) {
  $(`.browser-strip button[title="New tab"]`).click();
  await until(() => $$(".browser-tabs li[data-tab]").length === i + 1, `tab ${i + 1}`);
  await until(() => document.activeElement === $(".browser input.address"), "the address field");
  $(".browser input.address").value = `${SITE}/page${i}.html`;
  $(".browser form.address-form").requestSubmit();
  await until(() => $$(".browser-tabs li button.tab").some((b) => b.textContent.includes(`Page ${i}`)), `page ${i}`);
}
for (const li of $$(".browser-tabs li[data-tab]")) watch("a tab in the strip", li);
for (const view of $$("#stage .view")) watch(`the ${view.dataset.app} view`, view);
const release = window.__q7_release_memory;
window.__q7Released = 0;
if (typeof release === "function") window.__q7_release_memory = () => { release(); window.__q7Released += 1; };
window.__q7Watched = watched;
while ($$(".browser-tabs li[data-tab]").length) {
  const n = $$(".browser-tabs li[data-tab]").length;
  $(".browser-tabs li[data-tab] button.close").click();
  await until(() => $$(".browser-tabs li[data-tab]").length < n, "a tab closed");
}
while ($$(".term-tabs button.close").length) {
  const n = $$(".term-tabs button.close").length;
  $(".term-tabs button.close").click();
  await until(() => $$(".term-tabs button.close").length < n, "a terminal closed");
}
$('#stage .view-tabs li[data-app="editor"] button.link').click();
while ($$(".ed-tabs .ed-tab").length) {
  const n = $$(".ed-tabs .ed-tab").length;
  $(".ed-tabs .ed-tab button.close").click();
  await until(() => $$(".ed-tabs .ed-tab").length < n, "a file closed");
}
const editorText = $(".q7-editor .cm-content")?.textContent ?? "";
while ($$("#stage .view-tabs button.close").length) {
  const n = $$("#stage .view-tabs button.close").length;
  $("#stage .view-tabs button.close").click();
  await until(() => $$("#stage .view-tabs button.close").length < n, "a view closed");
}
return { watched: watched.length, editorText };
)JS";

class ClosedViewsE2E : public test::DesktopTest {
 protected:
  void SetUp() override {
    project_ = test::sandbox_dir() / "closed-views";
    for (const std::string name : {"one.js", "two.js"}) {
      std::string text = "// text of " + name + "\n";
      for (int line = 0; line < 2000; ++line)
        text += "const v" + std::to_string(line) + " = " + std::to_string(line) + ";\n";
      test::write_text(project_ / name, text);
    }
    DesktopTest::SetUp();
  }

  json page(const std::string& body, const std::string& site = "") {
    std::string js = std::string(kUntil) + body;
    for (size_t at; (at = js.find("SITE")) != std::string::npos;) js.replace(at, 4, json(site).dump());
    auto answer = app_->eval(js);
    return answer ? answer->value("ok", answer->value("err", json("no answer"))) : json("no answer");
  }

  std::filesystem::path project_;
  test::LoopbackSite site_{[](httplib::Server& server) {
    server.Get(R"(/page(\d+)\.html)", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("<!doctype html><title>Page " + request.matches[1].str() + "</title><p>A page</p>",
                           "text/html");
    });
  }};
};

TEST_F(ClosedViewsE2E, NothingOfAClosedViewIsHeldOnceThePageAskedForACollection) {
  ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
  ASSERT_EQ(page("await until(() => document.getElementById('project-path'), 'the project field');\n"
                 "document.getElementById('project-path').value = " +
                 json(project_.string()).dump() + R"(;
document.getElementById('open-project').requestSubmit();
await until(() => $('#tree button.file[title="one.js"]'), "the project's files");
return true;)"),
            true);
  const json session = page(kSession, site_.origin());
  ASSERT_TRUE(session.is_object()) << session << app_->stderr_text();
  EXPECT_EQ(session["watched"], 9) << "two lines, two terminals, two tabs, three views";
  // With every tab closed the editor shows nothing, and so holds none of the texts it showed.
  EXPECT_EQ(session["editorText"], "");
  ASSERT_TRUE(test::poll_until([&] { return page("return window.__q7Released > 0;") == true; }, 30s))
      << "the page never asked for a collection after its views closed";
  // A value found on the native stack keeps its object for one more collection: a held one survives several.
  json held;
  for (int collection = 0; collection < 3; ++collection) {
    held = page(R"(await new Promise((r) => setTimeout(r, 0));
window.__q7_release_memory();
await new Promise((r) => setTimeout(r, 0));
return window.__q7Watched.filter((w) => w.ref.deref() !== undefined).map((w) => w.what);)");
    if (held == json::array()) break;
  }
  EXPECT_EQ(held, json::array());
  // The release empties the engine's caches too (fonts, styles, code): the interface works on after it.
  EXPECT_EQ(page(R"($('#tree button.file[title="one.js"]').click();
await until(() => ($(".q7-editor .cm-content")?.textContent ?? "").includes("text of one.js"), "the file's text");
return true;)"),
            true);
}

}  // namespace
}  // namespace q7
