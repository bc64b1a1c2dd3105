// The one table of browser agent actions (see action_table.h), in catalogue order. The rows name their bodies
// (agent_internal.h) and the rules and step texts that depend on a record's arguments (action_columns.h).
#include "browser/agent/action_table.h"

#include <algorithm>

#include "browser/agent/action_columns.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_tools.h"

namespace q7::browser {

namespace {

// Builds the rows that tie an action's name, arguments, schema, effect rules and body together,
// then answers questions about them. The rows stand in catalogue order and are built once; lookups
// go by name with a linear scan, or by record index through a pointer list made from the same
// rows. The declarations come from the rules acts, changes_beyond_page, irreversible and additive:
// declare_call evaluates them for one record, while declare_action has only the row and takes the
// more cautious answer where a rule depends on arguments. List order and index are independent
// (pdf is 40, yet stands after unroute, 42), so a row can move without its index changing.
std::vector<ActionRow> make_action_rows() {
  using namespace tool_schema;
  using namespace action_columns;
  using namespace agent_run;
  // Fields used by several rows are built once, so their key and kind stay the same in each of
  // them. The kind here is kOptText, which required_field answers false for: a record may leave
  // the tab out.
  const ActionField kTab{"tab", FieldKind::kOptText};
  const ActionField kRef{"ref", FieldKind::kOptText};
  const ActionField kSelector{"selector", FieldKind::kOptText};
  // The key is "text", the text that picks an element. The dialog row has a "text" argument too,
  // but there it answers a prompt, so that row builds its own field instead of using this one.
  const ActionField kTextTarget{"text", FieldKind::kOptText};
  const ActionField kRole{"role", FieldKind::kOptText};
  // Optional wherever it is used. profileAdd needs a name and therefore writes req("name") instead
  // of this constant.
  const ActionField kName{"name", FieldKind::kOptText};
  // The kind is plain optional text; the accepted values are described by s.input in the schemas
  // of the rows that offer it, so the field and its schema are changed in different places.
  const ActionField kInput{"input", FieldKind::kOptText};
  // Without a second argument the field is optional text. The helper does not check the kind it is
  // given: required_field looks at the kind alone, so opt("x", FieldKind::kText) would make a
  // required field despite the helper's name.
  auto opt = [](const char* key, FieldKind kind = FieldKind::kOptText) { return ActionField{key, kind}; };
  // The same helper with required text as its default. A required field of another type needs the
  // kind without Opt, such as kBool or kTextList, and that kind must be in the list of
  // required_field.
  auto req = [](const char* key, FieldKind kind = FieldKind::kText) { return ActionField{key, kind}; };
  // Designated initializers must follow the order in which ActionRow declares its members, so a
  // new column goes at its declared place in each row, not at the end. Each row names one body,
  // either run or on_tab. A column left out takes the default of ActionRow, which is why rows
  // write kNo or false where they differ from it.
  return {
      // ---- Tabs and navigation ----
      {.name = "tabs",
       .index = 0,
       .description = "List open browser tabs (zoom, window, pop-ups, asleep, memoryMb).",
       .acts = kNo,
       .target = ActionTarget::kNone,
       .starts_area = true,
       .run = act_tabs},
      {.name = "memory",
       .index = 1,
       .description =
           "Memory per tab and web app page (MB, CPU %, asleep or why kept awake), browser and web app totals, system "
           "memory pressure and the tab budget.",
       .acts = kNo,
       .run = act_memory},
      {.name = "profiles",
       .index = 2,
       .description = "List browser profiles and session kinds.",
       .acts = kNo,
       .target = ActionTarget::kNone,
       .run = act_profiles},
      {.name = "open",
       .index = 3,
       .fields = {req("url"), opt("session", FieldKind::kOptSession), opt("profile")},
       .description =
           "Open a visible tab in q7's browser (the user sees it). A file address returns `download` {id, name, state} "
           "at once (see `downloads`).",
       .properties =
           [](const ToolSchemas& s) {
             // The session schema comes from s.open_session, while clearData and the site
             // permission rows take s.session. Nothing in this list says that url is required;
             // that follows from req("url"), whose kind is kText, while session and profile have
             // optional kinds.
             return props({{"url", of_type("string")}, {"session", s.open_session}, {"profile", of_type("string")}});
           },
       .additive = kYes,
       .step = open_step,
       .target = ActionTarget::kOpenSession,
       .tool = true,
       .output = open_answer_schema,
       .starts_area = true,
       .names = {{"session", "session"}, {"profile", "profile"}},
       .run = act_open},
      {.name = "close",
       .index = 4,
       .fields = {kTab, {"place", FieldKind::kOptClosing, true}},
       .description = "Close a tab or a pop-up.",
       .form = SchemaForm::kWithTab,
       .on_popup = kYes,
       .wakes_tab = false,
       .step_text = "Close tab",
       .on_tab = act_close},
      {.name = "select",
       .index = 5,
       .fields = {kTab},
       .description = "Bring a tab into view.",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .wakes_tab = false,
       .step_text = "Show tab",
       .on_tab = act_select},
      {.name = "navigate",
       .index = 6,
       .fields = {kTab, req("url")},
       .description =
           "Load a URL (or address-bar text) in a tab and wait for it. A file address returns `download` {id, "
           "name, state}.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The row takes a tab, but the list does not mention it: rows with the kWithTab form
             // leave tab out of their properties, while blocking, which sets no form, spells it
             // out. A new row should follow the one that matches its form.
             return props({{"url", of_type("string")}});
           },
       .additive = kYes,
       .step = navigate_step,
       .on_tab = act_navigate},
      {.name = "back",
       .index = 7,
       .fields = {kTab},
       .description = "History back.",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .step_text = "Back",
       .on_tab = act_back},
      {.name = "forward",
       .index = 8,
       .fields = {kTab},
       .description = "History forward.",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .step_text = "Forward",
       .on_tab = act_forward},
      {.name = "reload",
       .index = 9,
       .fields = {kTab, opt("hard", FieldKind::kOptBool)},
       .description = "Reload the page; hard=true bypasses the cache.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The argument is written twice, as a kOptBool field for the record and as a boolean
             // property for the schema. Nothing here ties the two together, so a new key or a
             // changed type has to be entered in both.
             return props({{"hard", of_type("boolean")}});
           },
       .additive = kYes,
       .step = reload_step,
       .on_tab = act_reload},
      {.name = "stop",
       .index = 10,
       .fields = {kTab},
       .description = "Stop loading the page.",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .step_text = "Stop loading",
       .on_tab = act_stop},
      // ---- Finding ----
      {.name = "find",
       .index = 11,
       .fields = {kTab, opt("query"), opt("backwards", FieldKind::kOptBool), opt("role")},
       .page_options = {{"scope", "string"}, {"limit", "integer"}, {"frames", "boolean"}},
       .description =
           "Elements whose name or text matches query (text or /regex/), of one role, inside scope: refs, roles, "
           "names, whether in view; frames too. backwards: the find bar's next / previous match.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The list joins two sources: query, role and backwards are record fields, while
             // scope, limit and frames are page options. The action has two modes, so its effect
             // is settled per record: steps_like_find_bar decides whether it acts, and
             // finds_elements decides both the pop-up and the dialog column. When it does act, the
             // additive kYes makes declare_call answer {"change", false}.
             return props({{"query", of_type("string")},
                           {"role", of_type("string")},
                           {"scope", of_type("string")},
                           {"limit", of_type("integer")},
                           {"frames", of_type("boolean")},
                           {"backwards", of_type("boolean")}});
           },
       .acts = by_arguments(steps_like_find_bar),
       .additive = kYes,
       .on_popup = by_arguments(finds_elements),
       .blocked_by_dialog = by_arguments(finds_elements),
       .step = find_step,
       .on_tab = act_find},
      {.name = "findInPage",
       .index = 12,
       .fields = {kTab, req("query"), opt("backwards", FieldKind::kOptBool)},
       .description = "Find text in the page like ⌘F (next / previous); an empty query clears the selection.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Here query is required, while find has it as optional. An empty string is still a
             // given value, and the description gives it a meaning of its own, so it must not be
             // treated like a missing query.
             return props({{"query", of_type("string")}, {"backwards", of_type("boolean")}});
           },
       .additive = kYes,
       .step = find_in_page_step,
       .on_tab = act_find_in_page},
      {.name = "viewport",
       .index = 13,
       .fields = {kTab, opt("zoomPercent", FieldKind::kOptF64)},
       .description = "Page zoom of a tab (25–500 %); without zoomPercent reads it.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The kind is kOptF64 and the type number, so a fraction such as 87.5 can be given.
             // One action both reads and sets the zoom, so acts is left to viewport_zooms. The row
             // as a whole is therefore declared {"change", false}, since it can act and is
             // additive, though a single call may still count as a read.
             return props({{"zoomPercent", of_type("number")}});
           },
       .acts = by_arguments(viewport_zooms),
       .additive = kYes,
       .step = viewport_step,
       .on_tab = act_viewport},
      {.name = "snapshot",
       .index = 14,
       .fields = {kTab, opt("maxChars", FieldKind::kOptU32), opt("diff", FieldKind::kOptBool),
                  opt("frames", FieldKind::kOptBool)},
       .page_options = {{"mode", "string"}, {"scope", "string"}, {"viewportOnly", "boolean"}, {"boxes", "boolean"}},
       .description =
           "The page model: roles, names, states and refs (e12; f2e3 inside frame f2); mode full | interactive | "
           "text, scope (a ref), viewportOnly, frames, boxes, diff, maxChars.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The schema is narrower than the page option behind it: mode is passed on as a plain
             // string but offered as three words. Of the seven properties, frames, diff and
             // maxChars are record fields; mode, scope, viewportOnly and boxes are page options. A
             // new one has to be put into the list that matches who reads it.
             return props({{"mode", one_of({"full", "interactive", "text"})},
                           {"scope", of_type("string")},
                           {"viewportOnly", of_type("boolean")},
                           {"frames", of_type("boolean")},
                           {"boxes", of_type("boolean")},
                           {"diff", of_type("boolean")},
                           {"maxChars", of_type("integer")}});
           },
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "Read the page",
       .tool = true,
       .starts_area = true,
       .on_tab = act_snapshot},
      // ---- Pointer and forms ----
      {.name = "click",
       .index = 15,
       .fields = {kTab, kRef, kSelector, kTextTarget, kRole, kName, opt("double", FieldKind::kOptBool), opt("button"),
                  opt("clickCount", FieldKind::kOptU8), opt("modifiers", FieldKind::kOptTextList),
                  opt("force", FieldKind::kOptBool), kInput, opt("at", FieldKind::kOptJson)},
       .page_options = {{"position", "object"}},
       .description =
           "Click an element (shown to the user with the agent cursor) after checking it is visible, enabled and "
           "not covered (force skips the checks). The click is simulated in the page; input: native makes it a "
           "trusted click (user activation, pages that reject synthetic events) on a tab on screen. Neither moves "
           "the user's cursor or raises the window. A new window the click tried to open is blocked — the result "
           "lists it as blockedPopups; open it with browser.open. Downloads it started are listed (downloadWait). "
           "at {x, y} instead of an element: exactly that point of the visible page in CSS px (a canvas, a map, a "
           "chart; screenshot {annotate} gives the viewport and marks in these units), whatever is there gets it, "
           "a cross-origin frame too.",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // With the kElement form the row leaves tab, ref, selector and text out of this list
             // but names role and name itself. The point at needs both x and y once it is given,
             // as the second list of object_of says; half a point would have no meaning. The
             // modifiers are written out by hand because their items are a fixed set of words,
             // while list_of is used in this table for items of a plain type.
             return props({{"role", of_type("string")},
                           {"name", of_type("string")},
                           {"at", object_of({{"x", of_type("number")}, {"y", of_type("number")}}, {"x", "y"})},
                           {"double", of_type("boolean")},
                           {"button", one_of({"left", "right", "middle"})},
                           {"clickCount", of_type("integer")},
                           {"modifiers", {{"type", "array"}, {"items", one_of({"Meta", "Control", "Alt", "Shift"})}}},
                           {"force", of_type("boolean")},
                           {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = click_step,
       .tool = true,
       .on_tab = act_click},
      {.name = "hover",
       .index = 16,
       .fields = {kTab, kRef, kSelector, kTextTarget, kRole, kName, kInput},
       .page_options = {{"durationMs", "integer"}, {"force", "boolean"}},
       .description = "Hover an element (enter events: menus that open on hover); input: native moves the pointer "
                      "there with trusted input (menus that open only on a real pointer-over).",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // durationMs is a page option here, not a record field, so it has no FieldKind and
             // its type stands as the word "integer" in page_options. The other three properties
             // are backed by the shared fields kRole, kName and kInput.
             return props({{"role", of_type("string")},
                           {"name", of_type("string")},
                           {"durationMs", of_type("integer")},
                           {"input", s.input}});
           },
       .additive = kYes,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = hover_step,
       .on_tab = act_hover},
      {.name = "type",
       .index = 17,
       .fields = {kTab, kRef, kSelector, req("value"), opt("clear", FieldKind::kOptBool),
                  opt("submit", FieldKind::kOptJson), opt("mode"), opt("delayMs", FieldKind::kOptU64),
                  opt("force", FieldKind::kOptBool)},
       .page_options = {{"role", "string"}, {"name", "string"}},
       .description =
           "Type into a field or rich editor (replaces its text unless clear=false; editors keep their structure). "
           "mode: auto or dom (simulated in the page) | keys (a trusted key press per character: pickers, "
           "mentions) | insert (text as an input method types it) | paste (clipboard, restored); the trusted modes "
           "need the tab on screen. submit: true (Enter) or a chord (Meta+Enter). Reads back what the field holds "
           "(value, "
           "matched). force skips the covered / disabled check.",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas&) {
             // The submit argument takes two types, true for Enter or a text such as "Meta+Enter",
             // so the schema lists both and the field is kOptJson; kOptBool or kOptText would each
             // hold just one of them. role and name are page options in this row, whereas in click
             // they are record fields, so code that reads them from the record does not carry
             // over.
             return props({{"role", of_type("string")},
                           {"name", of_type("string")},
                           {"value", of_type("string")},
                           {"clear", of_type("boolean")},
                           {"submit", Json{{"type", Json::array({"boolean", "string"})}}},
                           {"mode", one_of({"auto", "keys", "insert", "paste", "dom"})},
                           {"delayMs", of_type("integer")},
                           {"force", of_type("boolean")}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = type_step,
       .on_tab = act_type},
      {.name = "press",
       .index = 18,
       .fields = {kTab, opt("key"), opt("keys", FieldKind::kOptTextList), kRef, kSelector,
                  opt("repeat", FieldKind::kOptU32), kInput},
       .description =
           "Keys on the focused element or a target (focused first): key (Enter, Tab, Escape, ArrowDown, "
           "Meta+Enter, Control+a…) or keys in order; repeat. Simulated in the page; trusted keys with input: "
           "native.",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // A call may use key for one key or keys for a sequence, so both are optional by
             // kind; making either one required would turn away calls that use the other. repeat
             // is kOptU32, so a negative count has no representation in the record.
             return props({{"role", of_type("string")},
                           {"name", of_type("string")},
                           {"key", of_type("string")},
                           {"keys", list_of("string")},
                           {"repeat", of_type("integer")},
                           {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = press_step,
       .on_tab = act_press},
      {.name = "selectOption",
       .index = 19,
       .fields = {kTab, kRef, kSelector, req("values", FieldKind::kTextList), kInput},
       .page_options = {{"force", "boolean"}},
       .description =
           "Choose options by name (or value): a <select>, or an ARIA combobox / listbox (opened, typed into when it "
           "filters as you type, the option clicked like a user's; simulated in the page, or trusted with input: "
           "native, a <select> through its own pop-up menu, or a click on each row of one shown as a list); reads back "
           "what is chosen (matched).",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // The values are a required list even for a single choice, as in ["Red"]. The kind is
             // kTextList, one of the kinds that required_field names, so leaving the list out is
             // different from giving an empty one.
             return props({{"role", of_type("string")},
                           {"name", of_type("string")},
                           {"values", list_of("string")},
                           {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = select_option_step,
       .on_tab = act_select_option},
      {.name = "fill",
       .index = 20,
       .fields = {kTab, req("fields", FieldKind::kJsonList)},
       .description =
           "A form in one call: fields [{ref | role + name | selector, value}] — text fields typed, selects / "
           "comboboxes chosen, checkboxes set (value true / false), radios picked; each read back. Stops at the "
           "first field that fails and names it. Password fields are the user's (browser.handoff).",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The entries are typed as objects and nothing more. Which keys an entry takes (ref,
             // role with name, selector, value) is told to the caller in the description, so a
             // change to the keys that act_fill reads has to be made in that text as well.
             return props({{"fields", list_of("object")}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = fill_step,
       .on_tab = act_fill},
      {.name = "check",
       .index = 21,
       .fields = {kTab, kRef, kSelector, req("checked", FieldKind::kBool), kInput},
       .page_options = {{"force", "boolean"}},
       .description =
           "Check or uncheck a checkbox / radio / switch (styled ones too; a click when it differs, simulated in "
           "the page or trusted with input: native); reads the state back.",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // The checked argument is required because both of its values ask for something:
             // false unchecks the box. As an optional flag, a call that forgot it could not be
             // told from one that wants a default.
             return props({{"checked", of_type("boolean")}, {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = check_step,
       .on_tab = act_check},
      // ---- Gestures and files ----
      {.name = "scroll",
       .index = 22,
       .fields = {kTab, kRef, kSelector, opt("container"), opt("until", FieldKind::kOptJson),
                  opt("dx", FieldKind::kOptF64), opt("dy", FieldKind::kOptF64), kInput},
       .page_options = {{"to", "string"}, {"maxSteps", "integer"}},
       .description =
           "Scroll an element into view; a container (or the page) by dx / dy or to top / bottom / page-down / "
           "page-up; until: scroll a list until an item is there. By dx / dy without a container: a wheel under "
           "the element (its inner scroller, e.g. a long chat list) or the page's middle, simulated in the page or "
           "trusted with input: native (scrolled, before / after, atEnd).",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // dx and dy are kOptF64, so negative and fractional distances fit, and a missing one
             // can be told from 0. The named positions in to and the maxSteps limit are page
             // options, while until is free JSON in the record and is described here just as an
             // object.
             return props({{"container", of_type("string")},
                           {"dx", of_type("number")},
                           {"dy", of_type("number")},
                           {"to", one_of({"top", "bottom", "page-down", "page-up"})},
                           {"until", of_type("object")},
                           {"maxSteps", of_type("integer")},
                           {"input", s.input}});
           },
       .additive = kYes,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "Scroll",
       .on_tab = act_scroll},
      {.name = "drag",
       .index = 23,
       .fields = {kTab, req("from", FieldKind::kJson), opt("to", FieldKind::kOptJson), opt("x", FieldKind::kOptF64),
                  opt("y", FieldKind::kOptF64), opt("steps", FieldKind::kOptUsize), kInput},
       .description =
           "Drag from an element to another element or x / y (CSS px of the page). HTML5 drag and drop simulated "
           "in the page; input: native presses, moves and releases with trusted input (sliders, canvases). Inside "
           "a frame (refs f2e3, cross-origin too) both ends are in that frame.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas& s) {
             // A drag names two elements, so the row uses the kWithTab form and describes each end
             // with s.element instead of relying on the kElement form. from is required; to is
             // optional because x and y can give the end point in its place.
             return props({{"from", s.element},
                           {"to", s.element},
                           {"x", of_type("number")},
                           {"y", of_type("number")},
                           {"steps", of_type("integer")},
                           {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "Drag",
       .on_tab = act_drag},
      {.name = "upload",
       .index = 24,
       .fields = {kTab, kRef, kSelector, kTextTarget, req("files", FieldKind::kTextList), kInput},
       .description =
           "Give files (absolute paths) to the page: the file chooser a trusted click on the element opens is "
           "answered with them (no panel), or a file input gets them directly. Works inside frames (refs f2e3, "
           "cross-origin too).",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas& s) {
             // The names column gives the files argument the kind "local", so catalogue_names
             // returns {"files": "local"} for this row; drop and dialog mark their files the same
             // way. A new argument that takes paths on this machine should get the same entry.
             return props({{"files", list_of("string")}, {"input", s.input}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = upload_step,
       .names = {{"files", "local"}},
       .on_tab = act_upload},
      {.name = "drop",
       .index = 25,
       .fields = {kTab, kRef, kSelector, kTextTarget, opt("files", FieldKind::kOptTextList), opt("data"), opt("html")},
       .description =
           "Drop files (absolute paths), text (data) or html on an element (drop zones), inside frames too (refs "
           "f2e3).",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas&) {
             // Files, text and html are alternatives, so all three are optional by kind. In upload
             // the files are the whole point of the call, which is why the same key is required
             // there and not here.
             return props({{"files", list_of("string")}, {"data", of_type("string")}, {"html", of_type("string")}});
           },
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = drop_step,
       .names = {{"files", "local"}},
       .on_tab = act_drop},
      // ---- Reading the page ----
      {.name = "wait",
       .index = 26,
       .fields = {kTab, kSelector, kTextTarget, opt("gone"), opt("url"), opt("networkIdle", FieldKind::kOptU64),
                  opt("timeoutMs", FieldKind::kOptU64), opt("target", FieldKind::kOptJson), opt("state"),
                  opt("stable", FieldKind::kOptU64), opt("request"), opt("popup", FieldKind::kOptBool),
                  opt("dialog", FieldKind::kOptBool), opt("download", FieldKind::kOptBool),
                  opt("frames", FieldKind::kOptBool)},
       .description =
           "Wait for a selector or text, a selector to go (gone), a target's state, the page to be stable (ms), "
           "the URL, the network to go quiet, a request, a pop-up, a dialog, a download, or the load.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // These are the row's fifteen fields without tab. selector and text are spelled out
             // because the form is kWithTab: a wait may be for something other than an element,
             // and a call with no condition at all is allowed. The pop-up and the dialog column
             // use two different rules, so a record can pass one and fail the other; a new
             // condition has to be considered in both.
             return props({{"selector", of_type("string")},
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
           },
       .acts = kNo,
       .additive = kYes,
       .on_popup = by_arguments(waits_on_page),
       .blocked_by_dialog = by_arguments(wait_blocked_by_dialog),
       .step = wait_step,
       .on_tab = act_wait},
      {.name = "eval",
       .index = 27,
       .fields = {kTab, req("expression"), opt("frame"), opt("world")},
       .description =
           "Evaluate a JavaScript expression in the page (or a frame: frame=f2, or the iframe's ref e10) and "
           "return its JSON value; world=isolated runs it in q7's own world (same DOM, none of the page's script).",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // What an expression does cannot be told from its text, so the row sets irreversible
             // to kYes. Both declare_action and declare_call test that column first and answer
             // {"irreversible", true}, whatever the expression is and whatever the other effect
             // columns hold.
             return props({{"expression", of_type("string")},
                           {"frame", of_type("string")},
                           {"world", one_of({"page", "isolated"})}});
           },
       .irreversible = kYes,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step = eval_step,
       .on_tab = act_eval},
      {.name = "inspect",
       .index = 28,
       .fields = {kTab, kRef, kSelector, kTextTarget, kRole, kName},
       .description =
           "What an element is: tag, attributes, role, name, description, states, box, styles, a unique selector, "
           "and what covers it.",
       .form = SchemaForm::kElement,
       .properties =
           [](const ToolSchemas&) {
             // ref, selector and text are fields of this row too, but as in the other rows with
             // the kElement form they are left out here, while role and name are listed.
             return props({{"role", of_type("string")}, {"name", of_type("string")}});
           },
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .on_tab = act_inspect},
      {.name = "read",
       .index = 29,
       .fields = {kTab},
       .page_options = {{"mode", "string"}, {"scope", "string"}, {"maxChars", "integer"}},
       .description = "Markdown (mode markdown | article) or plain text of the page or a subtree (scope).",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The three arguments are page options, and tab is the single record field. In
             // snapshot, maxChars is a record field of kind kOptU32 instead, so the same key
             // travels by different ways in the two actions, and their mode words differ as well.
             return props({{"mode", one_of({"markdown", "article", "text"})},
                           {"scope", of_type("string")},
                           {"maxChars", of_type("integer")}});
           },
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "Read the page",
       .on_tab = act_read},
      {.name = "state",
       .index = 30,
       .fields = {kTab},
       .description = "The tab at a glance: address, loading, history, zoom, the focused element, a dialog, pop-ups, "
                      "downloads, the agent's hold and the hand-off, capabilities.",
       .form = SchemaForm::kWithTab,
       .acts = kNo,
       .on_tab = act_state},
      {.name = "frames",
       .index = 31,
       .fields = {kTab},
       .description = "The page's frames: refs (f2 for cross-origin frames), addresses, whether they answer.",
       .form = SchemaForm::kWithTab,
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .on_tab = act_frames},
      {.name = "handoff",
       .index = 32,
       .fields = {kTab, req("message"), opt("timeoutMs", FieldKind::kOptU64)},
       .description =
           "Ask the user to do a step in the page (sign in, MFA, a CAPTCHA, a payment): a banner with Done. Waits "
           "until they press Done (done: true), take over or the time is up (done: false); timeoutMs default "
           "120000, at most 900000.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The message is required, since the banner has nothing to ask without it. The times
             // are in milliseconds: the default of 120000 is two minutes and the cap of 900000 is
             // fifteen. acts is kNo because it is the user, not the agent, who does the step in
             // the page.
             return props({{"message", of_type("string")}, {"timeoutMs", of_type("integer")}});
           },
       .acts = kNo,
       .additive = kYes,
       .on_popup = kYes,
       .step = handoff_step,
       .on_tab = act_handoff},
      {.name = "screenshot",
       .index = 33,
       .fields = {kTab, opt("width", FieldKind::kOptF64), kRef, kSelector, opt("region", FieldKind::kOptBox4),
                  opt("fullPage", FieldKind::kOptBool), opt("format"), opt("annotate", FieldKind::kOptBool)},
       .description =
           "PNG / JPEG of the visible page, of one element (ref / selector), of a region of the viewport, or of "
           "the full page (base64). annotate: a box and its ref over each interactive element on screen (marks: "
           "ref, role, name, box; viewport: its CSS size, the units of click {at}).",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // An element is just one of several things to capture, so the form is kWithTab and
             // ref and selector are listed by hand. A region must give all four numbers, as the
             // second list of object_of demands, which fits the kind kOptBox4 in the record.
             return props({{"width", of_type("number")},
                           {"ref", of_type("string")},
                           {"selector", of_type("string")},
                           {"region", object_of({{"x", of_type("number")},
                                                 {"y", of_type("number")},
                                                 {"w", of_type("number")},
                                                 {"h", of_type("number")}},
                                                {"x", "y", "w", "h"})},
                           {"fullPage", of_type("boolean")},
                           {"format", one_of({"png", "jpeg"})},
                           {"annotate", of_type("boolean")}});
           },
       .additive = kYes,
       .step = screenshot_step,
       .tool = true,
       .on_tab = act_screenshot},
      // ---- Diagnostics ----
      {.name = "console",
       .index = 34,
       .fields = {kTab, opt("clear", FieldKind::kOptBool), opt("level"), opt("pattern"),
                  opt("since", FieldKind::kOptU64), opt("limit", FieldKind::kOptUsize),
                  opt("stack", FieldKind::kOptBool)},
       .description = "Console messages and errors of the page (with their source line; stack=true adds stack traces), "
                      "filtered by level / text / since.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Reading and clearing share this action. Since irreversible depends on
             // clears_kept_log, the row as a whole is declared {"irreversible", true}, even though
             // acts is kNo; a single call for which the rule does not hold is not bound by that
             // and can come out as {"read", false}.
             return props({{"clear", of_type("boolean")},
                           {"level", of_type("string")},
                           {"pattern", of_type("string")},
                           {"since", of_type("integer")},
                           {"limit", of_type("integer")},
                           {"stack", of_type("boolean")}});
           },
       .acts = kNo,
       .irreversible = by_arguments(clears_kept_log),
       .wakes_tab = false,
       .step_text = "Read the console",
       .tool = true,
       .on_tab = act_console},
      {.name = "perf",
       .index = 35,
       .fields = {kTab, opt("reload", FieldKind::kOptBool), opt("sampleMs", FieldKind::kOptU64)},
       .description =
           "Performance basics of the page: navigation timing, paints, LCP / CLS / INP, long tasks, resources; "
           "reload=true measures a fresh load, sampleMs watches the main thread.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Measuring leaves the page alone unless perf_reloads holds for the record, so acts
             // is a rule and not a fixed answer. additive is kYes, so even a measuring reload is
             // declared {"change", false}, not with true.
             return props({{"reload", of_type("boolean")}, {"sampleMs", of_type("integer")}});
           },
       .acts = by_arguments(perf_reloads),
       .additive = kYes,
       .blocked_by_dialog = kYes,
       .step = perf_step,
       .on_tab = act_perf},
      {.name = "storage",
       .index = 36,
       .fields = {kTab, opt("area"), opt("key"), opt("prefix"), opt("limit", FieldKind::kOptU32), opt("op"),
                  opt("value")},
       .description =
           "localStorage / sessionStorage of the page's origin (credential-like values redacted) and its IndexedDB "
           "names; op set / remove / clear changes it as the page's script would.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // One op argument covers reading, writing and removing, so two rules sort the calls.
             // If op_removes holds, declare_call answers irreversible before looking further; if
             // just op_writes holds, the answer is "change"; if neither does, the call can be a
             // read. A new op word must be added here and be understood by both rules.
             return props({{"area", one_of({"local", "session", "both"})},
                           {"key", of_type("string")},
                           {"prefix", of_type("string")},
                           {"limit", of_type("integer")},
                           {"op", one_of({"list", "get", "set", "remove", "clear"})},
                           {"value", of_type("string")}});
           },
       .acts = by_arguments(op_writes),
       .irreversible = by_arguments(op_removes),
       .blocked_by_dialog = kYes,
       .step = storage_step,
       .on_tab = act_storage},
      {.name = "cookies",
       .index = 37,
       .fields = {kTab, kName, opt("op"), opt("value"), opt("path"), opt("domain"), opt("maxAge", FieldKind::kOptF64),
                  opt("sameSite"), opt("secure", FieldKind::kOptBool), opt("httpOnly", FieldKind::kOptBool)},
       .description =
           "Cookies of the tab's site: name, domain, path, expiry, flags (HttpOnly and credential-like values are "
           "not shown); op set / delete / clear writes the ones the page's script can; httpOnly=true sets / "
           "deletes an HttpOnly cookie of this site (never another site's).",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The rules op_writes and op_removes are shared with storage, although that row says
             // "remove" where this one says "delete", so a change to either function has to keep
             // both sets of words in mind. sameSite is written by hand with the key enumAnyCase in
             // place of one_of, so that "lax" can be taken like "Lax". The names column gives path
             // the kind "none", since this path belongs to a cookie and not to a file.
             return props({{"name", of_type("string")},
                           {"op", one_of({"list", "set", "delete", "clear"})},
                           {"value", of_type("string")},
                           {"path", of_type("string")},
                           {"domain", of_type("string")},
                           {"maxAge", of_type("number")},
                           {"sameSite", Json{{"type", "string"}, {"enumAnyCase", {"Lax", "Strict", "None"}}}},
                           {"secure", of_type("boolean")},
                           {"httpOnly", of_type("boolean")}});
           },
       .acts = by_arguments(op_writes),
       .irreversible = by_arguments(op_removes),
       .step = cookies_step,
       .names = {{"path", "none"}},
       .on_tab = act_cookies},
      {.name = "storageState",
       .index = 38,
       .fields = {kTab, req("op"), opt("state", FieldKind::kOptJson)},
       .description =
           "Playwright's storage state. op load: state {cookies, origins} into the tab's clean or guest session "
           "(cookies of any site, localStorage of the tab's origin). op save is refused: q7 never exports a site's "
           "sign-in session.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The state as an object, or as the text of one (a file's contents read by the agent).
             return props({{"op", one_of({"load", "save"})}, {"state", Json{{"type", {"object", "string"}}}}});
           },
       .step = storage_state_step,
       .run = act_storage_state},
      {.name = "route",
       .index = 41,
       .fields = {kTab, req("url"), opt("answer"), opt("method"), opt("status", FieldKind::kOptU16),
                  opt("headers", FieldKind::kOptObject), opt("body"), opt("times", FieldKind::kOptU32)},
       .description =
           "Answer (answer: fulfill — status, headers, body) or fail (answer: block) the page's fetch / XHR whose "
           "URL matches url (glob with *, /regex/, or text it contains; method optional; times: only that many) — "
           "clean tabs only, for the tab's pages until unroute. Returns the route's id.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // url is the one required argument besides the optional tab. status is kOptU16, so
             // the record can hold 0 to 65535; headers is kOptObject, a map from name to value and
             // not a list. A count in times is optional, and leaving it out sets no limit by
             // number.
             return props({{"url", of_type("string")},
                           {"answer", one_of({"fulfill", "block"})},
                           {"method", of_type("string")},
                           {"status", of_type("integer")},
                           {"headers", of_type("object")},
                           {"body", of_type("string")},
                           {"times", of_type("integer")}});
           },
       .blocked_by_dialog = kYes,
       .step = route_step,
       .on_tab = act_route},
      {.name = "unroute",
       .index = 42,
       .fields = {kTab, opt("id", FieldKind::kOptU32)},
       .description = "Remove a request route (id), or all of the tab's.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The id is optional because leaving it out has a meaning of its own: all routes of
             // the tab go. A caller that loses the id on the way therefore removes more than it
             // meant to. It is a number here, while the ids of downloads and profiles are text.
             return props({{"id", of_type("integer")}});
           },
       .blocked_by_dialog = kYes,
       .step_text = "Remove request routes",
       .on_tab = act_unroute},
      // ---- Documents ----
      {.name = "pdf",
       .index = 40,
       .fields = {kTab, opt("data", FieldKind::kOptBool), opt("paginated", FieldKind::kOptBool), opt("paper"),
                  opt("landscape", FieldKind::kOptBool), opt("margin", FieldKind::kOptF64)},
       .description =
           "The whole page as a PDF (one page as tall as the document, text stays text, links kept) saved into the "
           "Downloads folder like the user's Developer › Save as PDF; returns its path. paginated=true: paper "
           "pages instead (paper a4 | letter | legal | a3 | a5, landscape, margin in pt; cut between lines of "
           "text, never through a picture or a table row, at the page's own CSS page breaks; links kept; pages in "
           "the result). data=true: the PDF as base64 instead, nothing saved (CLI --out page.pdf writes it). "
           "emulate {media: print} first for the printed look.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Whether this counts as a change depends on where the PDF goes. acts is kNo, but
             // changes_beyond_page is left to pdf_saves_file: when it holds, declare_call gives
             // {"change", false}, since the row is additive. Without arguments to look at,
             // declare_action gives that same answer for the row.
             return props({{"data", of_type("boolean")},
                           {"paginated", of_type("boolean")},
                           {"paper", one_of({"a4", "letter", "legal", "a3", "a5"})},
                           {"landscape", of_type("boolean")},
                           {"margin", of_type("number")}});
           },
       .acts = kNo,
       .changes_beyond_page = by_arguments(pdf_saves_file),
       .additive = kYes,
       .step = pdf_step,
       .on_tab = act_pdf},
      {.name = "har",
       .index = 39,
       .fields = {kTab, opt("url"), opt("kind"), opt("limit", FieldKind::kOptUsize)},
       .description =
           "The tab's kept network log as HAR 1.2 (fetch / XHR with headers and bodies — first 8 KB, credentials "
           "redacted — other resources timing only); filters url, kind, limit. CLI --out saves it.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The filters narrow a log that is already kept, which is why the row can set
             // wakes_tab to false and acts to kNo. Its index, 39, is lower than that of pdf above
             // it; the two are in catalogue order, not index order.
             return props({{"url", of_type("string")}, {"kind", of_type("string")}, {"limit", of_type("integer")}});
           },
       .acts = kNo,
       .wakes_tab = false,
       .step_text = "Export the network log (HAR)",
       .on_tab = act_har},
      {.name = "accessibility",
       .index = 43,
       .fields = {kTab, kRef, kSelector, opt("maxNodes", FieldKind::kOptU32), opt("all", FieldKind::kOptBool)},
       .description = "Accessibility tree of the page or of one element: roles, names, values, states and refs.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // ref and selector are listed here because the tree of the whole page is a valid
             // request; with no target given, neither field is missing. maxNodes is kOptU32, so a
             // negative number cannot be stored.
             return props({{"ref", of_type("string")},
                           {"selector", of_type("string")},
                           {"maxNodes", of_type("integer")},
                           {"all", of_type("boolean")}});
           },
       .acts = kNo,
       .blocked_by_dialog = kYes,
       .step_text = "Read the accessibility tree",
       .on_tab = act_accessibility},
      {.name = "audit",
       .index = 44,
       .fields = {kTab, kRef, kSelector, opt("rules", FieldKind::kOptTextList), opt("tags", FieldKind::kOptTextList),
                  opt("impact"), opt("limit", FieldKind::kOptU32), opt("incomplete", FieldKind::kOptBool),
                  opt("frames", FieldKind::kOptBool)},
       .description =
           "Accessibility audit of the page (axe-core, loaded into the page only now; frames included): "
           "violations most severe first — rule id, impact, help and its URL, WCAG tags, count, and the failing "
           "elements with refs to act on (f2e5 inside frame f2), a selector, what is wrong and an HTML excerpt. "
           "rules / tags (wcag2a, wcag2aa, wcag21aa, best-practice…) choose the checks, impact the least severe "
           "listed, limit elements per rule (10), a target (ref / selector) audits that part only, "
           "incomplete=true lists the checks that need a person's review.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // rules and tags are lists of free text, because the set of check names belongs to
             // axe-core and is not repeated here, while impact has four fixed levels and is an
             // enum. The levels go from the least to the most severe, and the one given is the
             // lower bound of what is listed.
             return props({{"ref", of_type("string")},
                           {"selector", of_type("string")},
                           {"rules", list_of("string")},
                           {"tags", list_of("string")},
                           {"impact", one_of({"minor", "moderate", "serious", "critical"})},
                           {"limit", of_type("integer")},
                           {"incomplete", of_type("boolean")},
                           {"frames", of_type("boolean")}});
           },
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "Audit accessibility",
       .on_tab = act_audit},
      {.name = "emulate",
       .index = 45,
       .fields = {kTab, opt("colorScheme"), opt("reducedMotion"), opt("offline", FieldKind::kOptBool), opt("media"),
                  opt("userAgent"), opt("deviceScaleFactor", FieldKind::kOptF64), opt("reset", FieldKind::kOptBool),
                  opt("reload", FieldKind::kOptBool)},
       .description =
           "Emulate in a tab: a colour scheme, reduced motion, being offline, print media (media=print: @media "
           "print rules on screen), a user agent (preset id or a whole string; a web page reloads unless "
           "reload=false or it holds unsent text, which is never lost: then `unsent: true` and it applies from "
           "the next load); this build cannot emulate a device pixel ratio (deviceScaleFactor other than 0 is "
           "refused) — reset=true: all off; no arguments: read it.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // userAgent takes either a preset id or a whole string, so an enum would shut out the
             // second; the presets are told in a description inside the property instead. The same
             // rule, emulate_sets, decides acts and blocked_by_dialog, so a call that just reads
             // the settings is neither counted as acting nor held up by an open dialog.
             return props(
                 {{"colorScheme", one_of({"light", "dark", "system"})},
                  {"reducedMotion", one_of({"reduce", "no-preference", "system"})},
                  {"offline", of_type("boolean")},
                  {"media", one_of({"screen", "print"})},
                  {"userAgent",
                   Json{{"type", "string"},
                        {"description",
                         "default | chrome | firefox | edge | iphone-safari | ipad-safari | android-chrome | a whole "
                         "user agent string"}}},
                  {"deviceScaleFactor", of_type("number")},
                  {"reload", of_type("boolean")},
                  {"reset", of_type("boolean")}});
           },
       .acts = by_arguments(emulate_sets),
       .blocked_by_dialog = by_arguments(emulate_sets),
       .step = emulate_step,
       .on_tab = act_emulate},
      {.name = "savePage",
       .index = 46,
       .fields = {kTab, opt("format")},
       .description =
           "Save the page into the Downloads folder: format webarchive (the complete page with its pictures in "
           "one .mhtml file; default) or html (the document's source); returns its path.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Saving leaves the page as it is but writes a file, so acts is kNo while
             // changes_beyond_page is kYes. action_changes needs just one of the two, and the call
             // is declared {"change", false}. With acts alone it would wrongly count as a read.
             // Whether a dialog blocks it depends on the format, through saves_source.
             return props({{"format", one_of({"webarchive", "html"})}});
           },
       .acts = kNo,
       .changes_beyond_page = kYes,
       .additive = kYes,
       .blocked_by_dialog = by_arguments(saves_source),
       .step = save_page_step,
       .on_tab = act_save_page},
      {.name = "source",
       .index = 47,
       .fields = {kTab, opt("maxChars", FieldKind::kOptUsize)},
       .description =
           "The document's source as the server sent it (re-read from the cache; the live DOM when it cannot be), "
           "with its content type; JSON / XML / text documents as they are.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // maxChars is kOptUsize here and kOptU32 in snapshot, while the schema calls both an
             // integer. The width is a matter of the record, so check the kind and not the schema
             // before relying on a range.
             return props({{"maxChars", of_type("integer")}});
           },
       .acts = kNo,
       .blocked_by_dialog = kYes,
       .step_text = "Read the page source",
       .on_tab = act_source},
      {.name = "network",
       .index = 48,
       .fields = {kTab, opt("id", FieldKind::kOptU64), opt("url"), opt("method"), opt("status"), opt("kind"),
                  opt("since", FieldKind::kOptU64), opt("limit", FieldKind::kOptUsize),
                  opt("clear", FieldKind::kOptBool)},
       .description =
           "Network requests of the page (fetch / XHR with headers and bodies, WebSockets with their frames (kind "
           "ws), other resources with timing); id gives one in full.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // status is text in this row because it filters the log, while in route it is the
             // number to answer with. The id is kOptU64 and names a request, so it must not be
             // mixed up with the kOptU32 id of a route. As in console, clears_kept_log makes the
             // whole row count as irreversible.
             return props({{"id", of_type("integer")},
                           {"url", of_type("string")},
                           {"method", of_type("string")},
                           {"status", of_type("string")},
                           {"kind", of_type("string")},
                           {"since", of_type("integer")},
                           {"limit", of_type("integer")},
                           {"clear", of_type("boolean")}});
           },
       .acts = kNo,
       .irreversible = by_arguments(clears_kept_log),
       .wakes_tab = false,
       .step_text = "Read network requests",
       .tool = true,
       .on_tab = act_network},
      // ---- Downloads, profiles, sessions and content blocking ----
      {.name = "downloads",
       .index = 49,
       .description = "Downloads of this run (open tabs): file name, URL, state, saved path.",
       .acts = kNo,
       .target = ActionTarget::kNone,
       .run = act_downloads},
      {.name = "downloadKeep",
       .index = 50,
       .fields = {req("id")},
       .description = "Save a staged download (state confirm) into Downloads.",
       .properties =
           [](const ToolSchemas&) {
             // The row has no tab and no form, so this list holds its complete set of arguments.
             // The id is text, as returned by the other download actions, unlike the numeric ids
             // of route and network.
             return props({{"id", of_type("string")}});
           },
       .additive = kYes,
       .target = ActionTarget::kNone,
       .run = act_download_keep},
      {.name = "downloadCancel",
       .index = 51,
       .fields = {req("id")},
       .description = "Stop a running download or discard a staged one.",
       .properties =
           [](const ToolSchemas&) {
             // This row does not set additive to kYes as downloadKeep and downloadResume do,
             // because discarding a staged file takes something away.
             return props({{"id", of_type("string")}});
           },
       .target = ActionTarget::kNone,
       .run = act_download_cancel},
      {.name = "downloadResume",
       .index = 52,
       .fields = {req("id")},
       .description = "Go on with a failed download (resumable: true) from where it stopped.",
       .properties =
           [](const ToolSchemas&) {
             // Resuming adds to what is already there, so the row is additive; the same id stays
             // valid for downloadWait.
             return props({{"id", of_type("string")}});
           },
       .additive = kYes,
       .target = ActionTarget::kNone,
       .run = act_download_resume},
      {.name = "downloadsClear",
       .index = 53,
       .description = "Clear finished rows of the Downloads list (files stay).",
       .irreversible = kYes,
       .target = ActionTarget::kNone,
       .run = act_downloads_clear},
      {.name = "downloadWait",
       .index = 54,
       .fields = {req("id"), opt("timeoutMs", FieldKind::kOptU64)},
       .description =
           "Wait until a download is no longer running; returns its row (state done / failed / confirm…, path).",
       .properties =
           [](const ToolSchemas&) {
             // Waiting changes nothing, so acts is kNo and the row can be declared a read, unlike
             // the other actions that take a download id. The timeout is optional and in
             // milliseconds.
             return props({{"id", of_type("string")}, {"timeoutMs", of_type("integer")}});
           },
       .acts = kNo,
       .additive = kYes,
       .run = act_download_wait},
      {.name = "clearData",
       .index = 55,
       .fields = {req("session", FieldKind::kSession)},
       .description = "Clear a session's cookies, storage, cache and site permissions.",
       .properties =
           [](const ToolSchemas& s) {
             // The session is required and has no default, so a call that would wipe data must say
             // whose. Its schema is shared through s.session with the two site permission rows,
             // and the target is kSessionField because it is this argument, not a tab, that says
             // what the action works on.
             return props({{"session", s.session}});
           },
       .irreversible = kYes,
       .target = ActionTarget::kSessionField,
       .names = {{"session", "session"}},
       .run = act_clear_data},
      {.name = "profileAdd",
       .index = 56,
       .fields = {req("name"), opt("color")},
       .description = "Add a browser profile.",
       .properties =
           [](const ToolSchemas&) {
             // The name is built with req and not with the shared kName, which is optional. The
             // colour may be left out.
             return props({{"name", of_type("string")}, {"color", of_type("string")}});
           },
       .additive = kYes,
       .target = ActionTarget::kNone,
       .run = act_profile_add},
      {.name = "profileUpdate",
       .index = 57,
       .fields = {req("id"), kName, opt("color"), opt("default", FieldKind::kOptBool)},
       .description = "Rename / recolor a profile or make it the default.",
       .properties =
           [](const ToolSchemas&) {
             // Just id is required, so a call can change the colour or the default without
             // repeating the name. The key id says little by itself, so the names column adds that
             // it is a profile: catalogue_names returns {"id": "profile"}.
             return props({{"id", of_type("string")},
                           {"name", of_type("string")},
                           {"color", of_type("string")},
                           {"default", of_type("boolean")}});
           },
       .target = ActionTarget::kNone,
       .names = {{"id", "profile"}},
       .run = act_profile_update},
      {.name = "profileRemove",
       .index = 58,
       .fields = {req("id")},
       .description = "Delete a profile (its tabs close, its data goes).",
       .properties =
           [](const ToolSchemas&) {
             // The id has to be given, with no fallback to a default profile as history has.
             // irreversible is kYes, so neither a call nor the row can be declared as anything
             // milder.
             return props({{"id", of_type("string")}});
           },
       .irreversible = kYes,
       .target = ActionTarget::kNone,
       .names = {{"id", "profile"}},
       .run = act_profile_remove},
      {.name = "sitePermissions",
       .index = 59,
       .fields = {req("session", FieldKind::kSession)},
       .description = "Site permissions remembered for a session.",
       .properties =
           [](const ToolSchemas& s) {
             // This has the same single argument as clearData but sets acts to kNo, so it is the
             // effect columns, not the schema, that tell the reading action from the wiping one.
             return props({{"session", s.session}});
           },
       .acts = kNo,
       .target = ActionTarget::kSessionField,
       .names = {{"session", "session"}},
       .run = act_site_permissions},
      {.name = "sitePermissionsReset",
       .index = 60,
       .fields = {req("session", FieldKind::kSession), opt("origin")},
       .description = "Forget remembered site permissions of a session (all, or one origin's).",
       .properties =
           [](const ToolSchemas& s) {
             // Leaving out origin widens the call to all sites of the session. Both the narrow and
             // the wide call are irreversible, so the declaration does not depend on it.
             return props({{"session", s.session}, {"origin", of_type("string")}});
           },
       .irreversible = kYes,
       .target = ActionTarget::kSessionField,
       .names = {{"session", "session"}},
       .run = act_site_permissions_reset},
      {.name = "blocking",
       .index = 73,
       .fields = {kTab},
       .description =
           "Content blocking (trackers and ads): switches, filter lists, sites it is off for; with tab, whether it "
           "blocks there and how many loads it blocked on the page.",
       .properties =
           [](const ToolSchemas&) {
             // The row sets no form, so tab has to be listed here. It is an optional extra to a
             // question about the whole browser, which is why the target is kNone although a tab
             // can be given.
             return props({{"tab", of_type("string")}});
           },
       .acts = kNo,
       .target = ActionTarget::kNone,
       .run = act_blocking},
      {.name = "blockingSite",
       .index = 74,
       .fields = {opt("site"), kTab, req("on", FieldKind::kBool), opt("reload", FieldKind::kOptBool)},
       .description =
           "Turn content blocking off (on=false) or back on for a site, or the site of a tab; reload=true reloads that "
           "site's open tabs.",
       .properties =
           [](const ToolSchemas&) {
             // The site can be given directly or through a tab, so both are optional. on is
             // required, since false and true ask for opposite things and a missing value could
             // mean either.
             return props({{"site", of_type("string")},
                           {"tab", of_type("string")},
                           {"on", of_type("boolean")},
                           {"reload", of_type("boolean")}});
           },
       .target = ActionTarget::kNone,
       .run = act_blocking_site},
      // ---- Links and the tab's life ----
      {.name = "links",
       .index = 61,
       .fields = {kTab},
       .description = "Links on the page (href, text, ref).",
       .form = SchemaForm::kWithTab,
       .acts = kNo,
       .on_popup = kYes,
       .blocked_by_dialog = kYes,
       .step_text = "List links",
       .on_tab = act_links},
      {.name = "openLink",
       .index = 62,
       .fields = {req("url"), opt("target")},
       .description = "Open a URL the way the user's link setting says (built-in or system browser).",
       .properties =
           [](const ToolSchemas&) {
             // The target argument is about which browser opens the link, so the row has a target
             // column of its own, kLinkTarget, in place of the kOpenSession that open uses.
             // Leaving it out is allowed, and "default" can also be said outright.
             return props({{"url", of_type("string")}, {"target", one_of({"builtin", "system", "default"})}});
           },
       .additive = kYes,
       .target = ActionTarget::kLinkTarget,
       .run = act_open_link},
      {.name = "recentLinks",
       .index = 63,
       .description = "Links recently opened in q7 (terminals, files, PRs, agents).",
       .acts = kNo,
       .target = ActionTarget::kNone,
       .run = act_recent_links},
      {.name = "release",
       .index = 64,
       .fields = {kTab},
       .description = "Hand the tab back to the user.",
       .form = SchemaForm::kWithTab,
       .acts = kNo,
       .on_popup = kYes,
       .wakes_tab = false,
       .run = act_release},
      {.name = "sleep",
       .index = 65,
       .fields = {kTab},
       .description =
           "Put a tab to sleep to free its memory: its process goes, the tab stays (same id, history, scroll). "
           "Refused, with the reason, while it must stay awake (on screen, audio, unsent text…).",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .wakes_tab = false,
       .step_text = "Put the tab to sleep",
       .on_tab = act_sleep},
      {.name = "wake",
       .index = 66,
       .fields = {kTab},
       .description = "Wake an asleep tab where it was and wait for its page (any other action on it wakes it too).",
       .form = SchemaForm::kWithTab,
       .additive = kYes,
       .step_text = "Wake the tab",
       .on_tab = act_wake},
      {.name = "keepAwake",
       .index = 67,
       .fields = {kTab, req("on", FieldKind::kBool)},
       .description =
           "The tab's \"Keep this tab awake\": on, q7 never puts it to sleep; off, it may sleep again when hidden "
           "long or memory runs low.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // The switch is about the tab and not the page: acts is kNo and changes_beyond_page
             // is kYes, so action_changes is true and the call is declared {"change", false}.
             // wakes_tab is false, so setting the switch does not itself wake a tab that is
             // asleep.
             return props({{"on", of_type("boolean")}});
           },
       .acts = kNo,
       .changes_beyond_page = kYes,
       .additive = kYes,
       .wakes_tab = false,
       .step = keep_awake_step,
       .on_tab = act_keep_awake},
      {.name = "dialog",
       .index = 68,
       .fields = {kTab, req("accept", FieldKind::kBool), opt("text"), opt("username"), opt("password"),
                  opt("files", FieldKind::kOptTextList), opt("mute", FieldKind::kOptBool)},
       .description =
           "Answer what the page waits on (browser.tabs shows it as `dialog`): alert / confirm / prompt (text), an "
           "HTTP sign-in (username, password — a password in clean sessions only), a file chooser (files: absolute "
           "paths). accept=false cancels.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // One action answers several kinds of prompt, so just accept is required and the rest
             // depends on what the page asks. accept=false must be said outright: a missing value
             // must not be read as a refusal or as consent. blocked_by_dialog is not set here,
             // since the call is the way out of an open dialog.
             return props({{"accept", of_type("boolean")},
                           {"text", of_type("string")},
                           {"username", of_type("string")},
                           {"password", of_type("string")},
                           {"files", list_of("string")},
                           {"mute", of_type("boolean")}});
           },
       .on_popup = kYes,
       .step = dialog_step,
       .names = {{"files", "local"}},
       .on_tab = act_dialog},
      {.name = "history",
       .index = 69,
       .fields = {opt("profile"), opt("query"), opt("from", FieldKind::kOptU64), opt("to", FieldKind::kOptU64),
                  opt("limit", FieldKind::kOptUsize)},
       .description =
           "Browsing history of a signed-in profile (default: the default profile): visits newest first (url, title, "
           "at, visits, typed), matching `query` words, in [from, to) (ms). Used when the user shares the profile with "
           "agents.",
       .properties =
           [](const ToolSchemas&) {
             // The range includes from and leaves out to: with from 1000 and to 2000, a visit at
             // 1000 belongs to it and one at 2000 does not, so neighbouring ranges share no visit.
             // The profile is optional, and the target column kProfileField says that this
             // argument decides whose data is read.
             return props({{"profile", of_type("string")},
                           {"query", of_type("string")},
                           {"from", of_type("integer")},
                           {"to", of_type("integer")},
                           {"limit", of_type("integer")}});
           },
       .acts = kNo,
       .target = ActionTarget::kProfileField,
       .names = {{"profile", "profile"}},
       .run = act_history},
      {.name = "historyDelete",
       .index = 70,
       .fields = {opt("profile"), opt("url"), opt("urls", FieldKind::kOptTextList), opt("site"),
                  opt("from", FieldKind::kOptU64), opt("to", FieldKind::kOptU64), opt("all", FieldKind::kOptBool)},
       .description =
           "Delete history of a profile: url / urls, a site (its subdomains too), a [from, to) range (ms) or all; "
           "returns the removed entries.",
       .properties =
           [](const ToolSchemas&) {
             // The ways to choose entries are alternatives, so each is optional by kind and the
             // kinds alone do not demand that one is given. Deleting everything needs its own
             // flag, all, instead of following from an empty selection. The range works as in
             // history, so the same from and to cover the same visits.
             return props({{"profile", of_type("string")},
                           {"url", of_type("string")},
                           {"urls", list_of("string")},
                           {"site", of_type("string")},
                           {"from", of_type("integer")},
                           {"to", of_type("integer")},
                           {"all", of_type("boolean")}});
           },
       .irreversible = kYes,
       .target = ActionTarget::kProfileField,
       .names = {{"profile", "profile"}},
       .run = act_history_delete},
      {.name = "duplicate",
       .index = 71,
       .fields = {kTab},
       .description =
           "A copy of the tab next to it, with its back / forward history and scroll; opens in the background.",
       .form = SchemaForm::kWithTab,
       .acts = kNo,
       .changes_beyond_page = kYes,
       .additive = kYes,
       .wakes_tab = false,
       .step_text = "Duplicate the tab",
       .on_tab = act_duplicate},
      {.name = "mute",
       .index = 72,
       .fields = {kTab, opt("audio", FieldKind::kOptBool), opt("camera", FieldKind::kOptBool),
                  opt("microphone", FieldKind::kOptBool)},
       .description = "Mute (true) or unmute (false) the tab's sound (kept across loads and sleep), or its camera / "
                      "microphone while the page uses them.",
       .form = SchemaForm::kWithTab,
       .properties =
           [](const ToolSchemas&) {
             // Each flag has three states in the record: true mutes, false unmutes, and missing is
             // neither. A default of false would turn a call that names just the camera into one
             // that also unmutes the sound.
             return props(
                 {{"audio", of_type("boolean")}, {"camera", of_type("boolean")}, {"microphone", of_type("boolean")}});
           },
       .additive = kYes,
       .wakes_tab = false,
       .step = mute_step,
       .on_tab = act_mute},
  };
}

// The rows by their record index.
std::vector<const ActionRow*> rows_by_index(const std::vector<ActionRow>& rows) {
  // Filled with null first, because the rows do not come in index order. The indices must run from
  // 0 to the number of rows minus one, each used once; an index used twice would overwrite one row
  // here and leave a null entry at the number nobody took.
  std::vector<const ActionRow*> out(rows.size(), nullptr);
  // The loop takes a reference, so the stored address is that of the element in the vector; with a
  // copy it would point to a local that is gone after the step. at() checks the range: in a table
  // of 75 rows, an index of 75 throws std::out_of_range instead of writing past the end.
  for (const auto& row : rows) out.at(row.index) = &row;
  return out;
}

}  // namespace

// Returns the rows in catalogue order. The reference, and pointers into the rows, stay valid for
// the rest of the run, because the vector is const and static; the index list and the results of
// find_action_row rely on that.
const std::vector<ActionRow>& action_rows() {
  // Built on the first call and then kept. The language makes this initialization happen once even
  // when several threads arrive together, so no lock is needed.
  static const std::vector<ActionRow> rows = make_action_rows();
  return rows;
}

// Finds the row of a record in constant time. The index is the row's index column and not its
// position in action_rows(): 39 gives har, although another row stands at that position.
const ActionRow& action_row_at(size_t index) {
  // Calling action_rows() here makes sure the rows exist before pointers to them are taken,
  // whichever of the two functions is used first. The list is also built once and shares the rows
  // instead of copying them.
  static const std::vector<const ActionRow*> by_index = rows_by_index(action_rows());
  // An index beyond the table throws std::out_of_range. Within the table the entry is expected to
  // be non-null, which holds as long as the index column has no gaps.
  return *by_index.at(index);
}

// Looks up an action by its public name. The match is exact and minds case, so "findinpage" does
// not find "findInPage". The result belongs to the table and must not be freed; unlike
// action_row_at, an unknown name is an ordinary outcome here and gives null, so callers have to
// check.
const ActionRow* find_action_row(std::string_view name) {
  const auto& rows = action_rows();
  // The projection compares the name column of each row with the given name, so no temporary row
  // is needed. If two rows had the same name, the first in catalogue order would win and the
  // second could not be reached by name.
  auto row = std::ranges::find(rows, name, &ActionRow::name);
  // The end iterator must be tested before it is dereferenced. &* turns the iterator into a plain
  // pointer to the row inside the static vector, so it outlives this function.
  return row == rows.end() ? nullptr : &*row;
}

// Turns the names column into a JSON object from argument key to the kind of thing it names. For
// open this gives {"session": "session", "profile": "profile"}.
Json catalogue_names(const ActionRow& row) {
  // Starting from an explicit object means that a row without names yields an empty object and not
  // null, so a reader can treat both cases alike.
  Json out = Json::object();
  // Assigning by key means that a key listed twice in one row keeps the kind of its last entry.
  for (const auto& named : row.names) out[named.key] = named.kind;
  return out;
}

// Tells whether a record must carry the field, by its kind alone. For navigate, url has kind kText
// and is required, while tab has kind kOptText and is not. The third member of ActionField, which
// close sets for place, plays no part in the answer.
bool required_field(const ActionField& field) {
  switch (field.kind) {
    case FieldKind::kText:
    case FieldKind::kBool:
    case FieldKind::kTextList:
    case FieldKind::kJsonList:
    case FieldKind::kJson:
    case FieldKind::kSession:
      return true;
    // The optional kinds end here together. So would a new required kind that was not added above,
    // and because of the default label the compiler would not point it out; extend the list
    // whenever FieldKind gains one.
    default:
      return false;
  }
}

// Tells whether this very call changes something, with its arguments taken into account. The
// record's index must be one of the table's, since action_row_at throws for others.
bool action_changes(const Action& action) {
  const auto& row = action_row_at(action.index);
  // Any one of the three is enough. They are separate because an action can leave the page alone
  // and still have an effect: duplicate has acts set to kNo but changes_beyond_page set to kYes.
  // Evaluation stops at the first rule that holds, so a later rule is not asked then.
  return row.acts(action) || row.changes_beyond_page(action) || row.irreversible(action);
}

// Sorts one call into irreversible, read or change. The second value is true when the call may do
// more than add: it is true for irreversible calls, false for reads, and for changes the opposite
// of additive. Use this once the arguments are known, and declare_action before that.
CallDeclaration declare_call(const Action& action) {
  const auto& row = action_row_at(action.index);
  // This has to come first: action_changes is also true for an irreversible call, so a later test
  // would let it pass as an ordinary change, and with additive set it would even get false as its
  // second value.
  if (row.irreversible(action)) return {"irreversible", true};
  // From here on irreversible is known to be false, so this comes down to acts and
  // changes_beyond_page. A console call that clears nothing ends here as {"read", false}.
  if (!action_changes(action)) return {"read", false};
  // additive matters just for calls that change something, so it is asked last. For reload it is
  // kYes, which gives {"change", false}.
  return {"change", !row.additive(action)};
}

namespace {

// True if some arguments could make the rule hold. A rule with a function counts as possible
// without being run, because there is no record to run it on.
bool rule_may_hold(const ActionRule& rule) { return rule.always || rule.by_arguments != nullptr; }
// The counterpart of rule_may_hold, and not its negation: for a rule with a function both are
// true, since the arguments can turn it either way. Just a rule that is fixed to always gives
// false here.
bool rule_may_fail(const ActionRule& rule) { return !rule.always || rule.by_arguments != nullptr; }

}  // namespace

// Declares the action as a whole, before any arguments are known, with the same three answers as
// declare_call. Where a rule depends on arguments it assumes the heavier outcome, so that a call
// does not turn out worse than its action was declared. For storage this gives {"irreversible",
// true}, although a call with op "get" may be a read.
CallDeclaration declare_action(const ActionRow& row) {
  // As in declare_call this is tested first, but a rule by arguments is already enough here, which
  // is why console and network are declared irreversible for their clear argument.
  if (rule_may_hold(row.irreversible)) return {"irreversible", true};
  // The row counts as a read when no arguments could make it change something. viewport fails this
  // test because its acts rule has a function, although some of its calls just read.
  if (action_reads_only(row)) return {"read", false};
  // The second value is false just when additive holds for all arguments. A rule that could fail
  // for some record counts as failing, in keeping with the cautious reading above.
  return {"change", rule_may_fail(row.additive)};
}

// Tells whether the declaration can differ from call to call, so that declare_call may give
// another answer than declare_action. It looks for the presence of a function and does not ask
// whether that function would ever change the outcome.
bool action_effect_by_arguments(const ActionRow& row) {
  // additive is included although it does not decide between read and change, because it sets the
  // second value of the declaration. The columns on_popup and blocked_by_dialog may depend on
  // arguments too, but they are left out since they say nothing about effect: wait has functions
  // in both and does not count here for that.
  return row.acts.by_arguments != nullptr || row.changes_beyond_page.by_arguments != nullptr ||
         row.irreversible.by_arguments != nullptr || row.additive.by_arguments != nullptr;
}

// True if the action is a read whatever its arguments are. A row with any effect rule by arguments
// is turned down, additive among them, so this is stricter than asking whether one given call
// reads; for a single record use action_changes.
bool action_reads_only(const ActionRow& row) {
  // The first test has ruled out functions, so looking at the always flags is now enough to know
  // each rule's answer. All three must be off: savePage has acts off but changes_beyond_page on,
  // and so is not read-only.
  return !action_effect_by_arguments(row) && !row.acts.always && !row.changes_beyond_page.always &&
         !row.irreversible.always;
}

}  // namespace q7::browser
