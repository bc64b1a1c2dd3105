/*
 * Carries out click, check, type, press, scroll and drag as native input over a NativeRoute, which
 * asks the page questions (page_op), sends input steps (send) and waits (pause). An action first
 * asks the page where or whether to act, then sends its steps, polls with look_until until the
 * page's own counters or values show that they arrived, and builds its answer from what the page
 * reports. native_check clicks through native_click, while typing and pressing read their keys
 * with native_chord. A failed call usually comes back as an error, but input without the wanted
 * effect, such as a press the page never saw, gives a successful answer with a `hint`.
 */
#include "browser/agent_native.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
using Step = NativeInputStep;

std::string native_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text are where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lets callers read a null or mistyped field without the exception that get<double> would throw on
// it.
double number_or(const Json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// Anything but the exact words "middle" and "right", a missing button included, gives 1, the left
// button.
int native_button(const Json& args) {
  auto button = args.value("button", Json());
  if (button == "middle") return 2;
  if (button == "right") return 3;
  return 1;
}

// Matches these exact capitalised words and passes over others without an error, unlike
// native_chord, which ignores case, knows aliases and refuses unknown words. ["Control", "Shift"]
// gives kControl | kShift; a value that is no list gives 0.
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

// The focus and the clipboard that key steps borrowed go back whatever happens after them.
class Lending {
 public:
  // Keeps a reference, so the route must outlive this object. Copying is deleted so that one
  // borrowing is given back once.
  explicit Lending(const NativeRoute& route) : route_(route) {}
  Lending(const Lending&) = delete;
  Lending& operator=(const Lending&) = delete;
  // Runs on early error returns too, which is why the restore sits in a destructor. The result of
  // send is dropped because there is no caller left to hand it to.
  ~Lending() { (void)route_.send({Step{.kind = Step::Kind::kRestore}}); }

 private:
  const NativeRoute& route_;
};

// Asks the page until `done` holds for its answer or `limit` has passed; the engine hands the page its queued
// input one event at a time, so what was sent may not all have arrived yet. Answers the last answer.
std::expected<Json, std::string> look_until(const NativeRoute& route, std::string_view op, const Json& args,
                                            const std::function<bool(const Json&)>& done,
                                            std::chrono::milliseconds limit = 3000ms) {
  constexpr auto kStep = 50ms;
  // `waited` adds up the pauses and not the time page_op takes, so a slow page can hold the loop
  // beyond `limit`. The default 3000 ms allows at most 60 pauses and 61 questions.
  for (auto waited = 0ms;; waited += kStep) {
    auto answer = route.page_op(op, args, 10s);
    // Running out of time still gives the last answer rather than an error, so a caller that
    // depends on the condition has to test it again, as native_check and native_type do. A failed
    // page_op ends the wait at once.
    if (!answer || done(*answer) || waited >= limit) return answer;
    route.pause(kStep);
  }
}

int pressed_count(const Json& answer, const char* key) {
  const auto& pressed = answer.value("pressed", Json::object());
  // A missing counter, or one that is no number, reads as 0, so callers can compare without
  // checking the answer's shape.
  return pressed.is_object() && pressed.value(key, Json()).is_number() ? pressed[key].get<int>() : 0;
}

// UTF-16 code units, as the page counts a text's length.
size_t utf16_length(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Continuation bytes (10xxxxxx) belong to a character already counted at its lead byte.
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte of 0xF0 or more starts a four-byte sequence, a character beyond U+FFFF that
    // takes a surrogate pair: "é" (two bytes) counts 1, "😀" (four bytes) counts 2.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

// The key is what follows the last plus, but plus can itself be the key, so those two forms are
// tested first. "Ctrl+Shift+k" gives key "k" with two modifiers, "Ctrl++" gives key "+" with
// Control, and "Ctrl+" leaves the key empty and fails. The key keeps its case.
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
    auto word = native_lower(mods.substr(0, at));
    mods = at == std::string_view::npos ? std::string_view() : mods.substr(at + 1);
    // Doubled pluses between modifiers leave empty words, which are passed over: "Ctrl++Shift+k"
    // reads like "Ctrl+Shift+k".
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

// Presses at the point the page names for the element, then waits for the page to count the
// releases before it asks for the ripple. That answer carries the counters, so `pressed` tells
// what the page saw and not what was sent.
std::expected<Json, std::string> native_click(const NativeRoute& route, const Json& args) {
  Json ask = args;
  ask["button"] = args.value("button", Json("left"));
  auto point = route.page_op("point", ask, 15s);
  if (!point) return point;
  // An answer with outLink ends the action before any input is sent; the caller gets the link in
  // place of a press.
  if (point->contains("outLink")) return Json{{"clicked", (*point)["target"]}, {"outLink", (*point)["outLink"]}};
  double x = number_or((*point)["x"], 0), y = number_or((*point)["y"], 0);
  int button = native_button(args);
  // `double` wins over clickCount, which is held to 1 to 3, so 0 becomes 1 and 7 becomes 3.
  int count = args.value("double", Json(false)) == true ? 2 : std::clamp(int(number_or(args.value("clickCount", Json()), 1)), 1, 3);
  uint32_t mods = native_modifiers(args.value("modifiers", Json()));
  std::vector<Step> steps{pointer_step(Step::Kind::kMove, x, y, button, 1, mods)};
  // Each press and release carries its place in the series: a double click goes out as move, down
  // 1, up 1, down 2, up 2.
  for (int i = 1; i <= count; ++i) {
    steps.push_back(pointer_step(Step::Kind::kDown, x, y, button, i, mods));
    steps.push_back(pointer_step(Step::Kind::kUp, x, y, button, i, mods));
  }
  if (auto sent = route.send(std::move(steps)); !sent) return std::unexpected(sent.error());
  (void)look_until(route, "pressedState", Json::object(), [&](const Json& a) { return pressed_count(a, "up") >= count; });
  auto rippled = route.page_op("ripple", Json{{"x", x}, {"y", y}}, 10s);
  if (!rippled) return rippled;
  Json answer = {{"clicked", (*point)["target"]}, {"pressed", (*rippled)["pressed"]}, {"input", "native"}};
  if (point->contains("covered")) answer["covered"] = (*point)["covered"];
  if (pressed_count(*rippled, "down") == 0) {
    answer["hint"] = "the page saw no press: it may have moved or been covered — take a new snapshot";
  }
  return answer;
}

// Clicks only when the state differs from the wanted one, since a click on a box already in that
// state would toggle it away. The page is asked again afterwards because a delivered click does
// not prove a changed state.
std::expected<Json, std::string> native_check(const NativeRoute& route, const Json& args) {
  auto plan = route.page_op("checkPlan", args, 10s);
  if (!plan) return plan;
  bool want = args.value("checked", Json(false)) == true;
  Json answer = {{"checked", (*plan)["checked"]}};
  if (plan->value("on", Json(false)) != want) {
    // The click goes to the clickRef the page chose, which need not be the ref in args. Of the
    // caller's options only force is passed on.
    Json click = {{"ref", (*plan)["clickRef"]}};
    if (args.contains("force")) click["force"] = args["force"];
    auto clicked = native_click(route, click);
    if (!clicked) return std::unexpected(clicked.error());
    auto after = look_until(route, "checkPlan", args, [&](const Json& a) { return a.value("on", Json(false)) == want; }, 1000ms);
    if (!after) return after;
    if (after->value("on", Json(false)) != want) {
      answer["hint"] = "the page did not change the state (it handles the click differently): try browser.click on its visible part";
    }
  }
  answer["input"] = "native";
  return answer;
}

// The page prepares the field in typeStart, one step then puts in the whole text, and typeEnd is
// polled until the field's content matches. The submit key follows only after a match, so a field
// the page changed or refused is not submitted.
std::expected<Json, std::string> native_type(const NativeRoute& route, const Json& args, TypeMode mode) {
  const auto& submit = args.value("submit", Json());
  auto start = route.page_op("typeStart", args, 15s);
  if (!start) return start;
  if (start->contains("inFrame")) {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }
  // A value that is no string counts as empty text, and clear holds unless it is exactly false.
  std::string text = args.value("value", Json()).is_string() ? args["value"].get<std::string>() : "";
  bool clear = args.value("clear", Json(true)) != false;
  std::optional<Step> chord;
  bool want_submit = submit == true || (submit.is_string() && !submit.get<std::string>().empty());
  // The submit chord is parsed before any input goes out, so a bad one fails with nothing typed.
  // True means Enter; an empty string means no submit.
  if (want_submit) {
    auto parsed = native_chord(submit == true ? "Enter" : submit.get<std::string>());
    if (!parsed) return std::unexpected(parsed.error());
    chord = *parsed;
  }
  // Declared before the first send, so every return from here on gives focus and clipboard back,
  // after the submit key has had its turn.
  Lending lent(route);
  Step step;
  if (text.empty()) {
    // Nothing to put in: what was selected to be replaced goes.
    step = Step{.kind = Step::Kind::kKey, .key = "Delete"};
  } else {
    step = Step{.kind = mode == TypeMode::kKeys ? Step::Kind::kText : mode == TypeMode::kInsert ? Step::Kind::kInsert
                                                                                                : Step::Kind::kPaste,
                .text = text};
  }
  // Empty text with clear false would leave the field as it is, so no step is sent; a Delete here
  // would remove content the caller wanted kept.
  bool nothing = text.empty() && !clear;
  if (!nothing) {
    if (auto sent = route.send({step}); !sent) return std::unexpected(sent.error());
  }
  Json look = {{"value", text}, {"clear", clear}};
  auto read = look_until(route, "typeEnd", look, [](const Json& a) { return a.value("matched", Json(false)) == true; });
  if (!read) return read;
  bool matched = read->value("matched", Json(false)) == true;
  Json answer = {{"typed", start->value("typed", Json())},
                 {"chars", utf16_length(text)},
                 {"mode", mode == TypeMode::kKeys ? "keys" : mode == TypeMode::kInsert ? "insert" : "paste"},
                 {"matched", matched}};
  if (want_submit && matched) {
    // The key counter is read just before the chord because typing may already have raised it;
    // only a count above this one shows that the submit key arrived.
    auto before = route.page_op("pressedState", Json::object(), 10s);
    int keys_before = before ? pressed_count(*before, "keys") : 0;
    if (auto sent = route.send({*chord}); !sent) return std::unexpected(sent.error());
    (void)look_until(route, "pressedState", Json::object(),
                     [&](const Json& a) { return pressed_count(a, "keys") > keys_before; });
    answer["submitted"] = submit == true ? Json("Enter") : submit;
  } else if (want_submit) {
    answer["submitted"] = false;
    answer["hint"] = "not submitted: the field holds something else than what was typed (the page changed or refused it) — "
                     "read it back with browser.inspect, fix it, then browser.press Enter";
  } else if (!matched) {
    answer["hint"] = "the field holds something else than what was typed (the page changed or refused it): read it back "
                     "with browser.inspect, or type again";
  }
  // The closing read is marked final and its value is preferred, as the submit may have changed
  // the field. If it fails, for instance because the page has gone, the value from the polling
  // stands in.
  look["final"] = true;
  auto last = route.page_op("typeEnd", look, 10s);
  answer["value"] = last ? last->value("value", Json("")) : read->value("value", Json(""));
  answer["input"] = "native";
  return answer;
}

std::expected<Json, std::string> native_press(const NativeRoute& route, const Json& args) {
  std::vector<std::string> keys;
  if (args.value("keys", Json()).is_array()) {
    for (const auto& k : args["keys"]) keys.push_back(k.is_string() ? k.get<std::string>() : "");
  } else {
    keys.push_back(args.value("key", Json()).is_string() ? args["key"].get<std::string>() : "");
  }
  std::vector<Step> steps;
  auto repeat = std::clamp<int64_t>(args.value("repeat", Json()).is_number_integer() ? args["repeat"].get<int64_t>() : 1, 1, 50);
  // The whole sequence is repeated, not each key: ["ArrowDown", "Enter"] with repeat 2 gives
  // ArrowDown, Enter, ArrowDown, Enter. All chords are parsed before the page is touched, so a bad
  // key late in the list sends nothing.
  for (int64_t r = 0; r < repeat; ++r) {
    for (const auto& k : keys) {
      if (k.empty()) return std::unexpected(std::string(R"(no key: pass key ("Enter", "Meta+Enter") or keys (["ArrowDown","Enter"]))"));
      auto chord = native_chord(k);
      if (!chord) return std::unexpected(chord.error());
      steps.push_back(*chord);
    }
  }
  auto start = route.page_op("pressStart", args, 10s);
  if (!start) return start;
  if (start->contains("inFrame")) {
    return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
  }
  auto before = route.page_op("pressedState", Json::object(), 10s);
  int keys_before = before ? pressed_count(*before, "keys") : 0;
  // Taken before `steps` is moved into send, which may leave it empty. With 3 keys counted earlier
  // and 4 steps, the wait ends at 7.
  int wanted = keys_before + int(steps.size());
  {
    // The inner block ends the lending before the state is read again, so the restore has been
    // requested by the time `focused` is asked for.
    Lending lent(route);
    if (auto sent = route.send(std::move(steps)); !sent) return std::unexpected(sent.error());
    (void)look_until(route, "pressedState", Json::object(), [&](const Json& a) { return pressed_count(a, "keys") >= wanted; });
  }
  auto after = route.page_op("pressedState", Json::object(), 10s);
  Json pressed = args.value("keys", Json()).is_array() ? args["keys"] : args.value("key", Json());
  return Json{{"pressed", pressed}, {"focused", after ? after->value("focused", Json()) : Json()}, {"input", "native"}};
}

// Sends one wheel step at the point the page names and compares positions before and after, so
// `scrolled` is the distance really covered vertically, which may be less than dy.
std::expected<Json, std::string> native_scroll(const NativeRoute& route, const Json& args) {
  auto start = route.page_op("scrollStart", args, 10s);
  if (!start) return start;
  const auto& before = (*start)["before"];
  Step wheel = pointer_step(Step::Kind::kScroll, number_or((*start)["x"], 0), number_or((*start)["y"], 0));
  wheel.dx = number_or(args.value("dx", Json()), 0);
  wheel.dy = number_or(args.value("dy", Json()), 0);
  if (auto sent = route.send({wheel}); !sent) return std::unexpected(sent.error());
  // The engine may glide: the position is read until it stops changing.
  Json last;
  int same = 0;
  auto end = look_until(route, "scrollEnd", Json::object(), [&](const Json& a) {
    bool moved = a.value("y", Json()) != before.value("y", Json()) || a.value("x", Json()) != before.value("x", Json());
    // Counts answers equal to the one before. After movement, 2 repeats (about 100 ms) mean the
    // glide has ended; without movement it takes 30 (about 1.5 s), because the wheel event may not
    // have reached the page yet.
    same = a == last ? same + 1 : 0;
    last = a;
    return (moved && same >= 2) || (!moved && same >= 30);
  });
  if (!end) return end;
  double scrolled = number_or(end->value("y", Json()), 0) - number_or(before.value("y", Json()), 0);
  Json answer = {{"scrolled", std::lround(scrolled)},
                 {"atEnd", end->value("atEnd", Json(false))},
                 {"atStart", end->value("atStart", Json(false))},
                 {"container", start->value("scroller", Json())},
                 {"before", before},
                 {"after", Json{{"x", end->value("x", Json())}, {"y", end->value("y", Json())}}}};
  if (end->contains("scrollY")) answer["scrollY"] = (*end)["scrollY"];
  // Sideways movement is checked apart because `scrolled` covers y alone; without it a purely
  // horizontal scroll would get the hint that nothing moved.
  bool sideways = end->value("x", Json()) != before.value("x", Json());
  if (std::lround(scrolled) == 0 && !sideways) {
    answer["hint"] = "nothing moved: this part does not scroll — pass container (a [scrollable] ref from the snapshot)";
  }
  answer["input"] = "native";
  return answer;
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
  // The start point is already measured, so the lookup of the end asks for no scrolling: a shift
  // of the page now would leave x0, y0 on something else.
  to_args["show"] = false;
  to_args["scroll"] = false;
  auto to = route.page_op("point", to_args, 15s);
  if (!to) return to;
  double x0 = number_or((*from)["x"], 0), y0 = number_or((*from)["y"], 0);
  double x1 = number_or((*to)["x"], 0), y1 = number_or((*to)["y"], 0);
  int moves = std::clamp(int(number_or(args.value("steps", Json()), 10)), 1, 100);
  std::vector<Step> steps{pointer_step(Step::Kind::kMove, x0, y0), pointer_step(Step::Kind::kDown, x0, y0)};
  // The path is cut into equal parts so the page sees the pointer travel with the button held.
  // From x 100 to 200 in 10 moves it passes 110, 120 and so on, and the last move reaches the end
  // before the release.
  for (int i = 1; i <= moves; ++i) {
    double t = double(i) / moves;
    steps.push_back(pointer_step(Step::Kind::kMove, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t));
  }
  steps.push_back(pointer_step(Step::Kind::kUp, x1, y1));
  if (auto sent = route.send(std::move(steps)); !sent) return std::unexpected(sent.error());
  (void)look_until(route, "pressedState", Json::object(), [](const Json& a) { return pressed_count(a, "up") >= 1; });
  auto rippled = route.page_op("ripple", Json{{"x", x1}, {"y", y1}}, 10s);
  if (!rippled) return rippled;
  return Json{{"from", (*from)["target"]}, {"to", (*to)["target"]}, {"pressed", (*rippled)["pressed"]}, {"input", "native"}};
}

}  // namespace q7::browser
