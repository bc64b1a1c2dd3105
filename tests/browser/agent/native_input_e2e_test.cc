// Trusted input in the real q7-desktop under xvfb-run: the agent's clicks, keys and wheel reach a WebKitGTK tab
// as the window system's own events (the page sees `isTrusted`), while the window stays as it was.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "browser/agent/picked_list_page.h"
#include "desktop_fixture.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The button counts only trusted clicks; the field counts trusted key presses in the title. The page's own
// capturing handler on the window stops every press on Guarded.
constexpr const char* kTrusted = R"HTML(<!doctype html><title>Trusted</title>
<button onclick="document.title = event.isTrusted ? 'Trusted ' + (++window.clicks) : 'Untrusted'">Go</button>
<label>Name <input name="name" onkeyup="if (event.isTrusted) document.title = 'Keys ' + (++window.keys)"></label>
<label>Note <textarea name="note"></textarea></label>
<div id="pane" role="list" aria-label="Pane" style="height: 80px; overflow: auto"><div style="height: 2000px">tall</div></div>
<label><input type="checkbox" onclick="document.title = event.isTrusted ? 'Box trusted' : 'Box untrusted'"> Agree</label>
<div style="display: flex"><div role="slider" aria-label="Pad" style="width: 200px; height: 30px"
  onmousedown="window.from = event.clientX"></div><button>End</button></div>
<ul><li>Paris</li><li>Oslo</li></ul>
<button id="guarded">Guarded</button>
<script>
  window.addEventListener('mousedown', e => { if (e.target.id === 'guarded') e.stopImmediatePropagation(); }, true);
  document.querySelectorAll('li').forEach(li => li.addEventListener('click', () => document.title = 'City ' + li.textContent));
  window.clicks = 0; window.keys = 0;
  document.addEventListener('mouseup', e => {
    if (e.isTrusted && window.from != null) document.title = 'Dragged ' + Math.round(e.clientX - window.from);
  });
</script>)HTML";

// A select whose change says whether the user (or trusted input) made it, a field that counts trusted pastes,
// file inputs (one behind a button), a rich editor, a field whose page swallows "q", and a password field.
constexpr const char* kMore = R"HTML(<!doctype html><title>More</title>
<label>Pick <select name="city" onchange="document.title = 'Picked ' + this.value + (event.isTrusted ? ' trusted' : '')">
  <option value="p">Paris</option><optgroup label="North"><option value="o">Oslo</option></optgroup><option value="r">Rome</option>
</select></label>
<label>Memo <input name="memo" onpaste="document.title = 'Pasted ' + event.isTrusted"></label>
<label>File <input type="file" name="file" onchange="document.title = 'File ' + this.files[0].name"></label>
<button onclick="document.getElementById('hidden').click()">Attach</button>
<input type="file" id="hidden" style="display: none" onchange="document.title = 'Attached ' + this.files[0].name">
<div contenteditable="true" role="textbox" aria-label="Editor"><p>x</p></div>
<label>Keys <input name="keys" onkeydown="if (event.key === 'q') event.preventDefault()"></label>
<label>Secret <input type="password" name="secret"></label>
<div><input role="combobox" aria-label="Fruit" aria-controls="fruits" aria-expanded="false">
  <ul role="listbox" id="fruits" hidden><li role="option">Apple</li><li role="option">Pear</li></ul></div>
<script>
  const fruit = document.querySelector('[aria-label=Fruit]'), fruits = document.getElementById('fruits');
  fruit.addEventListener('click', () => { fruits.hidden = false; fruit.setAttribute('aria-expanded', 'true'); });
  fruits.querySelectorAll('li').forEach(li => li.addEventListener('click', e => {
    fruit.value = li.textContent; fruits.hidden = true; fruit.setAttribute('aria-expanded', 'false');
    document.title = 'Fruit ' + li.textContent + (e.isTrusted ? ' trusted' : '');
  }));
</script>)HTML";

// A page of another site shown in the frame: its field logs each key with whether the page could trust it, and
// its choices and file say the same of their change events.
constexpr const char* kFramed = R"HTML(<!doctype html><title>Framed</title>
<label>Word <input id="word"></label>
<label>Pin <input type="password" id="pin"></label>
<label>Size <select id="size"><option>Small</option><option>Large</option></select></label>
<label>Doc <input type="file" id="doc"></label>
<label>Colors <select id="colors" multiple size="3"><option>Red</option><option selected>Green</option><option>Blue</option>
  <option>Cyan</option><option>Magenta</option></select></label>
<div><input role="combobox" aria-label="Fruit" aria-controls="fruitlist" aria-expanded="false">
  <ul role="listbox" id="fruitlist" hidden><li role="option">Apple</li><li role="option">Pear</li></ul></div>
<script>
  const fruit = document.querySelector('[aria-label=Fruit]'), list = document.getElementById('fruitlist');
  fruit.addEventListener('click', () => { list.hidden = false; fruit.setAttribute('aria-expanded', 'true'); });
  list.querySelectorAll('li').forEach(li => li.addEventListener('click', e => {
    fruit.value = li.textContent; list.hidden = true; fruit.setAttribute('aria-expanded', 'false');
    window.fruit = li.textContent + ' ' + e.isTrusted;
  }));
  window.log = [];
  document.getElementById('word').addEventListener('keydown', e => window.log.push(e.key + ':' + e.isTrusted));
  document.getElementById('pin').addEventListener('keydown', e => window.log.push('pin'));
  for (const id of ['size', 'doc', 'colors']) {
    document.getElementById(id).addEventListener('change', e => window[id + 'Trusted'] = e.isTrusted);
  }
</script>)HTML";

// The page that holds the frame, with a list of its own taller than its box.
constexpr const char* kFrameTop = R"HTML(<!doctype html><title>Holder</title>
<label>Fruits <select id="fruits" multiple size="3"><option selected>Apple</option><option>Pear</option><option>Fig</option>
  <option>Kiwi</option><option>Lime</option><option>Plum</option></select></label>
<label>Tier <select id="tier" size="2" style="height: 100px; font-size: 18px"><option>Low</option><option>Mid</option>
  <option>High</option></select></label>
<iframe title="Inner" src="http://127.0.0.1:PORT/framed.html" width="520" height="360"></iframe>
<script>
  for (const id of ['fruits', 'tier']) document.getElementById(id).addEventListener('change', e => window[id + 'Trusted'] = e.isTrusted);
</script>)HTML";

// A page whose button opens a sized pop-up, and the pop-up's page: a button that counts trusted clicks, a field
// that counts trusted keys, a file input, a select, a checkbox, a pane taller than its box, and a frame of another
// site.
constexpr const char* kOpens = R"HTML(<!doctype html><title>Opens</title>
<button onclick="window.open('/popped.html', 'pop', 'width=640,height=560')">Open</button>)HTML";
constexpr const char* kPopped = R"HTML(<!doctype html><title>Popped</title>
<button onclick="window.clicks = (window.clicks || 0) + (event.isTrusted ? 1 : 100)">Go</button>
<label>Name <input name="name" onkeydown="window.keys = (window.keys || 0) + (event.isTrusted ? 1 : 100)"></label>
<label>File <input type="file" name="file" onchange="window.file = this.files[0].name + ' ' + event.isTrusted"></label>
<label>Pick <select onchange="window.picked = this.value + ' ' + event.isTrusted"><option value="p">Paris</option>
  <option value="o">Oslo</option></select></label>
<label><input type="checkbox" onclick="window.agreed = event.isTrusted"> Agree</label>
<div role="list" aria-label="Pane" style="height: 60px; overflow: auto"><div style="height: 2000px">tall</div></div>
<iframe title="Inner" src="http://127.0.0.1:PORT/framed.html" width="560" height="300"></iframe>)HTML";

// Two fields, the first one focused, and a button that names itself in the title when it gets a key.
constexpr const char* kPair = R"HTML(<!doctype html><title>Pair</title>
<input aria-label="Alpha" autofocus> <input aria-label="Beta">
<button onkeydown="document.title = 'Send ' + event.key + ' ' + event.isTrusted">Send</button>)HTML";

// A to-do item as the common to-do apps draw it: its checkbox laid over the left of a wide label, and a double
// click on the label opens the item for editing. The page times the presses itself and refuses a double click
// whose presses came at once, as no person's do (a busy machine only spaces them more); it logs each click's
// detail and the time since the one before.
constexpr const char* kTodo = R"HTML(<!doctype html><title>Todo</title>
<style>
  li { position: relative; list-style: none; width: 550px; font-size: 24px }
  .toggle { position: absolute; left: 0; top: 0; width: 60px; height: 100%; margin: 0 }
  label { display: block; padding: 15px 15px 15px 60px }
  .edit { display: none } li.editing .edit { display: block } li.editing label { display: none }
</style>
<ul><li id="item"><input class="toggle" type="checkbox"><label>Buy milk</label><input class="edit" value="Buy milk"></li></ul>
<input aria-label="Memo" value="old text" onfocus="setTimeout(() => this.setSelectionRange(8, 8))">
<div contenteditable="true" role="textbox" aria-label="Rich"><p>old text</p></div>
<script>
  window.log = [];
  const item = document.getElementById('item'), label = item.querySelector('label');
  let last = -1;
  label.addEventListener('click', e => {
    const now = performance.now();
    window.log.push(e.detail + ':' + (last < 0 ? '-' : Math.round(now - last)));
    last = now;
  });
  label.addEventListener('dblclick', () => {
    const gap = Number(window.log[window.log.length - 1].split(':')[1]);
    if (!(gap >= 20)) { document.title = 'Too fast ' + gap; return; }
    item.classList.add('editing');
    document.title = 'Editing';
  });
</script>)HTML";

// A list sorted by dragging with the pointer: the held item trades places with a neighbour each time the pointer
// crosses into it, as sortable lists do; a menu that opens only for a real pointer; a field whose suggestions
// show while it holds the focus.
constexpr const char* kSortable = R"HTML(<!doctype html><title>Sortable</title>
<ul id="list" style="list-style: none; padding: 0; width: 200px">
  <li style="height: 30px">A</li><li style="height: 30px">B</li><li style="height: 30px">C</li><li style="height: 30px">D</li>
</ul>
<div id="menu" role="button" aria-label="Menu" style="width: 80px; height: 30px">Menu</div>
<div id="items" hidden>Opened</div>
<label>City <input id="city" oninput="document.getElementById('tips').hidden = !this.value"
  onblur="document.getElementById('tips').hidden = true"></label>
<ul id="tips" hidden><li>Paris</li></ul>
<script>
  const list = document.getElementById('list');
  let held = null;
  list.addEventListener('mousedown', e => { held = e.target.closest('li'); e.preventDefault(); });
  document.addEventListener('mousemove', e => {
    if (!held) return;
    const over = document.elementFromPoint(e.clientX, e.clientY)?.closest('#list li');
    if (!over || over === held) return;
    if (over === held.nextElementSibling) list.insertBefore(over, held);
    else if (over === held.previousElementSibling) list.insertBefore(held, over);
  });
  document.addEventListener('mouseup', () => {
    held = null;
    document.title = 'Order ' + [...list.children].map(li => li.textContent).join('');
  });
  document.getElementById('menu').addEventListener('mouseover', e => {
    if (e.isTrusted) document.getElementById('items').hidden = false;
  });
</script>)HTML";

// Buttons a press cannot reach: one clipped by a box of no height, one made invisible, one hidden from assistive
// technology while on screen.
constexpr const char* kUnreachable = R"HTML(<!doctype html><title>Unreachable</title>
<div id="shut" style="height: 0; overflow: hidden"><button id="clipped" onclick="document.title = 'Clipped'">Clipped</button></div>
<button id="ghost" style="visibility: hidden" onclick="document.title = 'Ghost'">Ghost</button>
<button id="muted" aria-hidden="true" onclick="document.title = 'Muted'">Muted</button>)HTML";

class TrustedServer {
 public:
  std::string url(const std::string& path) const { return site_.url(path); }

 private:
  test::LoopbackSite site_{[](httplib::Server& server) {
    server.Get("/trusted.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kTrusted, "text/html"); });
    server.Get("/more.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kMore, "text/html"); });
    server.Get("/todo.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kTodo, "text/html"); });
    server.Get("/pair.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kPair, "text/html"); });
    server.Get("/sortable.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kSortable, "text/html"); });
    server.Get("/unreachable.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kUnreachable, "text/html"); });
    server.Get("/picked.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(test::kPicked, "text/html"); });
  }};
};

class NativeInputE2E : public test::DesktopTest {
 protected:
  std::string title() { return agent({{"action", "state"}})["ok"]["result"]["title"].get<std::string>(); }
  // Waits for the page's title, which the page sets from its own event handlers.
  std::string title_becomes(const std::string& wanted) {
    std::string now;
    for (int i = 0; i < 100 && (now = title()) != wanted; ++i) std::this_thread::sleep_for(50ms);
    return now;
  }
  // What the window system says of the main window: whether it is the active one, and where the pointer is.
  json window_facts() {
    auto answer = app_->eval(R"(
      const call = async (op) => { try { return await window.__q7.invoke("plugin:window|" + op, {}); } catch (e) { return "err " + e; } };
      return {active: await call("is_focused"), pointer: await call("cursor_position")};)");
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  }
  static std::string ref_of(const std::string& snapshot, const std::string& line) {
    std::smatch m;
    std::regex pattern(std::regex_replace(line, std::regex(R"([\[\]().*+?^$|\\])"), R"(\$&)") + R"( \[ref=(e\d+)\])");
    return std::regex_search(snapshot, m, pattern) ? m[1].str() : "";
  }

  // Opens `path` in a tab shown on the stage (trusted input goes to a tab on screen); answers the tab's id.
  std::string open_shown(const std::string& path) { return open_shown_at(server_.url(path)); }
  std::string open_shown_at(const std::string& url) {
    auto opened = agent({{"action", "open"}, {"url", url}});
    if (!opened.contains("ok")) return "";
    std::string tab = opened["ok"]["tab"];
    auto shown = app_->request(
        {{"win", "main"},
         {"cmd", "browser_tab_show"},
         {"args", {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}}}});
    return shown && shown->contains("ok") ? tab : "";
  }
  json page_value(const std::string& tab, const std::string& script) {
    auto read = app_->request(
        {{"win", "main"}, {"cmd", "browser_test_page_script"}, {"args", {{"id", tab}, {"script", script}}}});
    return read ? read->value("ok", json()) : json();
  }

  TrustedServer server_;
  // Two more sites: the frame's page, and the page that holds it.
  test::LoopbackSite framed_{[](httplib::Server& server) {
    server.Get("/framed.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kFramed, "text/html"); });
  }};
  test::LoopbackSite holder_{[this](httplib::Server& server) {
    server.Get("/holder.html", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = kFrameTop;
      page.replace(page.find("PORT"), 4, std::to_string(framed_.port()));
      res.set_content(page, "text/html");
    });
    server.Get("/opens.html",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kOpens, "text/html"); });
    server.Get("/popped.html", [this](const httplib::Request&, httplib::Response& res) {
      std::string page = kPopped;
      page.replace(page.find("PORT"), 4, std::to_string(framed_.port()));
      res.set_content(page, "text/html");
    });
  }};
};

// A trusted click aims at the middle of what shows of the element, not 40 px in from its left, so a label under a
// checkbox's edge takes it; double clicks, trusted and in the page, come at a person's pace with detail 1 then 2.
TEST_F(NativeInputE2E, DoubleClicksOnALabelPartlyUnderACheckbox) {
  for (const char* input : {"native", "dom"}) {
    auto tab = open_shown("/todo.html");
    ASSERT_FALSE(tab.empty()) << app_->stderr_text();
    auto clicked = agent({{"action", "click"}, {"selector", "#item label"}, {"double", true}, {"input", input}});
    ASSERT_TRUE(clicked.contains("ok")) << input << " " << clicked.dump();
    EXPECT_EQ(title_becomes("Editing"), "Editing") << input << " " << page_value(tab, "return window.log.join(' ')");
    auto log = page_value(tab, "return window.log.join(' ')").get<std::string>();
    static const std::regex presses(R"(^1:- 2:(\d+)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, presses)) << input << " " << log;
    EXPECT_GE(std::stoi(m[1].str()), 50) << input << " " << log;
    EXPECT_FALSE(page_value(tab, "return document.querySelector('.toggle').checked").get<bool>()) << input;
    ASSERT_TRUE(agent({{"action", "close"}, {"tab", tab}}).contains("ok"));
  }
}

// Trusted typing replaces what a field holds in every mode, keys too, unless clear is false: also when the page
// puts the caret at the end as the field takes the focus.
TEST_F(NativeInputE2E, TrustedTypingReplacesTheTextInEveryMode) {
  auto tab = open_shown("/todo.html");
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  for (const char* name : {"Memo", "Rich"}) {
    for (const char* mode : {"keys", "insert", "paste"}) {
      ASSERT_EQ(page_value(tab, std::string("const f = document.querySelector('[aria-label=") + name +
                                    "]'); f.blur(); if (f.isContentEditable) f.innerHTML = '<p>old text</p>'; "
                                    "else f.value = 'old text'; return 1"),
                1);
      auto typed = agent({{"action", "type"}, {"role", "textbox"}, {"name", name}, {"value", "new"}, {"mode", mode}});
      ASSERT_TRUE(typed.contains("ok")) << name << " " << mode << " " << typed.dump();
      EXPECT_EQ(typed["ok"]["result"]["value"], "new") << name << " " << mode;
      auto kept = agent({{"action", "type"},
                         {"role", "textbox"},
                         {"name", name},
                         {"value", " more"},
                         {"mode", mode},
                         {"clear", false}});
      ASSERT_TRUE(kept.contains("ok")) << name << " " << mode << " " << kept.dump();
      EXPECT_EQ(kept["ok"]["result"]["value"], "new more") << name << " " << mode;
    }
  }
  // An argument the action does not take is refused, not passed over: input native belongs to click and press.
  EXPECT_TRUE(agent({{"action", "type"}, {"role", "textbox"}, {"name", "Memo"}, {"value", "x"}, {"input", "native"}})
                  .value("err", "")
                  .starts_with("browser.type: unknown argument `input` (expected: "));
}

TEST_F(NativeInputE2E, TrustedClicksKeysAndWheelLeaveTheWindowAlone) {
  auto opened = agent({{"action", "open"}, {"url", server_.url("/trusted.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  // Trusted input goes to a tab on screen.
  std::string tab = opened["ok"]["tab"];
  auto shown = app_->request(
      {{"win", "main"},
       {"cmd", "browser_tab_show"},
       {"args", {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}}}});
  ASSERT_TRUE(shown && shown->contains("ok")) << (shown ? shown->dump() : "no answer");
  auto text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  auto go = ref_of(text, "- button \"Go\"");
  auto name = ref_of(text, "- textbox \"Name\"");
  auto note = ref_of(text, "- textbox \"Note\"");
  ASSERT_FALSE(go.empty() || name.empty() || note.empty()) << text;
  auto before = window_facts();
  ASSERT_TRUE(before.contains("active")) << before.dump();

  // A click the page can trust; the in-page one it can tell apart.
  auto clicked = agent({{"action", "click"}, {"ref", go}, {"input", "native"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump() << app_->stderr_text();
  EXPECT_EQ(clicked["ok"]["result"]["input"], "native");
  EXPECT_EQ(clicked["ok"]["result"]["clicked"], "button “Go” [" + go + "]");
  EXPECT_EQ(clicked["ok"]["result"]["pressed"]["down"], 1) << clicked.dump();
  EXPECT_EQ(title_becomes("Trusted 1"), "Trusted 1");
  ASSERT_TRUE(agent({{"action", "click"}, {"ref", go}}).contains("ok"));
  EXPECT_EQ(title_becomes("Untrusted"), "Untrusted");
  EXPECT_EQ(agent({{"action", "click"}, {"ref", go}, {"clickCount", 4}})["err"], "clickCount is 1, 2 or 3");
  // A press the page stops in its own capturing handler is still heard: the model, built at its first call,
  // hears trusted input ahead of the page's handlers.
  auto guarded = ref_of(text, "- button \"Guarded\"");
  ASSERT_FALSE(guarded.empty()) << text;
  auto stopped = agent({{"action", "click"}, {"ref", guarded}, {"input", "native"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["result"]["pressed"]["down"], 1) << stopped.dump();
  EXPECT_FALSE(stopped["ok"]["result"].contains("hint")) << stopped.dump();

  // Keys: one trusted key press per character.
  auto typed = agent({{"action", "type"}, {"ref", name}, {"value", "hi there"}, {"mode", "keys"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["matched"], true) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["value"], "hi there");
  EXPECT_EQ(typed["ok"]["result"]["mode"], "keys");
  EXPECT_EQ(typed["ok"]["result"]["input"], "native");
  EXPECT_EQ(title_becomes("Keys 8"), "Keys 8");
  // The editing command and a paste replace what the field holds.
  for (const char* mode : {"insert", "paste"}) {
    auto put = agent({{"action", "type"}, {"ref", note}, {"value", std::string("by ") + mode}, {"mode", mode}});
    ASSERT_TRUE(put.contains("ok")) << put.dump();
    EXPECT_EQ(put["ok"]["result"]["matched"], true) << mode << " " << put.dump();
    EXPECT_EQ(put["ok"]["result"]["value"], std::string("by ") + mode);
  }
  auto pressed = agent({{"action", "press"}, {"ref", name}, {"keys", {"End", "Backspace"}}, {"input", "native"}});
  ASSERT_TRUE(pressed.contains("ok")) << pressed.dump();
  EXPECT_EQ(pressed["ok"]["result"]["focused"], "textbox “Name” [" + name + "]") << pressed.dump();
  EXPECT_EQ(title_becomes("Keys 10"), "Keys 10");

  // The wheel under the pane scrolls the pane.
  auto pane = ref_of(text, "- list \"Pane\"");
  ASSERT_FALSE(pane.empty()) << text;
  auto wheel = agent({{"action", "scroll"}, {"ref", pane}, {"dy", 200}, {"input", "native"}});
  ASSERT_TRUE(wheel.contains("ok")) << wheel.dump();
  EXPECT_GT(wheel["ok"]["result"]["scrolled"].get<int>(), 0) << wheel.dump();
  EXPECT_EQ(wheel["ok"]["result"]["input"], "native");
  // At its end the pane moves no further, and the answer says so once the page has drawn after the wheel.
  // A busy page may take a long wheel in part: the agent scrolls on until the pane says it is at its end.
  for (int i = 0; i < 5; ++i) {
    auto far = agent({{"action", "scroll"}, {"ref", pane}, {"dy", 20000}, {"input", "native"}});
    ASSERT_TRUE(far.contains("ok")) << far.dump();
    if (far["ok"]["result"].value("atEnd", false)) break;
  }
  auto stuck = agent({{"action", "scroll"}, {"ref", pane}, {"dy", 200}, {"input", "native"}});
  EXPECT_EQ(stuck["ok"]["result"]["scrolled"], 0) << stuck.dump();
  EXPECT_EQ(stuck["ok"]["result"]["atEnd"], true) << stuck.dump();
  EXPECT_TRUE(stuck["ok"]["result"].value("hint", "").starts_with("nothing moved")) << stuck.dump();
  EXPECT_EQ(stuck["ok"]["result"]["hint"], "nothing moved: it is at its end") << stuck.dump();
  // Named as the container, the pane at its end is not sent to look for another.
  auto named = agent({{"action", "scroll"}, {"container", pane}, {"dy", 200}, {"input", "native"}});
  ASSERT_TRUE(named.contains("ok")) << named.dump();
  EXPECT_EQ(named["ok"]["result"]["container"], pane) << named.dump();
  EXPECT_EQ(named.dump().find("pass container"), std::string::npos) << named.dump();

  // A checkbox takes a trusted click; a drag presses, moves and releases.
  auto box = ref_of(text, "- checkbox \"Agree\"");
  auto pad = ref_of(text, "- slider \"Pad\"");
  auto end = ref_of(text, "- button \"End\"");
  ASSERT_FALSE(box.empty() || pad.empty() || end.empty()) << text;
  auto checked = agent({{"action", "check"}, {"ref", box}, {"checked", true}, {"input", "native"}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_FALSE(checked["ok"]["result"].contains("hint")) << checked.dump();
  EXPECT_EQ(title_becomes("Box trusted"), "Box trusted");
  auto dragged = agent({{"action", "drag"}, {"from", {{"ref", pad}}}, {"to", {{"ref", end}}}, {"input", "native"}});
  ASSERT_TRUE(dragged.contains("ok")) << dragged.dump();
  EXPECT_EQ(dragged["ok"]["result"]["to"], "button “End” [" + end + "]");
  std::string moved;
  for (int i = 0; i < 100 && !(moved = title()).starts_with("Dragged "); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(moved.starts_with("Dragged ")) << moved;
  EXPECT_GT(std::stoi(moved.substr(8)), 100) << moved;  // from the pad's middle onto the button beside it

  // A list row of text only has a ref to act on.
  std::smatch row;
  ASSERT_TRUE(std::regex_search(text, row, std::regex(R"(- listitem \[ref=(e\d+)\]: Oslo)"))) << text;
  ASSERT_TRUE(agent({{"action", "click"}, {"ref", row[1].str()}}).contains("ok"));
  EXPECT_EQ(title_becomes("City Oslo"), "City Oslo");

  // A finished dictation goes into the focused field.
  ASSERT_TRUE(agent({{"action", "type"}, {"ref", name}, {"value", "said:"}}).contains("ok"));
  auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto dictated = app_->request({{"win", "main"},
                                 {"cmd", "browser_dictation_insert"},
                                 {"args", {{"tab", tab}, {"text", " hello"}, {"since", since}}}});
  ASSERT_TRUE(dictated && dictated->contains("ok")) << (dictated ? dictated->dump() : "no answer");
  EXPECT_EQ((*dictated)["ok"], true);
  json value;
  for (int i = 0; i < 100; ++i) {
    auto read = app_->request({{"win", "main"},
                               {"cmd", "browser_test_page_script"},
                               {"args", {{"id", tab}, {"script", "return document.querySelector('input').value"}}}});
    value = read ? read->value("ok", json()) : json();
    if (value == "said: hello") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(value, "said: hello");

  // Nothing of this activated the window or moved the pointer.
  EXPECT_EQ(window_facts(), before);
}

// Trusted input does what a hand does: a drag moves in the steps asked (a sortable list follows each), a hover
// reaches a menu that opens only for a real pointer, and typing leaves the focus in its field.
TEST_F(NativeInputE2E, TrustedDragHoverAndTypingActAsAHandDoes) {
  auto tab = open_shown("/sortable.html");
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  auto dragged = agent(
      {{"action", "drag"}, {"from", {{"text", "A"}}}, {"to", {{"text", "D"}}}, {"steps", 10}, {"input", "native"}});
  ASSERT_TRUE(dragged.contains("ok")) << dragged.dump();
  EXPECT_EQ(title_becomes("Order BCDA"), "Order BCDA");
  auto hovered = agent({{"action", "hover"}, {"role", "button"}, {"name", "Menu"}, {"input", "native"}});
  ASSERT_TRUE(hovered.contains("ok")) << hovered.dump();
  EXPECT_EQ(hovered["ok"]["result"]["input"], "native");
  // The page hears the pointer's move as its own events come, after the answer.
  json menu_hidden;
  for (int i = 0; i < 100; ++i) {
    menu_hidden = page_value(tab, "return document.getElementById('items').hidden");
    if (menu_hidden == false) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(menu_hidden, false);
  auto typed = agent({{"action", "type"}, {"selector", "#city"}, {"value", "Pa"}, {"mode", "keys"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(page_value(tab, "return document.activeElement.id"), "city");
  EXPECT_EQ(page_value(tab, "return document.getElementById('tips').hidden"), false);
}

// A button a press cannot reach is refused with the reason, the same on both roads, and nothing is clicked.
TEST_F(NativeInputE2E, BothRoadsRefuseAnUnreachableButtonWithItsReason) {
  ASSERT_FALSE(open_shown("/unreachable.html").empty()) << app_->stderr_text();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#clipped",
       "button “Clipped” is clipped out of sight by div “Clipped” (its overflow hides all of it) — open what holds "
       "it first, or pass force: true"},
      {"#ghost", "button “Ghost” is not visible (visibility: hidden) — open what holds it first, or pass force: true"},
      {"#muted",
       "button “Muted” is hidden from assistive technology (aria-hidden=\"true\") — pass force: true to act on it "
       "anyway"},
  };
  for (const char* input : {"dom", "native"}) {
    for (const auto& [selector, reason] : cases) {
      EXPECT_EQ(agent({{"action", "click"}, {"selector", selector}, {"input", input}}).value("err", ""), reason)
          << input << " " << selector;
    }
  }
  EXPECT_EQ(title(), "Unreachable");
}

// A list that picks its item up on the press begins an HTML drag on a trusted press: the toolkit's drag carries it
// to the drop, as a hand's does, and the in-page drag does the same; the answer says whether the page took the
// drop, and why not when it did not.
TEST_F(NativeInputE2E, ATrustedDragSaysWhetherThePageTookTheDrop) {
  ASSERT_FALSE(open_shown("/picked.html").empty()) << app_->stderr_text();
  auto trusted = agent({{"action", "drag"}, {"from", {{"text", "A"}}}, {"to", {{"text", "C"}}}, {"input", "native"}});
  ASSERT_TRUE(trusted.contains("ok")) << trusted.dump();
  EXPECT_EQ(trusted["ok"]["result"]["dropped"], true) << trusted.dump() << app_->stderr_text();
  EXPECT_EQ(title_becomes("Order BCA"), "Order BCA");
  auto in_page = agent({{"action", "drag"}, {"from", {{"text", "B"}}}, {"to", {{"text", "A"}}}, {"input", "dom"}});
  ASSERT_TRUE(in_page.contains("ok")) << in_page.dump();
  EXPECT_EQ(in_page["ok"]["result"]["dropped"], true) << in_page.dump();
  EXPECT_EQ(title_becomes("Order CAB"), "Order CAB");
  // Dropped outside the list, where nothing takes it: no drop, and the answer says why.
  auto outside = agent({{"action", "drag"}, {"from", {{"text", "C"}}}, {"x", 400}, {"y", 300}, {"input", "native"}});
  ASSERT_TRUE(outside.contains("ok")) << outside.dump();
  EXPECT_EQ(outside["ok"]["result"]["dropped"], false) << outside.dump();
  EXPECT_NE(outside["ok"]["result"].value("hint", "").find("preventDefault"), std::string::npos) << outside.dump();
  EXPECT_EQ(title_becomes("Order CAB"), "Order CAB");
}

// Trusted keys go to the element named by role and name or by its text, as simulated ones do, not to the one that
// had the focus.
TEST_F(NativeInputE2E, TrustedKeysGoToATargetNamedAnyWay) {
  auto tab = open_shown("/pair.html");
  ASSERT_FALSE(tab.empty());
  auto values = [&] {
    return page_value(tab, "return [...document.querySelectorAll('input')].map(i => i.value).join('|')");
  };
  ASSERT_TRUE(agent({{"action", "click"}, {"role", "textbox"}, {"name", "Alpha"}}).contains("ok"));
  auto by_role = agent({{"action", "press"}, {"role", "textbox"}, {"name", "Beta"}, {"key", "x"}, {"input", "native"}});
  ASSERT_TRUE(by_role.contains("ok")) << by_role.dump();
  EXPECT_EQ(by_role["ok"]["result"]["input"], "native");
  json now;
  for (int i = 0; i < 100 && (now = values()) != "|x"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(now, "|x");
  auto by_text = agent({{"action", "press"}, {"text", "Send"}, {"key", "Enter"}, {"input", "native"}});
  ASSERT_TRUE(by_text.contains("ok")) << by_text.dump();
  EXPECT_EQ(title_becomes("Send Enter true"), "Send Enter true");
  EXPECT_EQ(values(), "|x");
}

TEST_F(NativeInputE2E, TrustedKeysPastesChoicesAndFiles) {
  std::string tab = open_shown("/more.html");
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  auto text = agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"].get<std::string>();
  auto pick = ref_of(text, "- combobox \"Pick\"");
  auto memo = ref_of(text, "- textbox \"Memo\"");
  auto file = ref_of(text, "- button \"File\"");
  auto attach = ref_of(text, "- button \"Attach\"");
  auto editor = ref_of(text, "- textbox \"Editor\"");
  auto keys = ref_of(text, "- textbox \"Keys\"");
  ASSERT_FALSE(pick.empty() || memo.empty() || file.empty() || attach.empty() || editor.empty() || keys.empty())
      << text;
  auto before = window_facts();

  // The select's own pop-up menu makes the choice: the page's change event is the user's kind.
  auto chosen = agent({{"action", "selectOption"}, {"ref", pick}, {"values", {"Oslo"}}, {"input", "native"}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump() << app_->stderr_text();
  EXPECT_EQ(chosen["ok"]["result"]["matched"], true) << chosen.dump();
  EXPECT_EQ(chosen["ok"]["result"]["input"], "native");
  EXPECT_EQ(title_becomes("Picked o trusted"), "Picked o trusted");
  EXPECT_EQ(agent({{"action", "selectOption"}, {"ref", pick}, {"values", {"Lima"}}, {"input", "native"}})["err"],
            "no option “Lima” in combobox “Pick” [" + pick + "] (options: “Paris”, “Oslo”, “Rome”)");

  // An ARIA combobox is opened and its option clicked with trusted clicks.
  auto fruit = ref_of(text, "- combobox \"Fruit\"");
  ASSERT_FALSE(fruit.empty()) << text;
  auto picked = agent({{"action", "selectOption"}, {"ref", fruit}, {"values", {"Pear"}}, {"input", "native"}});
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  EXPECT_EQ(picked["ok"]["result"]["matched"], true) << picked.dump();
  EXPECT_EQ(picked["ok"]["result"]["input"], "native");
  EXPECT_EQ(title_becomes("Fruit Pear trusted"), "Fruit Pear trusted");

  // A paste through the clipboard is counted by the page as a trusted paste.
  auto pasted = agent({{"action", "type"}, {"ref", memo}, {"value", "from the clipboard"}, {"mode", "paste"}});
  ASSERT_TRUE(pasted.contains("ok")) << pasted.dump();
  EXPECT_EQ(pasted["ok"]["result"]["pasted"], true) << pasted.dump();
  EXPECT_EQ(pasted["ok"]["result"]["value"], "from the clipboard");
  EXPECT_EQ(title_becomes("Pasted true"), "Pasted true");

  // Key by key, each seen by the page: a character no key types still edits once, a key the page swallows
  // edits nothing, and a line break in a rich editor is one break.
  auto typed = agent({{"action", "type"}, {"ref", keys}, {"value", "aqé😀"}, {"mode", "keys"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(page_value(tab, "return document.querySelector('[name=keys]').value"), "aé😀") << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["matched"], false);
  auto lines = agent({{"action", "type"}, {"ref", editor}, {"value", "one\ntwo"}, {"mode", "keys"}});
  ASSERT_TRUE(lines.contains("ok")) << lines.dump();
  EXPECT_EQ(lines["ok"]["result"]["matched"], true) << lines.dump();
  EXPECT_EQ(page_value(tab, "return document.querySelector('[role=textbox]').innerText.trim()"), "one\ntwo");
  // Tab moves the focus into the password field: the character after it is refused, naming the Tab.
  auto refused = agent({{"action", "press"}, {"ref", keys}, {"keys", {"Tab", "x"}}, {"input", "native"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().ends_with(" (pressed Tab before it)")) << refused.dump();
  EXPECT_EQ(page_value(tab, "return document.querySelector('[name=secret]').value"), "");

  // Files through the page's own chooser after a trusted click: on the input, and on a button that opens a
  // hidden one. A private key is refused before anything is clicked.
  test::TempDir dir;
  auto fixture = dir.path() / "fixture.txt";
  std::ofstream(fixture) << "fixture";
  auto uploaded = agent({{"action", "upload"}, {"ref", file}, {"files", {fixture.string()}}, {"input", "native"}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump() << app_->stderr_text();
  EXPECT_EQ(uploaded["ok"]["result"]["via"], "chooser");
  EXPECT_EQ(title_becomes("File fixture.txt"), "File fixture.txt");
  ASSERT_TRUE(agent({{"action", "upload"}, {"ref", attach}, {"files", {fixture.string()}}, {"input", "native"}})
                  .contains("ok"));
  EXPECT_EQ(title_becomes("Attached fixture.txt"), "Attached fixture.txt");
  auto key = dir.path() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  auto secret = agent({{"action", "upload"}, {"ref", file}, {"files", {key.string()}}, {"input", "native"}});
  ASSERT_TRUE(secret.contains("err")) << secret.dump();
  EXPECT_NE(secret["err"].get<std::string>().find("an SSH private key"), std::string::npos) << secret.dump();
  EXPECT_EQ(title(), "Attached fixture.txt");

  EXPECT_EQ(window_facts(), before);
}

// A pop-up window the page opened takes trusted clicks, keys and a file through its own chooser, while the
// windows stay as they were.
TEST_F(NativeInputE2E, TrustedClicksKeysAndFilesReachAPopUp) {
  std::string tab = open_shown_at(holder_.url("/opens.html"));
  ASSERT_FALSE(tab.empty()) << app_->stderr_text();
  auto opener = ref_of(agent({{"action", "snapshot"}})["ok"]["result"]["snapshot"], "- button \"Open\"");
  ASSERT_FALSE(opener.empty());
  ASSERT_TRUE(agent({{"action", "click"}, {"ref", opener}, {"input", "native"}}).contains("ok"));
  const std::string popup = tab + ".popup1";
  // What an expression in the pop-up's page (or one of its frames) answers, as JSON text; an error as itself.
  auto read_in = [&](const std::string& frame, const std::string& expression) {
    json eval = {{"action", "eval"}, {"tab", popup}, {"expression", expression}};
    if (!frame.empty()) eval["frame"] = frame;
    auto read = agent(eval);
    return read.contains("ok") ? read["ok"]["result"].value("result", json()) : read;
  };
  auto in_popup = [&](const std::string& expression) { return read_in("", expression); };
  std::string text;
  for (int i = 0; i < 100 && text.find("textbox \"Word\"") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(100ms);
    auto snap = agent({{"action", "snapshot"}, {"tab", popup}});
    if (snap.contains("ok")) text = snap["ok"]["result"]["snapshot"].get<std::string>();
  }
  auto go = ref_of(text, "- button \"Go\"");
  auto name = ref_of(text, "- textbox \"Name\"");
  auto file = ref_of(text, "- button \"File\"");
  ASSERT_FALSE(go.empty() || name.empty() || file.empty()) << text << app_->stderr_text();
  // The pop-up window took the place the user's click gave it; the input that follows changes nothing there.
  auto before = window_facts();

  auto clicked = agent({{"action", "click"}, {"tab", popup}, {"ref", go}, {"input", "native"}});
  ASSERT_TRUE(clicked.contains("ok")) << clicked.dump() << app_->stderr_text();
  EXPECT_EQ(clicked["ok"]["result"]["input"], "native");
  EXPECT_EQ(in_popup("window.clicks"), "1");
  auto typed = agent({{"action", "type"}, {"tab", popup}, {"ref", name}, {"value", "hey"}, {"mode", "keys"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["matched"], true) << typed.dump();
  json value;
  for (int i = 0; i < 50 && (value = in_popup("document.querySelector('[name=name]').value")) != "\"hey\""; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(value, "\"hey\"");
  EXPECT_EQ(in_popup("window.keys"), "3");
  // The select's own menu opens over the pop-up's view.
  auto pick = ref_of(text, "- combobox \"Pick\"");
  auto agree = ref_of(text, "- checkbox \"Agree\"");
  ASSERT_FALSE(pick.empty() || agree.empty()) << text;
  auto chosen =
      agent({{"action", "selectOption"}, {"tab", popup}, {"ref", pick}, {"values", {"Oslo"}}, {"input", "native"}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump() << app_->stderr_text();
  EXPECT_EQ(chosen["ok"]["result"]["matched"], true) << chosen.dump();
  for (int i = 0; i < 50 && (value = in_popup("window.picked")) != "\"o true\""; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value, "\"o true\"");
  auto checked = agent({{"action", "check"}, {"tab", popup}, {"ref", agree}, {"checked", true}, {"input", "native"}});
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
  EXPECT_EQ(in_popup("window.agreed"), "true");
  auto pane = ref_of(text, "- list \"Pane\"");
  ASSERT_FALSE(pane.empty()) << text;
  auto wheel = agent({{"action", "scroll"}, {"tab", popup}, {"ref", pane}, {"dy", 200}, {"input", "native"}});
  ASSERT_TRUE(wheel.contains("ok")) << wheel.dump();
  // A busy machine may scroll the pane after the action read it back.
  const std::string scrolled = "document.querySelector('[role=list]').scrollTop > 0";
  for (int i = 0; i < 50 && (value = in_popup(scrolled)) != "true"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value, "true") << wheel.dump();

  test::TempDir dir;
  auto fixture = dir.path() / "fixture.txt";
  std::ofstream(fixture) << "fixture";
  auto uploaded =
      agent({{"action", "upload"}, {"tab", popup}, {"ref", file}, {"files", {fixture.string()}}, {"input", "native"}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump() << app_->stderr_text();
  EXPECT_EQ(uploaded["ok"]["result"]["via"], "chooser");
  for (int i = 0; i < 50 && (value = in_popup("window.file")) != "\"fixture.txt true\""; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value, "\"fixture.txt true\"");
  auto key = dir.path() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  auto secret =
      agent({{"action", "upload"}, {"tab", popup}, {"ref", file}, {"files", {key.string()}}, {"input", "native"}});
  ASSERT_TRUE(secret.contains("err")) << secret.dump();
  EXPECT_NE(secret["err"].get<std::string>().find("an SSH private key"), std::string::npos) << secret.dump();
  EXPECT_EQ(in_popup("window.file"), "\"fixture.txt true\"");

  // The pop-up's frame of another site takes keys and a file the same way.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(textbox "Word" \[ref=(f\d+)(e\d+)\])"))) << text;
  std::string frame = m[1].str(), word = m[1].str() + m[2].str();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(button "Doc" \[ref=(f\d+e\d+)\])"))) << text;
  std::string doc = m[1].str();
  auto in_frame = [&](const std::string& expression) { return read_in(frame, expression); };
  auto worded = agent({{"action", "type"}, {"tab", popup}, {"ref", word}, {"value", "ok"}, {"mode", "keys"}});
  ASSERT_TRUE(worded.contains("ok")) << worded.dump() << app_->stderr_text();
  for (int i = 0; i < 50 && (value = in_frame("window.log.join()")) != "\"o:true,k:true\""; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value, "\"o:true,k:true\"");
  auto filed =
      agent({{"action", "upload"}, {"tab", popup}, {"ref", doc}, {"files", {fixture.string()}}, {"input", "native"}});
  ASSERT_TRUE(filed.contains("ok")) << filed.dump() << app_->stderr_text();
  for (int i = 0; i < 50 && (value = in_frame("window.docTrusted")) != "true"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(value, "true");

  EXPECT_EQ(window_facts(), before);
}

TEST_F(NativeInputE2E, TrustedKeysChoicesAndFilesReachAFrameOfAnotherSite) {
  auto opened = agent({{"action", "open"}, {"url", holder_.url("/holder.html")}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << app_->stderr_text();
  std::string tab = opened["ok"]["tab"];
  auto shown = app_->request(
      {{"win", "main"},
       {"cmd", "browser_tab_show"},
       {"args", {{"args", {{"id", tab}, {"x", 0}, {"y", 0}, {"w", 800}, {"h", 600}, {"visible", true}}}}}});
  ASSERT_TRUE(shown && shown->contains("ok")) << (shown ? shown->dump() : "no answer");
  std::string text;
  for (int i = 0; i < 60 && text.find("textbox \"Word\"") == std::string::npos; ++i) {
    auto snap = agent({{"action", "snapshot"}});
    if (snap.contains("ok")) text = snap["ok"]["result"]["snapshot"].get<std::string>();
    std::this_thread::sleep_for(250ms);
  }
  auto in_frame = [&](const std::string& line) {
    std::smatch m;
    std::regex pattern(std::regex_replace(line, std::regex(R"([\[\]().*+?^$|\\])"), R"(\$&)") +
                       R"( \[ref=(f\d+e\d+)\])");
    return std::regex_search(text, m, pattern) ? m[1].str() : "";
  };
  auto word = in_frame("- textbox \"Word\"");
  auto size = in_frame("- combobox \"Size\"");
  auto doc = in_frame("- button \"Doc\"");
  auto colors = in_frame("- listbox \"Colors\"");
  auto fruits = ref_of(text, "- listbox \"Fruits\"");
  auto tier = ref_of(text, "- listbox \"Tier\"");
  ASSERT_FALSE(word.empty() || size.empty() || doc.empty() || colors.empty() || fruits.empty() || tier.empty()) << text;
  std::string frame = word.substr(0, word.find('e'));
  auto frame_value = [&](const std::string& expression) {
    auto read = agent({{"action", "eval"}, {"frame", frame}, {"expression", expression}});
    return read.contains("ok") ? read["ok"]["result"]["result"].get<std::string>() : read.dump();
  };
  // The frame's page reports its change events a moment after the action answered.
  auto frame_becomes = [&](const std::string& expression, const std::string& wanted) {
    std::string now;
    for (int i = 0; i < 100 && (now = frame_value(expression)) != wanted; ++i) std::this_thread::sleep_for(50ms);
    return now;
  };
  auto before = window_facts();
  ASSERT_TRUE(before.contains("active")) << before.dump();

  // Keys one by one into the frame's field, each one the frame's page can trust.
  auto typed = agent({{"action", "type"}, {"ref", word}, {"value", "hey"}, {"mode", "keys"}});
  ASSERT_TRUE(typed.contains("ok")) << typed.dump() << app_->stderr_text();
  EXPECT_EQ(typed["ok"]["result"]["matched"], true) << typed.dump();
  EXPECT_EQ(typed["ok"]["result"]["value"], "hey");
  EXPECT_EQ(typed["ok"]["result"]["input"], "native");
  EXPECT_EQ(frame_becomes("window.log.join(' ')", R"("h:true e:true y:true")"), R"("h:true e:true y:true")");
  // Keys without a target go where the focus is: still the frame's field.
  auto more = agent({{"action", "press"}, {"keys", {"End", "!"}}, {"input", "native"}});
  ASSERT_TRUE(more.contains("ok")) << more.dump();
  EXPECT_EQ(more["ok"]["result"]["focused"], "textbox “Word” [" + word + "]") << more.dump();
  EXPECT_EQ(frame_becomes("document.getElementById('word').value", R"("hey!")"), R"("hey!")");
  // Tab moves the focus into the frame's password field: the character after it is refused, naming the Tab.
  auto refused = agent({{"action", "press"}, {"ref", word}, {"keys", {"Tab", "x"}}, {"input", "native"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().ends_with(" (pressed Tab before it)")) << refused.dump();
  EXPECT_EQ(frame_becomes("window.log.join(' ')", R"("h:true e:true y:true End:true !:true Tab:true")"),
            R"("h:true e:true y:true End:true !:true Tab:true")");
  // The frame's own ref names its focused element: the password field, refused too.
  auto framed = agent({{"action", "type"}, {"ref", frame}, {"value", "x"}, {"mode", "keys"}});
  EXPECT_NE(framed.value("err", "").find("is a password field"), std::string::npos) << framed.dump();
  // A fill goes field by field through the same routes.
  auto filled = agent({{"action", "fill"},
                       {"fields",
                        {{{"ref", word}, {"value", "filled"}, {"mode", "keys"}},
                         {{"ref", size}, {"value", "Large"}, {"input", "native"}}}}});
  ASSERT_TRUE(filled.contains("ok")) << filled.dump();
  EXPECT_EQ(filled["ok"]["result"]["matched"], true) << filled.dump();
  EXPECT_EQ(frame_becomes("document.getElementById('word').value + ' ' + document.getElementById('size').value + ' ' + "
                          "window.sizeTrusted",
                          R"("filled Large true")"),
            R"("filled Large true")");
  EXPECT_EQ(frame_value("window.log.includes('pin')"), "false");

  // The select's own menu, and the file chooser, answer for the frame's controls.
  auto chosen = agent({{"action", "selectOption"}, {"ref", size}, {"values", {"Small"}}, {"input", "native"}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  EXPECT_EQ(chosen["ok"]["result"]["matched"], true) << chosen.dump();
  EXPECT_EQ(frame_becomes("document.getElementById('size').value + ' ' + window.sizeTrusted", R"("Small true")"),
            R"("Small true")");
  test::TempDir dir;
  auto fixture = dir.path() / "framed.txt";
  std::ofstream(fixture) << "framed";
  auto uploaded = agent({{"action", "upload"}, {"ref", doc}, {"files", {fixture.string()}}, {"input", "native"}});
  ASSERT_TRUE(uploaded.contains("ok")) << uploaded.dump();
  EXPECT_EQ(uploaded["ok"]["result"]["via"], "chooser");
  EXPECT_EQ(frame_becomes("document.getElementById('doc').files.length && document.getElementById('doc').files[0].name "
                          "+ ' ' + window.docTrusted",
                          R"("framed.txt true")"),
            R"("framed.txt true")");
  auto key = dir.path() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  auto secret = agent({{"action", "upload"}, {"ref", doc}, {"files", {key.string()}}, {"input", "native"}});
  EXPECT_NE(secret.value("err", "").find("an SSH private key"), std::string::npos) << secret.dump();

  // An ARIA combobox in the frame is opened and its option clicked with trusted clicks.
  auto fruit = in_frame("- combobox \"Fruit\"");
  ASSERT_FALSE(fruit.empty()) << text;
  auto picked = agent({{"action", "selectOption"}, {"ref", fruit}, {"values", {"Pear"}}, {"input", "native"}});
  ASSERT_TRUE(picked.contains("ok")) << picked.dump();
  EXPECT_EQ(picked["ok"]["result"]["matched"], true) << picked.dump();
  EXPECT_EQ(frame_becomes("window.fruit", R"("Pear true")"), R"("Pear true")");

  // Lists: a row below the box is scrolled to; the first click leaves only its row chosen, Control adds others.
  auto listed =
      agent({{"action", "selectOption"}, {"ref", colors}, {"values", {"Magenta", "Red"}}, {"input", "native"}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(listed["ok"]["result"]["chosen"], json({"Magenta", "Red"})) << listed.dump();
  EXPECT_EQ(listed["ok"]["result"]["matched"], true) << listed.dump();
  EXPECT_EQ(
      frame_becomes(
          "[...document.getElementById('colors').selectedOptions].map(o => o.text).join() + ' ' + window.colorsTrusted",
          R"("Red,Magenta true")"),
      R"("Red,Magenta true")");
  auto own = agent({{"action", "selectOption"}, {"ref", fruits}, {"values", {"Plum", "Fig"}}, {"input", "native"}});
  ASSERT_TRUE(own.contains("ok")) << own.dump();
  EXPECT_EQ(own["ok"]["result"]["matched"], true) << own.dump();
  json fruits_now;
  for (int i = 0; i < 100 && fruits_now != "Fig,Plum true"; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    fruits_now = page_value(tab,
                            "return [...document.getElementById('fruits').selectedOptions].map(o => o.text).join() + ' "
                            "' + window.fruitsTrusted");
  }
  EXPECT_EQ(fruits_now, "Fig,Plum true");
  // A single-choice list whose box the page made taller than its rows: one value, its row found by the font.
  auto single = agent({{"action", "selectOption"}, {"ref", tier}, {"values", {"High", "Low"}}, {"input", "native"}});
  ASSERT_TRUE(single.contains("ok")) << single.dump();
  EXPECT_EQ(single["ok"]["result"]["chosen"], json({"High"})) << single.dump();
  EXPECT_EQ(single["ok"]["result"]["note"], "a single-choice list: only the first value was chosen");
  json tier_now;
  for (int i = 0; i < 100 && tier_now != "High true"; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    tier_now = page_value(tab, "const s = document.getElementById('tier'); return s.value + ' ' + window.tierTrusted");
  }
  EXPECT_EQ(tier_now, "High true");

  EXPECT_EQ(window_facts(), before);
}

}  // namespace
}  // namespace q7
