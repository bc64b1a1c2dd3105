#include "browser/agent/agent_native.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "browser/address/address.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/upload_files.h"
#include "util/text.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
using Step = NativeInputStep;

double number_or(const Json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

std::expected<int, std::string> native_button(const Json& args) {
  const auto& value = args.value("button", Json());
  auto button = parse_mouse_button(value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
  if (!button) return std::unexpected(button.error());
  switch (*button) {
    case MouseButton::kMiddle:
      return 2;
    case MouseButton::kRight:
      return 3;
    case MouseButton::kLeft:
      break;
  }
  return 1;
}

uint32_t native_modifiers(const Json& list) {
  uint32_t mods = 0;
  if (!list.is_array()) return mods;
  for (const auto& word : list) {
    if (word == "Control") mods |= Step::kControl;
    if (word == "Meta") mods |= Step::kMeta;
    if (word == "Shift") mods |= Step::kShift;
    if (word == "Alt") mods |= Step::kAlt;
  }
  return mods;
}

Step pointer_step(Step::Kind kind, double x, double y, int button = 1, int count = 1, uint32_t mods = 0) {
  Step s;
  s.kind = kind;
  s.x = x;
  s.y = y;
  s.button = button;
  s.count = count;
  s.modifiers = mods;
  return s;
}

// The focus and the clipboard that key steps borrowed go back whatever happens after them; typing that reached
// its field leaves the focus there.
class Lending {
 public:
  explicit Lending(const NativeRoute& route) : route_(route) {}
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;
  ~Lending() { (void)route_.send({Step{.kind = keep_focus_ ? Step::Kind::kKeepFocus : Step::Kind::kRestore}}); }
  void keep_focus() { keep_focus_ = true; }

 private:
  const NativeRoute& route_;
  bool keep_focus_ = false;
};

// Asks the page until `done` holds for its answer or `limit` has passed; the engine hands the page its queued
// input one event at a time, so what was sent may not all have arrived yet. Answers the last answer.
std::expected<Json, std::string> look_until(const NativeRoute& route, const NativePageOp& where, std::string_view op,
                                            const Json& args, const std::function<bool(const Json&)>& done,
                                            std::chrono::milliseconds limit = 3000ms) {
  constexpr auto kStep = 50ms;
  for (auto waited = 0ms;; waited += kStep) {
    auto answer = where(op, args, 10s);
    if (!answer || done(*answer) || waited >= limit) return answer;
    route.pause(kStep);
  }
}

std::expected<Json, std::string> look_until(const NativeRoute& route, std::string_view op, const Json& args,
                                            const std::function<bool(const Json&)>& done,
                                            std::chrono::milliseconds limit = 3000ms) {
  return look_until(route, route.page_op, op, args, done, limit);
}

int pressed_count(const Json& answer, const char* key) {
  const auto& pressed = answer.value("pressed", Json::object());
  return pressed.is_object() && pressed.value(key, Json()).is_number() ? pressed[key].get<int>() : 0;
}

// UTF-16 code units, as the page counts a text's length.
size_t utf16_length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

// Whether a chord puts text in a field (a character without Control or Meta, Space, or the paste chord).
bool native_types_text(std::string_view chord) {
  auto step = native_chord(chord);
  if (!step) return false;
  bool command = step->modifiers & Step::kMeta, control = step->modifiers & Step::kControl;
  if (command && !control && step->modifiers == Step::kMeta) return step->key == "v" || step->key == "V";
  if (command || control) return false;
  if (ascii_lower(step->key) == "space") return true;
  size_t chars = 0;
  for (unsigned char c : step->key) chars += (c & 0xC0) != 0x80;
  return chars == 1;
}

// Waits until the page has seen the key just sent (`key`: its DOM key value, empty for any) and answers what
// it made of it; a key the page never saw answers four false once the wait is over.
FieldInputState key_landed(const NativeRoute& route, const NativePageOp& where, const std::string& key,
                           std::chrono::milliseconds limit = 1500ms) {
  Json ask = Json::object();
  if (!key.empty()) ask["key"] = key;
  auto answer = look_until(
      route, where, "keyState", ask, [](const Json& a) { return read_field_input_state(a).seen; }, limit);
  return answer ? read_field_input_state(*answer) : FieldInputState{};
}

FieldInputState key_landed(const NativeRoute& route, const std::string& key, std::chrono::milliseconds limit = 1500ms) {
  return key_landed(route, route.page_op, key, limit);
}

// What names the element of an action (its other arguments left out).
Json element_of(const Json& args) {
  Json element = Json::object();
  for (const char* key : {"ref", "selector", "text", "role", "name", "force"}) {
    if (args.contains(key)) element[key] = args[key];
  }
  return element;
}

bool names_element(const Json& args) {
  return args.contains("ref") || args.contains("selector") || args.contains("text") || args.contains("role");
}

// A key the page saw that nothing edited yet: the page may have answered between the engine's keydown and the
// text it puts in, so it is asked again (the same key) a few times before the editing command would add it.
FieldInputState settled_key(const NativeRoute& route, FieldInputState state) {
  for (int look = 0; look < 3 && state.seen && !state.taken && !state.edited; ++look) {
    route.pause(50ms);
    auto again = route.page_op("keyState", Json{{"again", true}}, 10s);
    if (!again) break;
    state = read_field_input_state(*again);
  }
  return state;
}

// The start op of keys whose target is an iframe (or whose focus is in one): the route follows into the frame
// of another site, nested ones too, and asks again there for its focused element. `args` loses its element.
std::expected<Json, std::string> start_keys(const NativeRoute& route, std::string_view op, Json& args,
                                            std::chrono::seconds limit) {
  auto start = route.page_op(op, args, limit);
  auto in_frame = [&] { return start && start->is_object() && start->value("inFrame", Json()).is_string(); };
  for (int hops = 0; in_frame() && route.enter; ++hops) {
    if (hops == 4) return std::unexpected(std::string("the focus is in frames nested too deep"));
    if (auto entered = route.enter((*start)["inFrame"].get<std::string>()); !entered) {
      return std::unexpected(entered.error());
    }
    for (const char* key : {"ref", "selector", "text", "role", "name"}) args.erase(key);
    start = route.page_op(op, args, limit);
  }
  if (in_frame()) {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }
  return start;
}

// A frame of another site takes the focus from the user only: the element an action named there did not take
// it from the page model (`start`, the answer of its start op).
bool needs_focus_click(const NativeRoute& route, const Json& start, const Json& args) {
  return route.to_view && start.value("focused", Json(true)) == false && names_element(args);
}

// A trusted click on the element gives its frame the focus, then the start op runs again. The view lends its
// focus first, so that the focus the click takes inside the window goes back with the keys' (the caller holds
// the Lending).
std::expected<Json, std::string> click_into_frame(const NativeRoute& route, std::string_view op, const Json& args,
                                                  std::chrono::seconds limit) {
  if (auto lent = route.send({Step{.kind = Step::Kind::kLend}}); !lent) return std::unexpected(lent.error());
  if (auto clicked = native_click(route, element_of(args)); !clicked) return std::unexpected(clicked.error());
  return route.page_op(op, args, limit);
}

// The keyboard step of typing: one key per character, each seen by the page before the next goes out. A key
// the page saw and left alone that the engine did not turn into text (a character no key of the keyboard
// map types) goes in with the editing command, so that every character edits once. A line break in a rich
// editor is Shift+Enter announced to the page, whose own new paragraph is held back for the break.
std::expected<void, std::string> type_by_keys(const NativeRoute& route, std::string_view text, bool rich) {
  for (size_t at = 0; at < text.size();) {
    size_t len = 1;
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    std::string ch(text.substr(at, len));
    at += len;
    if (ch == "\r") continue;
    if (ch == "\n" && rich) {
      (void)route.page_op("expectLineBreak", Json::object(), 10s);
      if (auto sent = route.send({Step{.kind = Step::Kind::kKey, .modifiers = Step::kShift, .key = "Enter"}}); !sent) {
        return std::unexpected(sent.error());
      }
      auto state = settled_key(route, key_landed(route, "Enter"));
      if (state.seen && !state.taken && !state.edited) {
        if (auto sent = route.send({Step{.kind = Step::Kind::kInsert, .text = "\n"}}); !sent)
          return std::unexpected(sent.error());
      }
      continue;
    }
    if (auto sent = route.send({Step{.kind = Step::Kind::kText, .text = ch}}); !sent)
      return std::unexpected(sent.error());
    bool control = ch == "\n" || ch == "\t";
    // A character beyond the keyboard's plane has no key value the engine agrees on: any fresh key counts.
    auto state = key_landed(route, ch == "\n" ? "Enter" : ch == "\t" ? "Tab" : len == 4 ? "" : ch);
    if (!control) state = settled_key(route, state);
    if (state.seen && !state.taken && !state.edited && !control) {
      if (auto sent = route.send({Step{.kind = Step::Kind::kInsert, .text = ch}}); !sent)
        return std::unexpected(sent.error());
    }
  }
  return {};
}

int paste_count(const std::expected<Json, std::string>& answer) {
  return answer && answer->is_object() && (*answer).value("n", Json()).is_number() ? (*answer)["n"].get<int>() : 0;
}

std::expected<std::pair<double, double>, std::string> in_view(const NativeRoute& route, double x, double y) {
  if (!route.to_view) return std::pair{x, y};
  return route.to_view(x, y);
}

// A select shown as a list: a trusted click on each wanted row, as a user picks them. The first is a plain click,
// which leaves it the only one chosen; the others of a `multiple` select are clicked with Control held, which
// adds them. A single-choice list takes the first wanted value only.
std::expected<Json, std::string> native_list_select(const NativeRoute& route, const Json& element, const Json& find,
                                                    size_t wanted) {
  std::string list = find.value("list", Json()).is_string() ? find["list"].get<std::string>() : "the select";
  bool multiple = find.value("multiple", Json(false)) == true;
  std::vector<Json> rows;
  for (const auto& option : find["found"]) {
    bool again =
        std::ranges::any_of(rows, [&](const Json& r) { return r.value("row", Json()) == option.value("row", Json()); });
    if (!again) rows.push_back(option);
    if (!multiple) break;
  }
  Json chosen = Json::array();
  for (const auto& option : rows) {
    std::string name = option.value("name", Json()).is_string() ? option["name"].get<std::string>() : "?";
    if (option.value("disabled", Json(false)) == true)
      return std::unexpected("option “" + name + "” of " + list + " is disabled");
    if (!option.value("row", Json()).is_number_integer() || option["row"].get<int>() < 0) {
      return std::unexpected("option “" + name + "” of " + list + " is not one of its rows");
    }
    chosen.push_back(name);
  }
  bool already = !multiple && rows.front().value("selected", Json(false)) == true;
  for (size_t i = 0; i < rows.size() && !already; ++i) {
    Json ask = element;
    ask["row"] = rows[i]["row"];
    auto point = route.page_op("listPoint", ask, 10s);
    if (!point) return point;
    auto at = in_view(route, number_or((*point)["x"], 0), number_or((*point)["y"], 0));
    if (!at) return std::unexpected(at.error());
    uint32_t mods = i == 0 ? 0u : static_cast<uint32_t>(Step::kControl);
    std::vector<Step> steps{pointer_step(Step::Kind::kMove, at->first, at->second, 1, 1, mods),
                            pointer_step(Step::Kind::kDown, at->first, at->second, 1, 1, mods),
                            pointer_step(Step::Kind::kUp, at->first, at->second, 1, 1, mods)};
    if (auto sent = route.send(std::move(steps)); !sent) return std::unexpected(sent.error());
    (void)look_until(route, "pressedState", Json::object(), [](const Json& a) { return pressed_count(a, "up") >= 1; });
  }
  Json check = element;
  check["values"] = chosen;
  auto state = look_until(
      route, "chooseState", check, [](const Json& a) { return a.value("matched", Json(false)) == true; }, 1000ms);
  if (!state) return state;
  Json answer = {{"chosen", chosen}, {"matched", (*state).value("matched", Json(false))}};
  if (state->contains("selected")) answer["selected"] = (*state)["selected"];
  if (answer["matched"] != true) {
    answer["hint"] =
        "the list did not take the clicks on its rows (the page may handle them differently): try "
        "input: \"dom\", or read it back with browser.inspect";
  }
  if (!multiple && wanted >= 2) answer["note"] = "a single-choice list: only the first value was chosen";
  answer["input"] = "native";
  return answer;
}

}  // namespace

std::expected<MouseButton, std::string> parse_mouse_button(const std::optional<std::string>& text) {
  if (!text || *text == "left") return MouseButton::kLeft;
  if (*text == "right") return MouseButton::kRight;
  if (*text == "middle") return MouseButton::kMiddle;
  return std::unexpected("button must be left, right or middle (got “" + *text + "”)");
}

FieldInputState read_field_input_state(const Json& answer) {
  if (!answer.is_object()) return {};
  auto flag = [&](const char* key) { return answer.contains(key) && answer[key] == true; };
  return {.seen = flag("seen"), .taken = flag("taken"), .edited = flag("edited"), .single_line = flag("singleLine")};
}

std::expected<NativeInputStep, std::string> native_chord(std::string_view chord) {
  std::string_view key = chord, mods;
  if (chord == "+") {
    key = "+";
  } else if (chord.size() >= 2 && chord.ends_with("++")) {
    key = "+";
    mods = chord.substr(0, chord.size() - 2);
  } else if (auto at = chord.rfind('+'); at != std::string_view::npos) {
    key = chord.substr(at + 1);
    mods = chord.substr(0, at);
  }
  Step step{.kind = Step::Kind::kKey, .key = std::string(key)};
  while (!mods.empty()) {
    auto at = mods.find('+');
    auto word = ascii_lower(mods.substr(0, at));
    mods = at == std::string_view::npos ? std::string_view() : mods.substr(at + 1);
    if (word.empty()) continue;
    if (word == "control" || word == "ctrl") {
      step.modifiers |= Step::kControl;
    } else if (word == "meta" || word == "cmd" || word == "command" || word == "super") {
      step.modifiers |= Step::kMeta;
    } else if (word == "shift") {
      step.modifiers |= Step::kShift;
    } else if (word == "alt" || word == "option") {
      step.modifiers |= Step::kAlt;
    } else {
      return std::unexpected("unknown modifier “" + word + "” in “" + std::string(chord) + "”");
    }
  }
  if (step.key.empty()) return std::unexpected("no key in “" + std::string(chord) + "”");
  return step;
}

// How long a page has to answer the view's taking the focus before trusted typing reads its selection.
constexpr auto kFocusSettle = std::chrono::milliseconds(100);
// The time between the presses of a double or triple click, as the in-page click spaces them.
constexpr auto kClickGap = std::chrono::milliseconds(100);

std::expected<Json, std::string> native_click(const NativeRoute& route, const Json& args) {
  auto button = native_button(args);
  if (!button) return std::unexpected(button.error());
  Json ask = args;
  ask["button"] = args.value("button", Json("left"));
  auto point = route.page_op("point", ask, 15s);
  if (!point) return point;
  if (point->contains("outLink")) return Json{{"clicked", (*point)["target"]}, {"outLink", (*point)["outLink"]}};
  double x = number_or((*point)["x"], 0), y = number_or((*point)["y"], 0);
  int count = args.value("double", Json(false)) == true
                  ? 2
                  : std::clamp(int(number_or(args.value("clickCount", Json()), 1)), 1, 3);
  uint32_t mods = native_modifiers(args.value("modifiers", Json()));
  auto at = in_view(route, x, y);
  if (!at) return std::unexpected(at.error());
  // The presses of a double or triple click reach the page as a person's do, a moment apart (their event times
  // stay within the double-click time, so the engine still counts them as one double click). The moment counts
  // from the press the page has seen: a busy page would take two presses sent a moment apart at once.
  std::vector<Step> steps{pointer_step(Step::Kind::kMove, at->first, at->second, *button, 1, mods)};
  for (int i = 1; i <= count; ++i) {
    steps.push_back(pointer_step(Step::Kind::kDown, at->first, at->second, *button, i, mods));
    steps.push_back(pointer_step(Step::Kind::kUp, at->first, at->second, *button, i, mods));
    if (i > 1) {
      (void)look_until(route, "pressedState", Json::object(),
                       [&](const Json& a) { return pressed_count(a, "up") >= i - 1; });
      route.pause(kClickGap);
    }
    if (auto sent = route.send(std::exchange(steps, {})); !sent) return std::unexpected(sent.error());
  }
  (void)look_until(route, "pressedState", Json::object(),
                   [&](const Json& a) { return pressed_count(a, "up") >= count; });
  auto rippled = route.page_op("ripple", Json{{"x", x}, {"y", y}}, 10s);
  if (!rippled) return rippled;
  Json answer = {{"clicked", (*point)["target"]}, {"pressed", (*rippled)["pressed"]}, {"input", "native"}};
  if (point->contains("covered")) answer["covered"] = (*point)["covered"];
  if (pressed_count(*rippled, "down") == 0) {
    answer["hint"] = "the page saw no press: it may have moved or been covered — take a new snapshot";
  }
  return answer;
}

std::expected<Json, std::string> native_check(const NativeRoute& route, const Json& args) {
  auto plan = route.page_op("checkPlan", args, 10s);
  if (!plan) return plan;
  bool want = args.value("checked", Json(false)) == true;
  Json answer = {{"checked", (*plan)["checked"]}};
  if (plan->value("on", Json(false)) != want) {
    Json click = {{"ref", (*plan)["clickRef"]}};
    if (args.contains("force")) click["force"] = args["force"];
    auto clicked = native_click(route, click);
    if (!clicked) return std::unexpected(clicked.error());
    auto after = look_until(
        route, "checkPlan", args, [&](const Json& a) { return a.value("on", Json(false)) == want; }, 1000ms);
    if (!after) return after;
    if (after->value("on", Json(false)) != want) {
      answer["hint"] =
          "the page did not change the state (it handles the click differently): try browser.click on its visible part";
    }
  }
  answer["input"] = "native";
  return answer;
}

std::expected<Json, std::string> native_type(const NativeRoute& route, const Json& action, TypeMode mode) {
  Json args = action;
  const auto& submit = action.value("submit", Json());
  std::optional<Step> chord;
  bool want_submit = submit == true || (submit.is_string() && !submit.get<std::string>().empty());
  if (want_submit) {
    auto parsed = native_chord(submit == true ? "Enter" : submit.get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    chord = *parsed;
  }
  auto start = start_keys(route, "typeStart", args, 15s);
  if (!start) return start;
  Lending lent(route);
  // The click also makes the field ready again (what it holds selected) after it put the caret in.
  if (needs_focus_click(route, *start, args)) {
    start = click_into_frame(route, "typeStart", args, 15s);
    if (!start) return start;
  }
  std::string text = args.value("value", Json()).is_string() ? args["value"].get<std::string>() : "";
  bool clear = args.value("clear", Json(true)) != false;
  Step step;
  if (text.empty()) {
    // Nothing to put in: what was selected to be replaced goes.
    step = Step{.kind = Step::Kind::kKey, .key = "Delete"};
  } else {
    step = Step{.kind = mode == TypeMode::kKeys     ? Step::Kind::kText
                        : mode == TypeMode::kInsert ? Step::Kind::kInsert
                                                    : Step::Kind::kPaste,
                .text = text};
  }
  bool nothing = text.empty() && !clear;
  std::optional<bool> pasted;
  // Every mode replaces what the field holds unless clear is false. The view takes the focus first and the page
  // has a moment for what it does then (a focus handler that puts the caret at the end); when the selection made
  // for the text is gone, it is made again as a person does.
  auto focus = route.page_op("focusInfo", Json::object(), 10s);
  auto holds_text = [&] { return focus && focus->is_object() && (*focus).value("empty", Json(true)) == false; };
  if (clear && holds_text()) {
    if (auto sent = route.send({Step{.kind = Step::Kind::kLend}}); !sent) return std::unexpected(sent.error());
    route.pause(kFocusSettle);
    focus = route.page_op("focusInfo", Json::object(), 10s);
  }
  if (clear && holds_text() && (*focus).value("selectedAll", Json()) == false) {
    if (auto sent = route.send({Step{.kind = Step::Kind::kKey, .modifiers = Step::kControl, .key = "a"}}); !sent)
      return std::unexpected(sent.error());
    (void)key_landed(route, "a");
  }
  if (!nothing && step.kind == Step::Kind::kText) {
    bool rich = focus && focus->is_object() && (*focus).value("field", Json()) == "editable";
    if (auto typed = type_by_keys(route, text, rich); !typed) return std::unexpected(typed.error());
  } else if (!nothing && step.kind == Step::Kind::kPaste) {
    int before = paste_count(route.page_op("pastes", Json::object(), 10s));
    if (auto sent = route.send({step}); !sent) return std::unexpected(sent.error());
    // The page reads the clipboard when the paste reaches it: until its paste event the field is as it was.
    pasted = paste_count(look_until(route, "pastes", Json::object(), [&](const Json& a) {
               return a.value("n", Json()).is_number() && a["n"].get<int>() > before;
             })) > before;
  } else if (!nothing) {
    if (auto sent = route.send({step}); !sent) return std::unexpected(sent.error());
  }
  Json look = {{"value", text}, {"clear", clear}};
  auto read = look_until(route, "typeEnd", look, [](const Json& a) { return a.value("matched", Json(false)) == true; });
  if (!read) return read;
  bool matched = read->value("matched", Json(false)) == true;
  // A suggestion list the typing opened closes when the field loses the focus.
  if (matched) lent.keep_focus();
  Json answer = {{"typed", start->value("typed", Json())},
                 {"chars", utf16_length(text)},
                 {"mode", mode == TypeMode::kKeys     ? "keys"
                          : mode == TypeMode::kInsert ? "insert"
                                                      : "paste"},
                 {"matched", matched}};
  if (start->contains("insteadOf")) answer["insteadOf"] = (*start)["insteadOf"];
  if (want_submit && matched) {
    auto before = route.page_op("pressedState", Json::object(), 10s);
    int keys_before = before ? pressed_count(*before, "keys") : 0;
    if (auto sent = route.send({*chord}); !sent) return std::unexpected(sent.error());
    (void)look_until(route, "pressedState", Json::object(),
                     [&](const Json& a) { return pressed_count(a, "keys") > keys_before; });
    answer["submitted"] = submit == true ? Json("Enter") : submit;
  } else if (want_submit) {
    answer["submitted"] = false;
    answer["hint"] =
        "not submitted: the field holds something else than what was typed (the page changed or refused it) — "
        "read it back with browser.inspect, fix it, then browser.press Enter";
  } else if (!matched) {
    answer["hint"] =
        "the field holds something else than what was typed (the page changed or refused it): read it back "
        "with browser.inspect, or type again";
  }
  look["final"] = true;
  auto last = route.page_op("typeEnd", look, 10s);
  answer["value"] = last ? last->value("value", Json("")) : read->value("value", Json(""));
  if (pasted) {
    answer["pasted"] = *pasted;
    if (!*pasted && !answer.contains("hint")) {
      answer["hint"] = "the page saw no paste (the clipboard did not reach it): type with mode: \"insert\" or \"keys\"";
    }
    // A rich editor that took the text outside its own blocks shows it but may not keep it.
    Json which = Json::object();
    if (args.contains("ref")) which["ref"] = args["ref"];
    auto back = route.page_op("readBack", which, 10s);
    if (back && back->is_object() && (*back).value("stray", Json(false)) == true && !answer.contains("hint")) {
      answer["hint"] =
          "the text landed outside the editor's paragraphs, where the page may not keep it: click into "
          "the text and type again";
    }
  }
  answer["input"] = "native";
  return answer;
}

std::expected<Json, std::string> native_press(const NativeRoute& route, const Json& action) {
  Json args = action;
  std::vector<std::string> keys;
  if (args.value("keys", Json()).is_array()) {
    for (const auto& k : args["keys"]) keys.push_back(k.is_string() ? k.get<std::string>() : "");
  } else {
    keys.push_back(args.value("key", Json()).is_string() ? args["key"].get<std::string>() : "");
  }
  std::vector<Step> steps;
  auto repeat =
      std::clamp<int64_t>(args.value("repeat", Json()).is_number_integer() ? args["repeat"].get<int64_t>() : 1, 1, 50);
  for (int64_t r = 0; r < repeat; ++r) {
    for (const auto& k : keys) {
      if (k.empty())
        return std::unexpected(
            std::string(R"(no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"]))"));
      auto chord = native_chord(k);
      if (!chord) return std::unexpected(chord.error());
      steps.push_back(*chord);
    }
  }
  auto start = start_keys(route, "pressStart", args, 10s);
  if (!start) return start;
  bool password_ok = args.value("passwordOk", Json(false)) == true;
  std::vector<std::string> done;
  {
    Lending lent(route);
    // A field takes the focus from a trusted click; a click on anything else would act before the keys.
    if (needs_focus_click(route, *start, args)) {
      std::string what =
          start->value("target", Json()).is_string() ? (*start)["target"].get<std::string>() : "the element";
      if (start->value("field", Json(false)) != true) {
        return std::unexpected(what +
                               " is in a frame of another site that has not had the user's focus: click into "
                               R"(the frame with input: "native" first)");
      }
      start = click_into_frame(route, "pressStart", args, 10s);
      if (!start) return start;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& name = keys[i % keys.size()];
      // Keys go to the document that holds the focus, which a key before may have moved into or out of a frame.
      NativePageOp where = route.page_op;
      if (route.focused) {
        auto found = route.focused();
        if (!found) return std::unexpected(found.error());
        where = std::move(*found);
      }
      // A key may have moved the focus (Tab into a password field): each text key looks at where it lands.
      if (!password_ok && native_types_text(name)) {
        auto focus = where("focusInfo", Json::object(), 10s);
        if (!focus) return focus;
        if ((*focus).value("password", Json(false)) == true) {
          std::string who = (*focus).value("target", Json()).is_string() ? (*focus)["target"].get<std::string>()
                                                                         : "the focused field";
          std::string refused = who + std::string(kPasswordFieldRefusal);
          if (!done.empty()) {
            std::string list;
            for (const auto& k : done) list += (list.empty() ? "" : ", ") + k;
            refused += " (pressed " + list + " before it)";
          }
          return std::unexpected(refused);
        }
      }
      if (auto sent = route.send({steps[i]}); !sent) return std::unexpected(sent.error());
      (void)key_landed(route, where, "");
      done.push_back(name);
    }
  }
  NativePageOp last = route.page_op;
  if (route.focused) {
    if (auto found = route.focused()) last = std::move(*found);
  }
  auto after = last("pressedState", Json::object(), 10s);
  Json pressed = args.value("keys", Json()).is_array() ? args["keys"] : args.value("key", Json());
  return Json{{"pressed", pressed}, {"focused", after ? after->value("focused", Json()) : Json()}, {"input", "native"}};
}

std::expected<Json, std::string> native_scroll(const NativeRoute& route, const Json& args) {
  auto start = route.page_op("scrollStart", args, 10s);
  if (!start) return start;
  const auto& before = (*start)["before"];
  auto at = in_view(route, number_or((*start)["x"], 0), number_or((*start)["y"], 0));
  if (!at) return std::unexpected(at.error());
  Step wheel = pointer_step(Step::Kind::kScroll, at->first, at->second);
  wheel.dx = number_or(args.value("dx", Json()), 0);
  wheel.dy = number_or(args.value("dy", Json()), 0);
  if (auto sent = route.send({wheel}); !sent) return std::unexpected(sent.error());
  // The engine may glide: the position is read until it stops changing. The page sees a new position only at a
  // frame drawn after the wheel, which a busy machine draws late (seconds, at worst), so an unmoved pane counts as
  // one that does not scroll once the page has seen the wheel and drawn a few frames since. A page that has not
  // seen the wheel after 3 s never will (a wheel over a frame of another site, or a page that is not drawn).
  const auto sent_at = std::chrono::steady_clock::now();
  Json last;
  int same = 0;
  auto end = look_until(
      route, "scrollEnd", Json::object(),
      [&](const Json& a) {
        bool moved =
            a.value("y", Json()) != before.value("y", Json()) || a.value("x", Json()) != before.value("x", Json());
        bool seen = a.value("wheels", Json(0)) != Json(0);
        bool drawn = seen && number_or(a.value("wheelFrames", Json()), 0) >= 6;
        same = a == last ? same + 1 : 0;
        last = a;
        bool never_seen = !seen && std::chrono::steady_clock::now() - sent_at >= 3s;
        return (moved && same >= 2) || (!moved && drawn && same >= 3) || never_seen;
      },
      10s);
  if (!end) return end;
  double scrolled = number_or(end->value("y", Json()), 0) - number_or(before.value("y", Json()), 0);
  Json answer = {{"scrolled", std::lround(scrolled)},
                 {"atEnd", end->value("atEnd", Json(false))},
                 {"atStart", end->value("atStart", Json(false))},
                 {"container", start->value("scroller", Json())},
                 {"before", before},
                 {"after", Json{{"x", end->value("x", Json())}, {"y", end->value("y", Json())}}}};
  if (end->contains("scrollY")) answer["scrollY"] = (*end)["scrollY"];
  bool sideways = end->value("x", Json()) != before.value("x", Json());
  // Unmoved at the end it was turned towards, the pane scrolls but has nothing more to show: another is not asked for.
  bool at_far_end = wheel.dy > 0 ? answer["atEnd"] == true : wheel.dy < 0 && answer["atStart"] == true;
  if (std::lround(scrolled) == 0 && !sideways) {
    answer["hint"] =
        at_far_end ? "nothing moved: it is at its end"
                   : "nothing moved: this part does not scroll — pass container (a [scrollable] ref from the snapshot)";
  }
  answer["input"] = "native";
  return answer;
}

// What the page has seen of the pointer's moves: mousemove, or dragover once an HTML drag runs.
int moves_seen(const Json& answer) { return pressed_count(answer, "move") + pressed_count(answer, "dragOvers"); }

// Moves the pointer to a point of the view and waits (briefly) until the page has seen the move.
std::expected<void, std::string> move_seen(const NativeRoute& route, double x, double y) {
  auto before = route.page_op("pressedState", Json::object(), 10s);
  int seen = before ? moves_seen(*before) : 0;
  if (auto sent = route.send({pointer_step(Step::Kind::kMove, x, y)}); !sent) return std::unexpected(sent.error());
  (void)look_until(
      route, "pressedState", Json::object(), [&](const Json& a) { return moves_seen(a) > seen; }, 1000ms);
  return {};
}

// A running HTML drag (begun by the press, not yet ended) is told where it rests before the release, as a hand
// that pauses over the target: the page answers each position's dragover in turn, and the toolkit sends the next
// position only once the page's answer to the one before came back. Two dragovers after the last move mean the
// page's answer at the target reached the drag, so the release drops with the action the page chose there.
std::expected<void, std::string> rest_over_target(const NativeRoute& route, double x, double y) {
  auto state = route.page_op("pressedState", Json::object(), 10s);
  if (!state || pressed_count(*state, "dragStarts") == 0 || pressed_count(*state, "dragEnds") > 0) return {};
  const int from = pressed_count(*state, "dragOvers");
  for (int nudge = 0; nudge < 8; ++nudge) {
    if (auto moved = move_seen(route, x + (nudge % 2 == 0 ? 1 : 0), y); !moved) return moved;
    state = route.page_op("pressedState", Json::object(), 10s);
    if (!state || pressed_count(*state, "dragOvers") >= from + 2 || pressed_count(*state, "dragEnds") > 0) break;
  }
  return {};
}

std::expected<Json, std::string> native_hover(const NativeRoute& route, const Json& args) {
  Json ask = args;
  ask["show"] = true;
  auto point = route.page_op("point", ask, 15s);
  if (!point) return point;
  auto at = in_view(route, number_or((*point)["x"], 0), number_or((*point)["y"], 0));
  if (!at) return std::unexpected(at.error());
  if (auto moved = move_seen(route, at->first, at->second); !moved) return std::unexpected(moved.error());
  auto ms = std::clamp<int64_t>(
      args.value("durationMs", Json()).is_number_integer() ? args["durationMs"].get<int64_t>() : 0, 0, 5000);
  if (ms > 0) route.pause(std::chrono::milliseconds(ms));
  return Json{{"hovered", (*point)["target"]}, {"input", "native"}};
}

std::expected<Json, std::string> native_drag(const NativeRoute& route, const Json& args) {
  Json from_args = args.value("from", Json::object());
  from_args["button"] = "left";
  auto from = route.page_op("point", from_args, 15s);
  if (!from) return from;
  Json to_args = Json::object();
  if (args.value("to", Json()).is_object()) {
    to_args = args["to"];
  } else if (args.contains("x") && args.contains("y")) {
    to_args["at"] = Json{{"x", args["x"]}, {"y", args["y"]}};
  } else {
    return std::unexpected(std::string("pass to (an element) or x and y (a point of the page) to drag to"));
  }
  to_args["show"] = false;
  to_args["scroll"] = false;
  auto to = route.page_op("point", to_args, 15s);
  if (!to) return to;
  double x0 = number_or((*from)["x"], 0), y0 = number_or((*from)["y"], 0);
  double x1 = number_or((*to)["x"], 0), y1 = number_or((*to)["y"], 0);
  int moves = std::clamp(int(number_or(args.value("steps", Json()), 10)), 1, 100);
  auto start = in_view(route, x0, y0);
  if (!start) return std::unexpected(start.error());
  auto end = in_view(route, x1, y1);
  if (!end) return std::unexpected(end.error());
  double vx0 = start->first, vy0 = start->second, vx1 = end->first, vy1 = end->second;
  if (auto sent = route.send({pointer_step(Step::Kind::kMove, vx0, vy0), pointer_step(Step::Kind::kDown, vx0, vy0)});
      !sent) {
    return std::unexpected(sent.error());
  }
  // The engine folds moves that are queued together into one, as it does for a fast hand: each move goes once the
  // page has seen the one before, so that a sortable list or a slider follows every step.
  for (int i = 1; i <= moves; ++i) {
    double t = double(i) / moves;
    if (auto moved = move_seen(route, vx0 + (vx1 - vx0) * t, vy0 + (vy1 - vy0) * t); !moved) {
      return std::unexpected(moved.error());
    }
  }
  if (auto rested = rest_over_target(route, vx1, vy1); !rested) return std::unexpected(rested.error());
  if (auto sent = route.send({pointer_step(Step::Kind::kUp, vx1, vy1)}); !sent) return std::unexpected(sent.error());
  // A plain press ends with mouseup; an HTML drag the press began ends at its source with dragend, after the drop.
  (void)look_until(route, "pressedState", Json::object(),
                   [](const Json& a) { return pressed_count(a, "up") >= 1 || pressed_count(a, "dragEnds") >= 1; });
  auto rippled = route.page_op("ripple", Json{{"x", x1}, {"y", y1}}, 10s);
  if (!rippled) return rippled;
  Json answer = {
      {"from", (*from)["target"]}, {"to", (*to)["target"]}, {"pressed", (*rippled)["pressed"]}, {"input", "native"}};
  // A page that began an HTML drag on the press is told apart: whether its drop came is the drag's outcome.
  if (pressed_count(*rippled, "dragStarts") > 0) {
    answer["dropped"] = pressed_count(*rippled, "drops") > 0;
    if (answer["dropped"] != true) {
      answer["hint"] =
          "the page began an HTML drag (dragstart) but took no drop where it ended: nothing there accepts one (its "
          "dragover does not call preventDefault) — drag to another element";
    }
  }
  return answer;
}

std::expected<Json, std::string> native_select(const NativeRoute& route, const Json& element,
                                               const std::vector<std::string>& values) {
  if (values.empty()) return std::unexpected(std::string("pass values: the option names (or values) to choose"));
  Json ask = element;
  ask["values"] = values;
  auto find = route.page_op("chooseFind", ask, 10s);
  if (!find) return find;
  std::string list = (*find).value("list", Json()).is_string() ? (*find)["list"].get<std::string>() : "the select";
  const auto& found = (*find).value("found", Json::array());
  const auto& missing = (*find).value("missing", Json::array());
  // Only a `multiple` list takes more than the first value.
  bool all = (*find).value("multiple", Json(false)) == true;
  bool some_missing = missing.is_array() && !missing.empty();
  bool lacking = !found.is_array() || found.empty() || (some_missing && (all || missing[0] == values[0]));
  if (lacking) {
    std::string names;
    for (const auto& name : (*find).value("available", Json::array())) {
      if (name.is_string()) names += (names.empty() ? "“" : ", “") + name.get<std::string>() + "”";
    }
    std::string absent =
        missing.is_array() && !missing.empty() && missing[0].is_string() ? missing[0].get<std::string>() : values[0];
    return std::unexpected("no option “" + absent + "” in " + list + " (options: " + names + ")");
  }
  if ((*find).value("menu", Json(true)) != true) return native_list_select(route, element, *find, values.size());
  const auto& option = found[0];
  std::string name = option.value("name", Json()).is_string() ? option["name"].get<std::string>() : values[0];
  if (option.value("disabled", Json(false)) == true)
    return std::unexpected("option “" + name + "” of " + list + " is disabled");
  ask["values"] = Json::array({values[0]});
  Json answer = {{"chosen", Json::array({name})}};
  if (option.value("selected", Json(false)) != true) {
    Lending lent(route);  // disarms the menu whatever happens
    Step arm{.kind = Step::Kind::kChoose, .text = name};
    arm.count = option.value("nth", Json()).is_number_integer() ? option["nth"].get<int>() : 0;
    if (auto sent = route.send({arm}); !sent) return std::unexpected(sent.error());
    auto clicked = native_click(route, element);
    if (!clicked) return clicked;
    (void)look_until(route, "chooseState", ask, [](const Json& a) { return a.value("matched", Json(false)) == true; });
  }
  auto state = route.page_op("chooseState", ask, 10s);
  if (!state) return state;
  answer["matched"] = (*state).value("matched", Json(false));
  if (state->contains("selected")) answer["selected"] = (*state)["selected"];
  if (answer["matched"] != true) {
    answer["hint"] =
        "the select did not take the choice from its menu (the page may handle it differently): try "
        "input: \"dom\", or read it back with browser.inspect";
  }
  if (values.size() >= 2) answer["note"] = "a single-choice list: only the first value was chosen";
  answer["input"] = "native";
  return answer;
}

std::expected<Json, std::string> native_upload(const NativeRoute& route, const Json& element,
                                               const std::vector<std::string>& paths) {
  // Every path passes the checks an in-page upload makes before the page is touched.
  if (auto checked = check_upload_paths(paths); !checked) return std::unexpected(checked.error());
  if (!route.answer_chooser) return std::unexpected(std::string(kFileChooserRefusal));
  auto clicked = native_click(route, element);
  if (!clicked) return clicked;
  if (auto answered = route.answer_chooser(paths); !answered) return std::unexpected(answered.error());
  Json names = Json::array();
  for (const auto& path : paths) names.push_back(path.substr(path.rfind('/') + 1));
  return Json{{"files", names}, {"target", (*clicked)["clicked"]}, {"via", "chooser"}, {"input", "native"}};
}

}  // namespace q7::browser
