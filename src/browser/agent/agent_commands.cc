// The interface's side of the agent's hold on a tab: which tab and profile an action would touch, the user's
// answer to a hand-off, taking a tab over, and the hand-off itself.
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/action_table.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_internal.h"
#include "browser/data/link_rules.h"
#include "browser/data/settings.h"
#include "util/text.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

constexpr size_t kHandoffMessageLimit = 300;
constexpr uint64_t kHandoffDefaultMs = 120000;
constexpr uint64_t kHandoffShortestMs = 1000;
constexpr uint64_t kHandoffLongestMs = 900000;

// Decodes one UTF-8 sequence at `at` (the text is valid UTF-8, as every JSON string here is).
char32_t code_point_at(std::string_view text, size_t at, size_t& length) {
  auto lead = static_cast<unsigned char>(text[at]);
  // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // and four otherwise.
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence that would run past the end is shortened to what is left, so the loop below stays
  // inside the text.
  if (at + length > text.size()) length = text.size() - at;
  // The mask keeps the lead byte's payload bits. For the three bytes E2 80 A6 it is 0x3F >> 2 =
  // 0x0F, which leaves 2; adding six bits from each following byte gives 0x80 and then 0x2026, the
  // ellipsis.
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

std::optional<std::string> tab_of_action(const Action& action) { return action.text("tab"); }

}  // namespace

// Trims the message, folds each run of white space into one plain space and cuts it to the limit,
// all in one pass. White space is only remembered when met and is written when the next visible
// character arrives, which is why none can end up at the end of the text.
std::expected<std::string, std::string> normalize_handoff_message(std::string_view message) {
  std::string out;
  bool gap = false;
  // `count` is in code points while `cut_at` is a byte offset, taken just after the code point
  // that reaches the limit. A cut there can't split a UTF-8 sequence.
  size_t count = 0, cut_at = std::string::npos;
  for (size_t at = 0, length = 0; at < message.size(); at += length) {
    auto c = code_point_at(message, at, length);
    if (is_unicode_space(c)) {
      // Space before the first visible character is dropped, since there is nothing yet to part it
      // from.
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out += ' ';
      if (++count == kHandoffMessageLimit) cut_at = out.size();
      gap = false;
    }
    out.append(message.substr(at, length));
    if (++count == kHandoffMessageLimit) cut_at = out.size();
  }
  if (out.empty()) {
    return std::unexpected(
        std::string("message: say what the user should do (e.g. “Sign in with your security key, then press Done”)"));
  }
  // A message of exactly 300 code points passes whole. One of 301 keeps its first 300 and gets the
  // ellipsis. `cut_at` is set by then, because the count rises by one at a time and so has met the
  // limit on its way past it.
  if (count > kHandoffMessageLimit) out = out.substr(0, cut_at) + "…";
  return out;
}

// Posts the request on the tab and then blocks the calling thread, looking at the tab once per
// `period` until one of the outcomes below gives a reason. The answer itself arrives through
// answer_agent_handoff, which leaves it in the tab's hold. An ended wait is a normal result with
// `done` and `reason`; only an empty message is an error.
std::expected<Json, std::string> agent_handoff(BrowserEngine& engine, const std::string& tab, const std::string& by,
                                               std::string_view message, std::optional<uint64_t> timeout_ms,
                                               std::chrono::milliseconds period) {
  auto text = normalize_handoff_message(message);
  if (!text) return std::unexpected(text.error());
  // No timeout means 120000 ms, 500 is raised to 1000, and 2000000 is lowered to 900000.
  uint64_t ms = std::clamp(timeout_ms.value_or(kHandoffDefaultMs), kHandoffShortestMs, kHandoffLongestMs);
  // Only a pause that was not there at the start counts as a takeover. Without this, a hand-off on
  // an already paused tab would end at the first look.
  bool paused_at_start = false;
  if (auto info = engine.tab_info(tab)) paused_at_start = info->agent.paused;
  engine.change_tab(tab, [&](TabInfo& info, TabAgentHold& hold) {
    info.agent.active = true;
    if (!by.empty()) info.agent.by = by;
    info.agent.handoff = *text;
    // An answer left over from an earlier hand-off would otherwise end this one at once.
    hold.handoff_answer.reset();
    return true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool done = false;
  std::string reason;
  while (true) {
    std::optional<bool> answer;
    bool paused = false, pending = false;
    // The three values are read in one visit to the tab, so they belong together. The callback
    // returns false as it changes nothing, while the result of change_tab tells whether the tab
    // still exists.
    bool exists = engine.change_tab(tab, [&](TabInfo& info, TabAgentHold& hold) {
      answer = hold.handoff_answer;
      paused = info.agent.paused;
      pending = info.agent.handoff.has_value();
      return false;
    });
    // The order decides when several things are true at once: an answer beats a takeover, and the
    // deadline comes last, so a Done pressed during the final sleep still counts.
    if (!exists) {
      reason = "the tab was closed";
    } else if (answer) {
      done = *answer;
      reason = done ? "the user pressed Done" : "the user dismissed it";
    } else if (paused && !paused_at_start) {
      reason = "the user took over the tab";
    } else if (!pending) {
      // The request has gone from the tab with no answer left behind, so something other than the
      // user's reply cleared it.
      reason = "the request was withdrawn";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      reason = "no answer within " + std::to_string(ms / 1000) + " s";
    }
    if (!reason.empty()) break;
    std::this_thread::sleep_for(period);
  }
  // Each outcome passes through here, so the request does not stay up after the wait has ended,
  // and a late answer finds nothing waiting.
  engine.change_tab(tab, [&](TabInfo& info, TabAgentHold& hold) {
    info.agent.handoff.reset();
    hold.handoff_answer.reset();
    info.agent.last = done ? "You finished the step" : "Hand-off ended";
    return true;
  });
  Json out = {{"done", done}, {"reason", reason}};
  // Read afresh, as the user may have moved to another page during the step. A closed tab simply
  // leaves `page` out.
  if (auto info = engine.tab_info(tab)) out["page"] = {{"url", info->url}, {"title", info->title}};
  return out;
}

// Only stores the answer; the loop in agent_handoff picks it up at its next look and clears the
// request. Until then a second answer replaces the first.
std::expected<void, std::string> answer_agent_handoff(BrowserEngine& engine, const std::string& id, bool done) {
  bool waiting = false;
  engine.change_tab(id, [&](TabInfo& info, TabAgentHold& hold) {
    waiting = info.agent.handoff.has_value();
    if (waiting) hold.handoff_answer = done;
    return waiting;
  });
  if (!waiting) return std::unexpected("no hand-off is waiting on tab " + id);
  return {};
}

// Pausing also ends a hand-off that is waiting on the tab, unless the tab was paused when it
// began. Letting the agent continue lifts the pause but does not mark it active again.
std::expected<void, std::string> set_agent_takeover(BrowserEngine& engine, const std::string& id, bool paused) {
  bool found = engine.change_tab(id, [&](TabInfo& info, TabAgentHold&) {
    info.agent.paused = paused;
    if (paused) {
      info.agent.active = false;
      info.agent.last = "You took over";
    } else {
      info.agent.last = "Agent may continue";
    }
    return true;
  });
  if (!found) return std::unexpected("no tab " + id);
  return {};
}

// Works out which tab, session and sharing key an action would touch, without carrying it out. A
// target that can't be resolved is no error: its fields stay null. Errors come only from loading
// the state or from an action that does not pass its check.
std::expected<Json, std::string> agent_action_target(const BrowserArea& area, const Json& value) {
  auto& state = *area.state;
  auto& engine = *area.engine;
  if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto action = or_bad_action_error(value);
  if (!action) return std::unexpected(action.error());
  std::string default_profile;
  {
    // The lock covers just the copy of the default id, so it is not held during the engine calls
    // below.
    auto guard = state.lock();
    default_profile = effective_profile_id(state.stores().profile_file, std::nullopt);
  }
  auto settings = engine.settings();
  std::optional<std::string> tab;
  std::optional<SessionSpec> session;
  switch (action_row_at(action->index).target) {
    case ActionTarget::kNone:
      break;
    case ActionTarget::kOpenSession:
      if (action->has("session"))
        session = session_spec_from_value(action->value("session")).value();
      else
        session = SessionSpec::profile(action->text("profile").value_or(default_profile));
      break;
    case ActionTarget::kProfileField: {
      // An empty profile text counts the same as none and falls back to the default profile.
      auto profile = action->text("profile").value_or("");
      session = SessionSpec::profile(profile.empty() ? default_profile : profile);
      break;
    }
    case ActionTarget::kSessionField:
      if (auto read = session_spec_from_value(action->value("session"))) session = *read;
      break;
    case ActionTarget::kLinkTarget:
      // A link that would open outside the built-in browser touches no session here, so the answer
      // asks for no consent.
      if (link_open_target(settings, action->text("url").value_or(""), action->text("target").value_or("default")) ==
          "builtin") {
        session = SessionSpec::profile(default_profile);
      }
      break;
    case ActionTarget::kTab:
      if (auto resolved = resolve_agent_tab(engine, tab_of_action(*action))) {
        // The tab may close between the two calls. Tab and session are set together or not at all.
        if (auto info = engine.tab_info(resolved->tab)) {
          tab = resolved->tab;
          session = info->session;
        }
      }
      break;
  }
  Json out = {{"tab", tab ? Json(*tab) : Json()},
              {"session", session ? session_spec_to_value(*session) : Json()},
              {"profile", nullptr},
              {"profileName", nullptr},
              {"needsConsent", false}};
  // The name under which sharing is looked up: a profile's id, or "app:" and the app's id for a
  // web app. Other sessions have none.
  std::optional<std::string> key;
  if (session && session->kind == SessionSpec::Kind::kProfile) {
    key = session->text;
    auto guard = state.lock();
    for (const auto& p : state.stores().profile_file.profiles) {
      // An id that matches no profile keeps its key but leaves `profileName` null.
      if (p.id == *key) out["profileName"] = p.name;
    }
  } else if (session && session->kind == SessionSpec::Kind::kApp) {
    key = "app:" + session->text;
    out["profileName"] = session->text;
    // An app "notes" starts out with the key "app:notes" and its id as name. Where the hook is
    // set, its key and name replace both, which is how an app living in a profile comes to be
    // judged by that profile.
    if (const auto& label = engine.app_hooks().sharing_label) {
      auto [sharing_key, name] = label(session->text);
      key = std::move(sharing_key);
      out["profileName"] = std::move(name);
    }
  }
  // Without a key there is nothing to share, so `needsConsent` keeps its false.
  if (key) {
    out["profile"] = *key;
    out["needsConsent"] = !is_shared_with_agents(settings, *key);
  }
  return out;
}

namespace {

// The session an item of the reach check names; none when it names none this check can read.
std::optional<SessionSpec> named_session(BrowserEngine& engine, const Json& item) {
  // The places are tried in a fixed order and the first that fits wins: the item's own `profile`,
  // then the session's `profile`, then its `tab`, and last the general form of a session.
  if (!item.is_object()) return std::nullopt;
  if (auto profile = item.find("profile"); profile != item.end() && profile->is_string()) {
    return SessionSpec::profile(profile->get<std::string>());
  }
  auto session = item.find("session");
  if (session == item.end() || !session->is_object()) return std::nullopt;
  if (auto profile = session->find("profile"); profile != session->end() && profile->is_string()) {
    return SessionSpec::profile(profile->get<std::string>());
  }
  if (auto tab = session->find("tab"); tab != session->end() && tab->is_string()) {
    if (auto info = engine.tab_info(tab->get<std::string>())) return info->session;
    // A tab that is gone names no session. Its object is not passed on to the general reader.
    return std::nullopt;
  }
  if (auto read = session_spec_from_value(*session)) return *read;
  return std::nullopt;
}

// The sharing key of a web app installed in a browser profile's session: that profile's. None for an app with a
// session of its own, whose key is its own ("app:<id>").
std::optional<std::pair<std::string, std::string>> app_profile_key(const BrowserEngine& engine,
                                                                   const SessionSpec& session) {
  if (session.kind != SessionSpec::Kind::kApp || !engine.app_hooks().sharing_label) return std::nullopt;
  auto label = engine.app_hooks().sharing_label(session.text);
  // The hook answering with the app's own key is the sign that the app has its own session.
  if (label.first == "app:" + session.text) return std::nullopt;
  return label;
}

// The refusal of a session agents may not use: a web app's pages are judged by the session they live in.
std::expected<void, std::string> session_reach(const BrowserArea& area, const Json& settings,
                                               const SessionSpec& session) {
  if (auto profile = app_profile_key(*area.engine, session)) {
    if (is_shared_with_agents(settings, profile->first)) return {};
    return std::unexpected("the user does not share the web app " + agent_run::agent_curly_quoted(profile->second) +
                           " with agents — ask them to share it in Settings › Browser › Agents");
  }
  return agent_check_session_shared(*area.state, settings, session);
}

}  // namespace

// Gives one answer per item, in the same order: null where nothing stands in the way, otherwise
// the text of the refusal. With only the second of three sessions unshared, the result is null, a
// text, null. A list is always judged in full, since a refusal does not end the loop.
std::expected<Json, std::string> agent_sessions_reach(const BrowserArea& area, const Json& items) {
  if (!items.is_array()) return std::unexpected("`sessions` must be an array");
  if (auto loaded = area.state->ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  const Json settings = area.engine->settings();
  Json out = Json::array();
  for (const auto& item : items) {
    auto session = named_session(*area.engine, item);
    // A default-made expected holds success, so an item that names no readable session is answered
    // with null.
    auto shared = session ? session_reach(area, settings, *session) : std::expected<void, std::string>();
    out.push_back(shared ? Json(nullptr) : Json(shared.error()));
  }
  return out;
}

// Judges each open tab by the same rule as session_reach, with a web app inside a profile going by
// that profile, but collects ids instead of refusal texts.
std::vector<std::string> tabs_agents_may_not_see(const BrowserArea& area) {
  const Json settings = area.engine->settings();
  std::vector<std::string> hidden;
  for (const auto& tab : area.engine->tabs()) {
    auto profile = app_profile_key(*area.engine, tab.session);
    bool shared = profile ? is_shared_with_agents(settings, profile->first)
                          : is_session_shared_with_agents(settings, tab.session);
    if (!shared) hidden.push_back(tab.id);
  }
  return hidden;
}

}  // namespace q7::browser
