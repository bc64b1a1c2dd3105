#include "browser/agent/agent_tools.h"

#include <initializer_list>
#include <utility>

namespace q7::browser {
namespace {

Json of_type(const char* type) { return Json{{"type", type}}; }

Json one_of(std::initializer_list<const char*> words) {
  Json list = Json::array();
  for (const char* w : words) list.push_back(w);
  return Json{{"enum", std::move(list)}};
}

Json list_of(const char* item_type) { return Json{{"type", "array"}, {"items", of_type(item_type)}}; }

Json object_of(std::initializer_list<std::pair<const char*, Json>> props, std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const auto& [k, v] : props) properties[k] = v;
  Json names = Json::array();
  for (const char* r : required) names.push_back(r);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// The shared argument schemas, made once per build and copied into every entry that uses them.
struct Shared {
  Json tab;
  Json session;
  Json open_session;
  Json input;
  Json element;
};

Shared make_shared_schemas() {
  Shared s;
  s.tab = {{"type", "string"},
           {"description",
            "Tab id, or a pop-up id from `tabs` (default: the tab you used last, else the user's "
            "focused tab)"}};
  Json kinds = {{"kind", one_of({"profile", "project", "window", "clean"})},
                {"id", of_type("string")},
                {"root", of_type("string")},
                {"label", of_type("string")}};
  s.session = {{"type", "object"},
               {"description",
                "Session: {kind:'profile',id} | {kind:'project',root} | {kind:'window',label} | "
                "{kind:'clean'}"},
               {"properties", kinds},
               {"required", Json::array({"kind"})}};
  s.open_session = s.session;
  s.open_session["description"] =
      "Session: {kind:'profile',id} (signed-in, asks the user once) | {kind:'project',root} | "
      "{kind:'window',label} | {kind:'clean'} (no cookies / storage)";
  // Input is simulated in the page unless the agent asks for the window system's own events.
  s.input = one_of({"auto", "native", "dom"});
  s.input["description"] =
      "auto, dom: in-page simulation; native: trusted input from the window system, on a tab on screen or its "
      "pop-ups (click, press, check, scroll by dx / dy, drag, selectOption, upload through the file chooser)";
  s.element = {{"type", "object"},
               {"description", "An element: {ref} | {role, name} | {text} | {selector}"},
               {"properties",
                {{"ref", of_type("string")},
                 {"role", of_type("string")},
                 {"name", of_type("string")},
                 {"text", of_type("string")},
                 {"selector", of_type("string")}}}};
  return s;
}

using Props = std::initializer_list<std::pair<const char*, Json>>;
using Names = std::vector<std::string>;

Json props(Props list) {
  Json out = Json::object();
  for (const auto& [k, v] : list) out[k] = v;
  return out;
}

class Builder {
 public:
  Builder() : s_(make_shared_schemas()) { out_ = Json::array(); }

  const Shared& shared() const { return s_; }

  void add(const char* name, const char* description, Json properties, Names required = {}) {
    out_.push_back(agent_tool_entry(name, description, std::move(properties), required));
  }
  // A tool that takes the tab argument and more.
  void with_tab(const char* name, const char* description, Props rest, Names required = {}) {
    Json p = props(rest);
    p["tab"] = s_.tab;
    add(name, description, std::move(p), std::move(required));
  }
  void element(const char* name, const char* description, Props extra, Names required = {}) {
    add(name, description, element_target_properties(s_.tab, props(extra)), std::move(required));
  }
  Json take() { return std::move(out_); }

 private:
  Shared s_;
  Json out_;
};

void tab_and_navigation_tools(Builder& b) {
  const auto& s = b.shared();
  b.add("tabs", "List open browser tabs (zoom, window, pop-ups, asleep, memoryMb).", Json::object());
  b.add("memory",
        "Memory per tab and web app page (MB, CPU %, asleep or why kept awake), browser and web app totals, system "
        "memory pressure and the tab budget.",
        Json::object());
  b.add("profiles", "List browser profiles and session kinds.", Json::object());
  b.add("open",
        "Open a visible tab in q7's browser (the user sees it). A file address returns `download` {id, name, state} "
        "at once (see `downloads`).",
        props({{"url", of_type("string")}, {"session", s.open_session}, {"profile", of_type("string")}}), {"url"});
  b.with_tab("close", "Close a tab or a pop-up.", {});
  b.with_tab("select", "Bring a tab into view.", {});
  b.with_tab("navigate",
             "Load a URL (or address-bar text) in a tab and wait for it. A file address returns `download` {id, "
             "name, state}.",
             {{"url", of_type("string")}}, {"url"});
  b.with_tab("back", "History back.", {});
  b.with_tab("forward", "History forward.", {});
  b.with_tab("reload", "Reload the page; hard=true bypasses the cache.", {{"hard", of_type("boolean")}});
  b.with_tab("stop", "Stop loading the page.", {});
}

void finding_tools(Builder& b) {
  b.with_tab("find",
             "Elements whose name or text matches query (text or /regex/), of one role, inside scope: refs, roles, "
             "names, whether in view; frames too. backwards: the find bar's next / previous match.",
             {{"query", of_type("string")},
              {"role", of_type("string")},
              {"scope", of_type("string")},
              {"limit", of_type("integer")},
              {"frames", of_type("boolean")},
              {"backwards", of_type("boolean")}});
  b.with_tab("findInPage", "Find text in the page like ⌘F (next / previous); an empty query clears the selection.",
             {{"query", of_type("string")}, {"backwards", of_type("boolean")}}, {"query"});
  b.with_tab("viewport", "Page zoom of a tab (25–500 %); without zoomPercent reads it.",
             {{"zoomPercent", of_type("number")}});
  b.with_tab("snapshot",
             "The page model: roles, names, states and refs (e12; f2e3 inside frame f2); mode full | interactive | "
             "text, scope (a ref), viewportOnly, frames, boxes, diff, maxChars.",
             {{"mode", one_of({"full", "interactive", "text"})},
              {"scope", of_type("string")},
              {"viewportOnly", of_type("boolean")},
              {"frames", of_type("boolean")},
              {"boxes", of_type("boolean")},
              {"diff", of_type("boolean")},
              {"maxChars", of_type("integer")}});
}

void pointer_and_form_tools(Builder& b) {
  const auto& s = b.shared();
  b.element("click",
            "Click an element (shown to the user with the agent cursor) after checking it is visible, enabled and "
            "not covered (force skips the checks). The click is simulated in the page; input: native makes it a "
            "trusted click (user activation, pages that reject synthetic events) on a tab on screen. Neither moves "
            "the user's cursor or raises the window. A new window the click tried to open is blocked — the result "
            "lists it as blockedPopups; open it with browser.open. Downloads it started are listed (downloadWait). "
            "at {x, y} instead of an element: exactly that point of the visible page in CSS px (a canvas, a map, a "
            "chart; screenshot {annotate} gives the viewport and marks in these units), whatever is there gets it, "
            "a cross-origin frame too.",
            {{"role", of_type("string")},
             {"name", of_type("string")},
             {"at", object_of({{"x", of_type("number")}, {"y", of_type("number")}}, {"x", "y"})},
             {"double", of_type("boolean")},
             {"button", one_of({"left", "right", "middle"})},
             {"clickCount", of_type("integer")},
             {"modifiers", {{"type", "array"}, {"items", one_of({"Meta", "Control", "Alt", "Shift"})}}},
             {"force", of_type("boolean")},
             {"input", s.input}});
  b.element("hover", "Hover an element (enter events: menus that open on hover).",
            {{"role", of_type("string")}, {"name", of_type("string")}, {"durationMs", of_type("integer")}});
  b.element(
      "type",
      "Type into a field or rich editor (replaces its text unless clear=false; editors keep their structure). "
      "mode: auto or dom (simulated in the page) | keys (a trusted key press per character: pickers, "
      "mentions) | insert (text as an input method types it) | paste (clipboard, restored); the trusted modes "
      "need the tab on screen. submit: true (Enter) or a chord (Meta+Enter). Reads back what the field holds (value, "
      "matched). force skips the covered / disabled check.",
      {{"role", of_type("string")},
       {"name", of_type("string")},
       {"value", of_type("string")},
       {"clear", of_type("boolean")},
       {"submit", Json{{"type", Json::array({"boolean", "string"})}}},
       {"mode", one_of({"auto", "keys", "insert", "paste", "dom"})},
       {"delayMs", of_type("integer")},
       {"force", of_type("boolean")}},
      {"value"});
  b.element("press",
            "Keys on the focused element or a target (focused first): key (Enter, Tab, Escape, ArrowDown, "
            "Meta+Enter, Control+a…) or keys in order; repeat. Simulated in the page; trusted keys with input: "
            "native.",
            {{"role", of_type("string")},
             {"name", of_type("string")},
             {"key", of_type("string")},
             {"keys", list_of("string")},
             {"repeat", of_type("integer")},
             {"input", s.input}});
  b.element(
      "selectOption",
      "Choose options by name (or value): a <select>, or an ARIA combobox / listbox (opened, typed into when it "
      "filters as you type, the option clicked like a user's; simulated in the page, or trusted with input: "
      "native, a <select> through its own pop-up menu, or a click on each row of one shown as a list); reads back "
      "what is chosen (matched).",
      {{"role", of_type("string")}, {"name", of_type("string")}, {"values", list_of("string")}, {"input", s.input}},
      {"values"});
  b.with_tab("fill",
             "A form in one call: fields [{ref | role + name | selector, value}] — text fields typed, selects / "
             "comboboxes chosen, checkboxes set (value true / false), radios picked; each read back. Stops at the "
             "first field that fails and names it. Password fields are the user's (browser.handoff).",
             {{"fields", list_of("object")}}, {"fields"});
  b.element("check",
            "Check or uncheck a checkbox / radio / switch (styled ones too; a click when it differs, simulated in "
            "the page or trusted with input: native); reads the state back.",
            {{"checked", of_type("boolean")}, {"input", s.input}}, {"checked"});
}

void gesture_tools(Builder& b) {
  const auto& s = b.shared();
  b.element("scroll",
            "Scroll an element into view; a container (or the page) by dx / dy or to top / bottom / page-down / "
            "page-up; until: scroll a list until an item is there. By dx / dy without a container: a wheel under "
            "the element (its inner scroller, e.g. a long chat list) or the page's middle, simulated in the page or "
            "trusted with input: native (scrolled, before / after, atEnd).",
            {{"container", of_type("string")},
             {"dx", of_type("number")},
             {"dy", of_type("number")},
             {"to", one_of({"top", "bottom", "page-down", "page-up"})},
             {"until", of_type("object")},
             {"maxSteps", of_type("integer")},
             {"input", s.input}});
  b.with_tab("drag",
             "Drag from an element to another element or x / y (CSS px of the page). HTML5 drag and drop simulated "
             "in the page; input: native presses, moves and releases with trusted input (sliders, canvases). Inside "
             "a frame (refs f2e3, cross-origin too) both ends are in that frame.",
             {{"from", s.element},
              {"to", s.element},
              {"x", of_type("number")},
              {"y", of_type("number")},
              {"steps", of_type("integer")},
              {"input", s.input}},
             {"from"});
  b.element("upload",
            "Give files (absolute paths) to the page: the file chooser a trusted click on the element opens is "
            "answered with them (no panel), or a file input gets them directly. Works inside frames (refs f2e3, "
            "cross-origin too).",
            {{"files", list_of("string")}, {"input", s.input}}, {"files"});
  b.element("drop",
            "Drop files (absolute paths), text (data) or html on an element (drop zones), inside frames too (refs "
            "f2e3).",
            {{"files", list_of("string")}, {"data", of_type("string")}, {"html", of_type("string")}});
}

void reading_tools(Builder& b) {
  b.with_tab("wait",
             "Wait for a selector or text, a selector to go (gone), a target's state, the page to be stable (ms), "
             "the URL, the network to go quiet, a request, a pop-up, a dialog, a download, or the load.",
             {{"selector", of_type("string")},
              {"text", of_type("string")},
              {"gone", of_type("string")},
              {"target", of_type("object")},
              {"state", of_type("string")},
              {"stable", of_type("integer")},
              {"url", of_type("string")},
              {"networkIdle", of_type("integer")},
              {"request", of_type("string")},
              {"popup", of_type("boolean")},
              {"dialog", of_type("boolean")},
              {"download", of_type("boolean")},
              {"frames", of_type("boolean")},
              {"timeoutMs", of_type("integer")}});
  b.with_tab("eval",
             "Evaluate a JavaScript expression in the page (or a frame: frame=f2, or the iframe's ref e10) and "
             "return its JSON value; world=isolated runs it in q7's own world (same DOM, none of the page's script).",
             {{"expression", of_type("string")}, {"frame", of_type("string")}, {"world", one_of({"page", "isolated"})}},
             {"expression"});
  b.element("inspect",
            "What an element is: tag, attributes, role, name, description, states, box, styles, a unique selector, "
            "and what covers it.",
            {{"role", of_type("string")}, {"name", of_type("string")}});
  b.with_tab("read", "Markdown (mode markdown | article) or plain text of the page or a subtree (scope).",
             {{"mode", one_of({"markdown", "article", "text"})},
              {"scope", of_type("string")},
              {"maxChars", of_type("integer")}});
  b.with_tab("state",
             "The tab at a glance: address, loading, history, zoom, the focused element, a dialog, pop-ups, "
             "downloads, the agent's hold and the hand-off, capabilities.",
             {});
  b.with_tab("frames", "The page's frames: refs (f2 for cross-origin frames), addresses, whether they answer.", {});
  b.with_tab("handoff",
             "Ask the user to do a step in the page (sign in, MFA, a CAPTCHA, a payment): a banner with Done. Waits "
             "until they press Done (done: true), take over or the time is up (done: false); timeoutMs default "
             "120000, at most 900000.",
             {{"message", of_type("string")}, {"timeoutMs", of_type("integer")}}, {"message"});
  b.with_tab(
      "screenshot",
      "PNG / JPEG of the visible page, of one element (ref / selector), of a region of the viewport, or of "
      "the full page (base64). annotate: a box and its ref over each interactive element on screen (marks: "
      "ref, role, name, box; viewport: its CSS size, the units of click {at}).",
      {{"width", of_type("number")},
       {"ref", of_type("string")},
       {"selector", of_type("string")},
       {"region",
        object_of(
            {{"x", of_type("number")}, {"y", of_type("number")}, {"w", of_type("number")}, {"h", of_type("number")}},
            {"x", "y", "w", "h"})},
       {"fullPage", of_type("boolean")},
       {"format", one_of({"png", "jpeg"})},
       {"annotate", of_type("boolean")}});
}

void diagnostics_tools(Builder& b) {
  b.with_tab("console",
             "Console messages and errors of the page (with their source line; stack=true adds stack traces), "
             "filtered by level / text / since.",
             {{"clear", of_type("boolean")},
              {"level", of_type("string")},
              {"pattern", of_type("string")},
              {"since", of_type("integer")},
              {"limit", of_type("integer")},
              {"stack", of_type("boolean")}});
  b.with_tab("perf",
             "Performance basics of the page: navigation timing, paints, LCP / CLS / INP, long tasks, resources; "
             "reload=true measures a fresh load, sampleMs watches the main thread.",
             {{"reload", of_type("boolean")}, {"sampleMs", of_type("integer")}});
  b.with_tab("storage",
             "localStorage / sessionStorage of the page's origin (credential-like values redacted) and its IndexedDB "
             "names; op set / remove / clear changes it as the page's script would.",
             {{"area", one_of({"local", "session", "both"})},
              {"key", of_type("string")},
              {"prefix", of_type("string")},
              {"limit", of_type("integer")},
              {"op", one_of({"list", "get", "set", "remove", "clear"})},
              {"value", of_type("string")}});
  b.with_tab("cookies",
             "Cookies of the tab's site: name, domain, path, expiry, flags (HttpOnly and credential-like values are "
             "not shown); op set / delete / clear writes the ones the page's script can; httpOnly=true sets / "
             "deletes an HttpOnly cookie of this site (never another site's).",
             {{"name", of_type("string")},
              {"op", one_of({"list", "set", "delete", "clear"})},
              {"value", of_type("string")},
              {"path", of_type("string")},
              {"domain", of_type("string")},
              {"maxAge", of_type("number")},
              {"sameSite", one_of({"Lax", "Strict", "None"})},
              {"secure", of_type("boolean")},
              {"httpOnly", of_type("boolean")}});
  b.with_tab("storageState",
             "Playwright's storage state. op load: state {cookies, origins} into the tab's clean or guest session "
             "(cookies of any site, localStorage of the tab's origin). op save is refused: q7 never exports a site's "
             "sign-in session.",
             {{"op", one_of({"load", "save"})}, {"state", of_type("object")}}, {"op"});
  b.with_tab("route",
             "Answer (answer: fulfill — status, headers, body) or fail (answer: block) the page's fetch / XHR whose "
             "URL matches url (glob with *, /regex/, or text it contains; method optional; times: only that many) — "
             "clean tabs only, for the tab's pages until unroute. Returns the route's id.",
             {{"url", of_type("string")},
              {"answer", one_of({"fulfill", "block"})},
              {"method", of_type("string")},
              {"status", of_type("integer")},
              {"headers", of_type("object")},
              {"body", of_type("string")},
              {"times", of_type("integer")}},
             {"url"});
  b.with_tab("unroute", "Remove a request route (id), or all of the tab's.", {{"id", of_type("integer")}});
}

void document_tools(Builder& b) {
  b.with_tab("pdf",
             "The whole page as a PDF (one page as tall as the document, text stays text, links kept) saved into the "
             "Downloads folder like the user's Developer › Save as PDF; returns its path. paginated=true: paper "
             "pages instead (paper a4 | letter | legal | a3 | a5, landscape, margin in pt; cut between lines of "
             "text, never through a picture or a table row, at the page's own CSS page breaks; links kept; pages in "
             "the result). data=true: the PDF as base64 instead, nothing saved (CLI --out page.pdf writes it). "
             "emulate {media: print} first for the printed look.",
             {{"data", of_type("boolean")},
              {"paginated", of_type("boolean")},
              {"paper", one_of({"a4", "letter", "legal", "a3", "a5"})},
              {"landscape", of_type("boolean")},
              {"margin", of_type("number")}});
  b.with_tab("har",
             "The tab's kept network log as HAR 1.2 (fetch / XHR with headers and bodies — first 8 KB, credentials "
             "redacted — other resources timing only); filters url, kind, limit. CLI --out saves it.",
             {{"url", of_type("string")}, {"kind", of_type("string")}, {"limit", of_type("integer")}});
  b.with_tab("accessibility",
             "Accessibility tree of the page or of one element: roles, names, values, states and refs.",
             {{"ref", of_type("string")},
              {"selector", of_type("string")},
              {"maxNodes", of_type("integer")},
              {"all", of_type("boolean")}});
  b.with_tab("audit",
             "Accessibility audit of the page (axe-core, loaded into the page only now; frames included): "
             "violations most severe first — rule id, impact, help and its URL, WCAG tags, count, and the failing "
             "elements with refs to act on (f2e5 inside frame f2), a selector, what is wrong and an HTML excerpt. "
             "rules / tags (wcag2a, wcag2aa, wcag21aa, best-practice…) choose the checks, impact the least severe "
             "listed, limit elements per rule (10), a target (ref / selector) audits that part only, "
             "incomplete=true lists the checks that need a person's review.",
             {{"ref", of_type("string")},
              {"selector", of_type("string")},
              {"rules", list_of("string")},
              {"tags", list_of("string")},
              {"impact", one_of({"minor", "moderate", "serious", "critical"})},
              {"limit", of_type("integer")},
              {"incomplete", of_type("boolean")},
              {"frames", of_type("boolean")}});
  Json user_agent = of_type("string");
  user_agent["description"] =
      "default | chrome | firefox | edge | iphone-safari | ipad-safari | android-chrome | a whole user agent string";
  b.with_tab("emulate",
             "Emulate in a tab: a colour scheme, reduced motion, being offline, print media (media=print: @media "
             "print rules on screen), a user agent (preset id or a whole string; a web page reloads unless "
             "reload=false or it holds unsent text, which is never lost: then `unsent: true` and it applies from "
             "the next load) and a device pixel ratio (1–4, 0 = the screen's) — reset=true: all off; no arguments: "
             "read it.",
             {{"colorScheme", one_of({"light", "dark", "system"})},
              {"reducedMotion", one_of({"reduce", "no-preference", "system"})},
              {"offline", of_type("boolean")},
              {"media", one_of({"screen", "print"})},
              {"userAgent", user_agent},
              {"deviceScaleFactor", of_type("number")},
              {"reload", of_type("boolean")},
              {"reset", of_type("boolean")}});
  b.with_tab("savePage",
             "Save the page into the Downloads folder: format webarchive (the complete page with its pictures in "
             "one .mhtml file; default) or html (the document's source); returns its path.",
             {{"format", one_of({"webarchive", "html"})}});
  b.with_tab("source",
             "The document's source as the server sent it (re-read from the cache; the live DOM when it cannot be), "
             "with its content type; JSON / XML / text documents as they are.",
             {{"maxChars", of_type("integer")}});
  b.with_tab("network",
             "Network requests of the page (fetch / XHR with headers and bodies, WebSockets with their frames (kind "
             "ws), other resources with timing); id gives one in full.",
             {{"id", of_type("integer")},
              {"url", of_type("string")},
              {"method", of_type("string")},
              {"status", of_type("string")},
              {"kind", of_type("string")},
              {"since", of_type("integer")},
              {"limit", of_type("integer")},
              {"clear", of_type("boolean")}});
}

void download_and_profile_tools(Builder& b) {
  const auto& s = b.shared();
  Json id = props({{"id", of_type("string")}});
  b.add("downloads", "Downloads of this run (open tabs): file name, URL, state, saved path.", Json::object());
  b.add("downloadKeep", "Save a staged download (state confirm) into Downloads.", id, {"id"});
  b.add("downloadCancel", "Stop a running download or discard a staged one.", id, {"id"});
  b.add("downloadResume", "Go on with a failed download (resumable: true) from where it stopped.", id, {"id"});
  b.add("downloadsClear", "Clear finished rows of the Downloads list (files stay).", Json::object());
  b.add("downloadWait",
        "Wait until a download is no longer running; returns its row (state done / failed / confirm…, path).",
        props({{"id", of_type("string")}, {"timeoutMs", of_type("integer")}}), {"id"});
  b.add("clearData", "Clear a session's cookies, storage, cache and site permissions.", props({{"session", s.session}}),
        {"session"});
  b.add("profileAdd", "Add a browser profile.", props({{"name", of_type("string")}, {"color", of_type("string")}}),
        {"name"});
  b.add("profileUpdate", "Rename / recolor a profile or make it the default.",
        props({{"id", of_type("string")},
               {"name", of_type("string")},
               {"color", of_type("string")},
               {"default", of_type("boolean")}}),
        {"id"});
  b.add("profileRemove", "Delete a profile (its tabs close, its data goes).", id, {"id"});
  b.add("sitePermissions", "Site permissions remembered for a session.", props({{"session", s.session}}), {"session"});
  b.add("sitePermissionsReset", "Forget remembered site permissions of a session (all, or one origin's).",
        props({{"session", s.session}, {"origin", of_type("string")}}), {"session"});
  b.add("blocking",
        "Content blocking (trackers and ads): switches, filter lists, sites it is off for; with tab, whether it "
        "blocks there and how many loads it blocked on the page.",
        props({{"tab", of_type("string")}}));
  b.add("blockingSite",
        "Turn content blocking off (on=false) or back on for a site, or the site of a tab; reload=true reloads that "
        "site's open tabs.",
        props({{"site", of_type("string")},
               {"tab", of_type("string")},
               {"on", of_type("boolean")},
               {"reload", of_type("boolean")}}),
        {"on"});
}

void link_and_life_tools(Builder& b) {
  b.with_tab("links", "Links on the page (href, text, ref).", {});
  b.add("openLink", "Open a URL the way the user's link setting says (built-in or system browser).",
        props({{"url", of_type("string")}, {"target", one_of({"builtin", "system", "default"})}}), {"url"});
  b.add("recentLinks", "Links recently opened in q7 (terminals, files, PRs, agents).", Json::object());
  b.with_tab("release", "Hand the tab back to the user.", {});
  b.with_tab("sleep",
             "Put a tab to sleep to free its memory: its process goes, the tab stays (same id, history, scroll). "
             "Refused, with the reason, while it must stay awake (on screen, audio, unsent text…).",
             {});
  b.with_tab("wake", "Wake an asleep tab where it was and wait for its page (any other action on it wakes it too).",
             {});
  b.with_tab("keepAwake",
             "The tab's \"Keep this tab awake\": on, q7 never puts it to sleep; off, it may sleep again when hidden "
             "long or memory runs low.",
             {{"on", of_type("boolean")}}, {"on"});
  b.with_tab("dialog",
             "Answer what the page waits on (browser.tabs shows it as `dialog`): alert / confirm / prompt (text), an "
             "HTTP sign-in (username, password — a password in clean sessions only), a file chooser (files: absolute "
             "paths). accept=false cancels.",
             {{"accept", of_type("boolean")},
              {"text", of_type("string")},
              {"username", of_type("string")},
              {"password", of_type("string")},
              {"files", list_of("string")},
              {"mute", of_type("boolean")}},
             {"accept"});
  b.add("history",
        "Browsing history of a signed-in profile (default: the default profile): visits newest first (url, title, "
        "at, visits, typed), matching `query` words, in [from, to) (ms). Used when the user shares the profile with "
        "agents.",
        props({{"profile", of_type("string")},
               {"query", of_type("string")},
               {"from", of_type("integer")},
               {"to", of_type("integer")},
               {"limit", of_type("integer")}}));
  b.add("historyDelete",
        "Delete history of a profile: url / urls, a site (its subdomains too), a [from, to) range (ms) or all; "
        "returns the removed entries.",
        props({{"profile", of_type("string")},
               {"url", of_type("string")},
               {"urls", list_of("string")},
               {"site", of_type("string")},
               {"from", of_type("integer")},
               {"to", of_type("integer")},
               {"all", of_type("boolean")}}));
  b.with_tab("duplicate",
             "A copy of the tab next to it, with its back / forward history and scroll; opens in the background.", {});
  b.with_tab("mute",
             "Mute (true) or unmute (false) the tab's sound (kept across loads and sleep), or its camera / "
             "microphone while the page uses them.",
             {{"audio", of_type("boolean")}, {"camera", of_type("boolean")}, {"microphone", of_type("boolean")}});
}

}  // namespace

Json agent_tool_entry(std::string_view name, std::string_view description, Json properties,
                      const std::vector<std::string>& required) {
  Json names = Json::array();
  for (const auto& r : required) names.push_back(r);
  return Json{
      {"action", name},
      {"description", description},
      {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}}}};
}

Json element_target_properties(const Json& tab_schema, Json extra) {
  Json out = {{"tab", tab_schema},
              {"ref", {{"type", "string"}, {"description", "Element ref from `snapshot` (e.g. e12)"}}},
              {"selector", {{"type", "string"}, {"description", "CSS selector"}}},
              {"text", {{"type", "string"}, {"description", "Visible label of a clickable element"}}}};
  if (extra.is_object()) {
    for (auto& [key, value] : extra.items()) out[key] = std::move(value);
  }
  return out;
}

Json agent_tool_catalogue() {
  Builder b;
  tab_and_navigation_tools(b);
  finding_tools(b);
  pointer_and_form_tools(b);
  gesture_tools(b);
  reading_tools(b);
  diagnostics_tools(b);
  document_tools(b);
  download_and_profile_tools(b);
  link_and_life_tools(b);
  return b.take();
}

}  // namespace q7::browser
