// The dispatcher's decisions from an action record alone: its classes, its step text, its input mode, and
// the element refs and targets it names (see actions.h).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "browser/agent/action_columns.h"
#include "browser/agent/action_table.h"
#include "browser/agent/actions.h"
#include "browser/data/records.h"
#include "browser/engine/browser_area.h"
#include "util/quote.h"

namespace q7::browser {

namespace {

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

bool wait_is_popup_safe(const Action& a) {
  return !a.has("url") && !a.has("request") && !a.has("popup") && !a.has("download") && a.flag("networkIdle") != true &&
         !a.has("networkIdle");
}

std::string curly(std::string_view text) { return "“" + std::string(text) + "”"; }

// How a step names an element: a role and its visible name rather than a selector, where the agent gave them.
std::string element_label(const Action& a) {
  if (auto text = a.text("text")) return curly(*text);
  if (auto ref = a.text("ref")) return *ref;
  return a.text("selector").value_or("");
}

std::string step_target(const Action& a) {
  auto role = a.text("role"), name = a.text("name");
  bool plain = !a.has("ref") && !a.has("text");
  if (role && !name && plain && !a.has("selector")) return "the " + *role;
  if (role && name && plain) return curly(*name) + " (" + *role + ")";
  return element_label(a);
}

// Numbers in step texts: whole numbers without a fraction, others in their shortest form.
std::string step_number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

// A member of `at`: integers as they are, fractions rounded; anything else counts 0.
std::string point_member(const Json& at, const char* key) {
  if (!at.contains(key)) return "0";
  const auto& v = at[key];
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return step_number(std::round(v.get<double>()));
  return "0";
}

std::string counted(size_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

size_t char_count(std::string_view text) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

// White space runs made one blank, trimmed, cut to `limit` characters and "…".
std::string clip_step_text(std::string_view text, size_t limit) {
  std::string out;
  bool blank = false;
  for (unsigned char c : text) {
    if (std::isspace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  if (char_count(out) <= limit) return out;
  size_t at = 0;
  for (size_t chars = 0; at < out.size() && chars < limit; ++chars) {
    do ++at;
    while (at < out.size() && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80);
  }
  return out.substr(0, at) + "…";
}

std::string joined_texts(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    out += (out.empty() ? "" : ", ") + (item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

std::string short_target(const Action& a) { return a.text("ref").value_or(a.text("selector").value_or("")); }

bool reads_op(const std::optional<std::string>& op) { return !op || *op == "get" || *op == "list"; }

}  // namespace

// ---- Classes ----

// The find action is the one whose acting rule is the find bar's.
bool is_find_bar(const Action& a) {
  return action_row_at(a.index).acts.by_arguments == action_columns::steps_like_find_bar &&
         action_columns::steps_like_find_bar(a);
}

bool action_allowed_on_popup(const Action& a) { return action_row_at(a.index).on_popup(a); }
bool action_is_acting(const Action& a) { return action_row_at(a.index).acts(a); }
bool action_blocked_by_dialog(const Action& a) { return action_row_at(a.index).blocked_by_dialog(a); }
bool action_wakes_tab(const Action& a) { return action_row_at(a.index).wakes_tab; }

std::optional<std::string> describe_agent_step(const Action& a) {
  const auto& row = action_row_at(a.index);
  if (row.step_text) return std::string(row.step_text);
  if (row.step) return row.step(a);
  return std::nullopt;
}

namespace action_columns {

// ---- Rules ----

bool steps_like_find_bar(const Action& a) {
  auto query = a.text("query");
  return a.has("backwards") || ((!query || query->empty()) && !a.has("role"));
}
bool finds_elements(const Action& a) { return !steps_like_find_bar(a); }
bool waits_on_page(const Action& a) { return wait_is_popup_safe(a); }
bool wait_blocked_by_dialog(const Action& a) { return wait_is_popup_safe(a) && !a.has("dialog"); }
bool viewport_zooms(const Action& a) { return a.has("zoomPercent"); }
bool perf_reloads(const Action& a) { return a.flag("reload") == true; }
bool op_writes(const Action& a) { return !reads_op(a.text("op")); }
bool op_removes(const Action& a) {
  auto op = a.text("op");
  return op && (*op == "remove" || *op == "delete" || *op == "clear");
}
bool clears_kept_log(const Action& a) { return a.flag("clear") == true; }
bool emulate_sets(const Action& a) {
  return std::ranges::any_of(a.fields.items(),
                             [](const auto& item) { return item.key() != "tab" && !item.value().is_null(); });
}
bool saves_source(const Action& a) { return a.text("format") == "html"; }
bool pdf_saves_file(const Action& a) { return a.flag("data") != true; }

// ---- Step texts ----

std::optional<std::string> open_step(const Action& a) { return "Open " + a.text("url").value_or(""); }
std::optional<std::string> navigate_step(const Action& a) { return "Go to " + a.text("url").value_or(""); }
std::optional<std::string> reload_step(const Action& a) { return a.flag("hard") == true ? "Hard reload" : "Reload"; }

std::optional<std::string> find_in_page_step(const Action& a) {
  auto query = a.text("query").value_or("");
  return query.empty() ? "Clear find" : "Find " + curly(query);
}

std::optional<std::string> find_step(const Action& a) {
  if (!steps_like_find_bar(a)) return std::nullopt;
  return find_in_page_step(a);
}

std::optional<std::string> viewport_step(const Action& a) {
  if (!a.value("zoomPercent").is_number()) return std::nullopt;
  return "Zoom to " + step_number(std::round(a.value("zoomPercent").get<double>())) + "%";
}

std::optional<std::string> click_step(const Action& a) {
  bool element = a.has("ref") || a.has("selector") || a.has("text") || a.has("role");
  if (!element && a.has("at")) {
    const auto& at = a.value("at");
    return "Click at (" + point_member(at.is_object() ? at : Json::object(), "x") + ", " +
           point_member(at.is_object() ? at : Json::object(), "y") + ")";
  }
  return "Click " + step_target(a);
}

std::optional<std::string> hover_step(const Action& a) { return "Hover " + step_target(a); }

std::optional<std::string> type_step(const Action& a) {
  return "Type " + std::to_string(char_count(a.text("value").value_or(""))) + " characters into " + short_target(a);
}

std::optional<std::string> press_step(const Action& a) {
  if (auto key = a.text("key")) return "Press " + *key;
  if (a.has("keys")) return "Press " + joined_texts(a.value("keys"));
  return "Press a key";
}

std::optional<std::string> select_option_step(const Action& a) { return "Select " + joined_texts(a.value("values")); }

std::optional<std::string> fill_step(const Action& a) {
  return "Fill " + counted(a.value("fields").is_array() ? a.value("fields").size() : 0, "field");
}

std::optional<std::string> check_step(const Action& a) { return a.flag("checked") == true ? "Check" : "Uncheck"; }

std::optional<std::string> upload_step(const Action& a) {
  return "Give the page " + counted(a.value("files").is_array() ? a.value("files").size() : 0, "file");
}

std::optional<std::string> drop_step(const Action& a) { return "Drop onto " + short_target(a); }

std::optional<std::string> wait_step(const Action& a) {
  std::optional<std::string> what = a.text("text");
  if (!what) what = a.text("selector");
  if (!what && a.has("state")) what = "an element to be " + *a.text("state");
  if (!what && a.has("url")) what = "URL " + *a.text("url");
  if (!what && a.has("networkIdle")) what = "the network to go quiet";
  if (!what && a.has("stable")) what = "the page to settle";
  if (!what && a.has("request")) what = "a request to " + *a.text("request");
  if (!what && a.has("popup")) what = "a pop-up";
  if (!what && a.has("dialog")) what = "a dialog";
  if (!what && a.has("download")) what = "a download";
  return "Wait for " + what.value_or("load");
}

std::optional<std::string> eval_step(const Action& a) {
  return a.text("world") == "isolated" ? "Run JavaScript (isolated)" : "Run JavaScript";
}

std::optional<std::string> handoff_step(const Action& a) {
  return "Asks you: " + clip_step_text(a.text("message").value_or(""), 120);
}

std::optional<std::string> screenshot_step(const Action& a) {
  if (a.flag("fullPage") == true) return "Take a full-page screenshot";
  if (a.has("ref") || a.has("selector")) return "Take a screenshot of " + short_target(a);
  return "Take a screenshot";
}

std::optional<std::string> perf_step(const Action& a) {
  return a.flag("reload") == true ? "Reload and measure performance" : "Measure performance";
}

std::optional<std::string> storage_step(const Action& a) {
  auto op = a.text("op");
  if (reads_op(op)) return "Read the site's storage";
  return "Storage: " + *op + (a.has("key") ? " " + *a.text("key") : "");
}

std::optional<std::string> cookies_step(const Action& a) {
  auto op = a.text("op");
  if (reads_op(op)) return "Read the site's cookies";
  bool http_only = a.flag("httpOnly") == true && (*op == "set" || *op == "delete");
  return "Cookies: " + *op + (http_only ? " HttpOnly" : "") + (a.has("name") ? " " + *a.text("name") : "");
}

std::optional<std::string> storage_state_step(const Action& a) { return "Storage state: " + a.text("op").value_or(""); }

std::optional<std::string> pdf_step(const Action& a) {
  bool paper = a.flag("paginated") == true;
  if (a.flag("data") == true) return paper ? "Read the page as paper pages (PDF)" : "Read the page as PDF";
  return paper ? "Save the page as paper pages (PDF)" : "Save the page as PDF";
}

std::optional<std::string> route_step(const Action& a) {
  return "Route " + a.text("answer").value_or("fulfill/block") + " " + clip_step_text(a.text("url").value_or(""), 80);
}

std::optional<std::string> emulate_step(const Action& a) {
  if (a.flag("reset") == true) return "Stop emulating";
  std::vector<std::string> parts;
  if (auto v = a.text("colorScheme")) parts.push_back(*v + " colour scheme");
  if (auto v = a.text("reducedMotion")) parts.push_back("reduced motion " + *v);
  if (auto v = a.flag("offline")) parts.push_back(*v ? "offline" : "online");
  if (auto v = a.text("media")) parts.push_back(*v + " media");
  if (auto v = a.text("userAgent")) parts.push_back("user agent " + clip_step_text(*v, 60));
  if (a.value("deviceScaleFactor").is_number()) {
    double ratio = a.value("deviceScaleFactor").get<double>();
    parts.push_back(ratio == 0 ? "the screen's pixel ratio" : "pixel ratio " + step_number(ratio));
  }
  if (parts.empty()) return std::nullopt;
  std::string out = "Emulate ";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::optional<std::string> save_page_step(const Action& a) {
  return a.text("format") == "html" ? "Save the page's source" : "Save the page";
}

std::optional<std::string> keep_awake_step(const Action& a) {
  return a.flag("on") == true ? "Keep the tab awake" : "Let the tab sleep again";
}

std::optional<std::string> dialog_step(const Action& a) {
  if (a.flag("accept") == false) return "Answer the page's dialog: Cancel";
  if (a.has("files")) return "Choose " + counted(a.value("files").size(), "file") + " for the page";
  if (!a.has("username")) return "Answer the page's dialog: OK";
  return "Sign in to the page's site";
}

std::optional<std::string> mute_step(const Action& a) {
  std::string out;
  for (auto [key, what] : {std::pair{"audio", "sound"}, {"camera", "camera"}, {"microphone", "microphone"}}) {
    if (auto on = a.flag(key)) out += (out.empty() ? "" : ", ") + std::string(*on ? "Mute the " : "Unmute the ") + what;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace action_columns

// ---- Input modes ----

std::string native_input_refusal() {
  return R"(native input is not available in this version of q7 — pass input: "dom" (or mode: "dom") for in-page simulation)";
}

std::expected<InputMode, std::string> parse_input_mode(const std::optional<std::string>& input, bool native) {
  if (!input || *input == "auto" || *input == "dom") return InputMode::kDom;
  if (*input == "native") {
    if (native) return InputMode::kNative;
    return std::unexpected(native_input_refusal());
  }
  return std::unexpected("input must be auto, native or dom (got " + curly(*input) + ")");
}

std::expected<TypeMode, std::string> parse_type_mode(const std::optional<std::string>& mode, bool native) {
  if (!mode || *mode == "auto" || *mode == "dom") return TypeMode::kDom;
  if (*mode == "keys" || *mode == "insert" || *mode == "paste") {
    if (!native) return std::unexpected(native_input_refusal());
    return *mode == "keys" ? TypeMode::kKeys : *mode == "insert" ? TypeMode::kInsert : TypeMode::kPaste;
  }
  return std::unexpected("mode must be auto, keys, insert, paste or dom (got " + curly(*mode) + ")");
}

// ---- Refs and targets ----

namespace {

// 1 to 9 ASCII digits at `at`, within 32 bits.
std::optional<uint32_t> ref_number(std::string_view text, size_t& at) {
  size_t start = at;
  uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10)
    value = value * 10 + (text[at++] - '0');
  size_t digits = at - start;
  if (digits == 0 || digits > 9 || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<AgentRef> parse_agent_ref(std::string_view text) {
  AgentRef ref;
  size_t at = 0;
  if (at < text.size() && text[at] == 'f') {
    ++at;
    ref.frame = ref_number(text, at);
    if (!ref.frame) return std::nullopt;
  }
  if (at < text.size() && text[at] == 'e') {
    ++at;
    ref.element = ref_number(text, at);
    if (!ref.element) return std::nullopt;
  }
  if (at != text.size() || (!ref.frame && !ref.element)) return std::nullopt;
  return ref;
}

std::optional<Json> parse_element_target(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto present = [&](const char* key) { return value.contains(key) && !value[key].is_null(); };
  if (!present("ref") && !present("selector") && !present("text") && !present("role")) return std::nullopt;
  Json target = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name"}) {
    if (present(key)) target[key] = value[key];
  }
  return target;
}

std::expected<std::optional<uint32_t>, std::string> frame_of_action_args(Json& args) {
  if (!args.is_object()) return std::optional<uint32_t>();
  std::optional<uint32_t> frame;
  bool any_main = false;
  auto look = [&](Json& slot) -> std::expected<void, std::string> {
    if (!slot.is_string()) return {};
    auto text = slot.get<std::string>();
    auto ref = parse_agent_ref(text);
    if (!ref) {
      return std::unexpected(text +
                             " is not a ref (refs look like e12, or f2e3 inside frame f2) — take one from "
                             "browser.snapshot or browser.find");
    }
    if (!ref->frame) {
      any_main = true;
      return {};
    }
    if (frame && *frame != *ref->frame)
      return std::unexpected(std::string("these refs are in different frames — one call acts in one frame"));
    frame = ref->frame;
    if (ref->element) slot = "e" + std::to_string(*ref->element);
    return {};
  };
  for (const char* key : {"ref", "scope", "container"}) {
    if (args.contains(key)) {
      if (auto done = look(args[key]); !done) return std::unexpected(done.error());
    }
  }
  for (const char* key : {"from", "to", "until", "target"}) {
    if (args.contains(key) && args[key].is_object() && args[key].contains("ref")) {
      if (auto done = look(args[key]["ref"]); !done) return std::unexpected(done.error());
    }
  }
  if (frame && any_main)
    return std::unexpected(std::string("these refs are in different frames — one call acts in one frame"));
  return frame;
}

Json prefix_frame_refs_in_value(const Json& value, uint32_t frame) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string out;
    std::string prefix = "f" + std::to_string(frame);
    for (size_t i = 0; i < text.size(); ++i) {
      bool starts = text[i] == 'e' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
                    (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])));
      if (starts) out += prefix;
      out += text[i];
    }
    return out;
  }
  if (value.is_array() || value.is_object()) {
    Json out = value;
    for (auto& item : out) item = prefix_frame_refs_in_value(item, frame);
    return out;
  }
  return value;
}

Json force_dom_input(Json answer) {
  if (answer.is_object()) answer["input"] = "dom";
  return answer;
}

std::string value_as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  std::string text = value.dump();
  while (!text.empty() && text.front() == '"') text.erase(text.begin());
  while (!text.empty() && text.back() == '"') text.pop_back();
  return text;
}

std::expected<std::pair<std::string, Json>, std::string> fill_step_for_field(std::string_view kind, const Json& field) {
  Json args = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name"}) {
    if (field.is_object() && field.contains(key)) args[key] = field[key];
  }
  Json value = field.is_object() && field.contains("value") ? field["value"] : Json();
  if (kind == "text" || kind == "password") {
    args["value"] = value_as_text(value);
    return std::pair{std::string("type"), args};
  }
  if (kind == "value") {
    args["value"] = value_as_text(value);
    args["mode"] = "dom";
    return std::pair{std::string("type"), args};
  }
  if (kind == "radio") {
    args["checked"] = true;
    return std::pair{std::string("check"), args};
  }
  if (kind == "checkbox") {
    bool on = false;
    if (value.is_boolean()) {
      on = value.get<bool>();
    } else if (value.is_number()) {
      on = value.get<double>() != 0;
    } else if (value.is_string()) {
      std::string word = value.get<std::string>();
      std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
      on = in(word, {"1", "x", "on", "yes", "true", "checked"});
    }
    args["checked"] = on;
    return std::pair{std::string("check"), args};
  }
  if (kind == "select" || kind == "list" || kind == "combobox") {
    Json values = Json::array();
    if (value.is_array()) {
      for (const auto& item : value) values.push_back(value_as_text(item));
    } else {
      values.push_back(value_as_text(value));
    }
    args["values"] = values;
    return std::pair{std::string("selectOption"), args};
  }
  if (kind == "file")
    return std::unexpected(std::string("a file field takes files: browser.upload {ref, files: [absolute paths]}"));
  return std::unexpected("cannot fill a field of kind " + std::string(kind));
}

std::string popup_tab_id_or(bool popup, std::string_view parent, uint64_t number, std::string_view fallback) {
  if (popup) return std::string(parent) + ".popup" + std::to_string(number);
  return std::string(fallback);
}

}  // namespace q7::browser
