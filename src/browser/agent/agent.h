// Folder browser/agent: the browser agent. The action table (action_table.h: one row per action, read by all the
// rest), action records (actions.h, action_decisions.cc), the dispatcher
// (this header; agent.cc, agent_routes.cc and the tab and page actions over agent_internal.h), the page model that
// runs in the page (agent/model/*.js, embedded at build time), frames of other sites (agent_frames.h), the
// trusted native input route (agent_native.h), the tool catalogue (agent_tools.h), the accessibility audit
// (audit.h, axe-core embedded at build time), the screenshot and PDF actions (agent_capture.h), and the agent's
// data, download, devtools and blocking actions and hand-off commands.
// Threads: actions block on page calls and main-thread requests; they run off the main thread.
//
// The browser agent: the one entry through which every agent action on the built-in browser runs
// (`browser_agent`, the web-app agent, the fill body's nested steps), with the guards they share, and the
// listings and sharing rules agents see.
//
// A request is {"action": "<name>", ...arguments}. Actions without a tab run at once; the others resolve their
// tab (or pop-up), pass the pop-up, take-over, sharing and open-dialog guards, note the step on the tab's agent
// log, run, and answer {"tab": <id>, "result": ...}. Page actions run as ops of the agent page model
// (agent/model/*.js) in the tab's top document. Actions whose bodies are not part of this build answer
// `agent_action_unavailable`.
//
// Threads: `run_agent_action` blocks on page calls and main-thread requests; run it off the main thread
// (the command is spawned). It holds the browser state's lock only for single lookups.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "browser/agent/actions.h"
#include "browser/devtools/emulation.h"
#include "browser/engine/browser_area.h"

namespace q7::browser {

/// What agents can use with this host: {frames, isolatedWorld, nativeInput, popups, screenshot}.
Json agent_capabilities(const TabCapabilities& host = {});

/// One poll of a tab for the address-and-network wait.
struct TabWaitGlance {
  std::string address;
  uint64_t pending = 0;  // fetch and XHR requests still in flight
};
/// What the `wait` action's `url` and `networkIdle` ask for; `timeout` already capped at 60 s.
struct UrlQuietWait {
  std::optional<std::string> url;
  std::optional<uint64_t> network_idle_ms;
  std::chrono::milliseconds timeout{10000};
};
/// Polls `look` (none: the tab is gone) at once and then every `period` until the address holds `url` and the
/// network stayed quiet for `network_idle_ms` (clamped to 100 ms .. 30 s), both in the same poll: answers
/// {ok: true, url}. Errors "tab gone" and "timed out waiting for …". Blocks: run it off the main thread.
std::expected<Json, std::string> agent_wait_url_or_quiet(
    const UrlQuietWait& wait, const std::function<std::optional<TabWaitGlance>()>& look,
    std::chrono::milliseconds period = std::chrono::milliseconds(100));

/// What a `wait` for pop-ups, dialogs or downloads watches for.
struct EventWait {
  bool popup = false;
  bool dialog = false;
  bool download = false;
  std::chrono::milliseconds timeout{10000};
};
/// Checks the tab at once and then every `period` until a page dialog is open ({dialog: description}) or a
/// download of the tab starts that was not there at the start ({download: its agents' row or null}). This
/// platform keeps no pop-up windows, so a pop-up never comes. Error "timed out waiting for a pop-up or a
/// dialog or a download after <ms> ms" (the kinds asked for). Blocks: run it off the main thread.
std::expected<Json, std::string> agent_wait_for_event(
    BrowserEngine& engine, const std::string& tab, const EventWait& wait,
    std::chrono::milliseconds period = std::chrono::milliseconds(100));
/// The agents' row of one download (names hidden for unshared sessions), or null when it is not listed.
Json agent_download_row(BrowserEngine& engine, std::string_view id);
/// The rows of the tab's downloads that started at or after `since` (Unix ms), in the browser's order.
Json agent_downloads_since(BrowserEngine& engine, std::string_view tab, uint64_t since);

/// The tab an action acts on: the tab `tab` names, or a pop-up of a tab ("<tab>.popup<n>", split at the last
/// ".popup"), or without `tab` the agent's default tab. Errors "no tab <id> — list them with browser.tabs" and
/// "no browser tab is open — open one with browser.open {url}". The dispatcher and `browser_agent_target` both
/// read targets with it.
struct AgentTabTarget {
  std::string tab;
  std::optional<uint64_t> popup;
};
std::expected<AgentTabTarget, std::string> resolve_agent_tab(BrowserEngine& engine,
                                                             const std::optional<std::string>& tab);

/// A click's answer with the windows its page tried to open (`blocked_popups`, in order) as `blockedPopups` and
/// the hint that says how to open one; unchanged when there were none.
Json add_blocked_popups(Json answer, const std::vector<std::string>& blocked_popups);

/// The text of an action whose body this build does not have.
std::string agent_action_unavailable(std::string_view name);

/// The request's arguments against its action's schema (agent_tools.h), as the interface's relay checks them:
/// "browser.type: `submit` must be a boolean or a string". A request in the array form, or one naming no known
/// action, is left to the record reader.
std::expected<void, std::string> check_action_arguments(const Json& request);

/// Runs one agent request (checked by `check_action_arguments` first); `by` names the caller ("Agent" when none
/// or empty).
std::expected<Json, std::string> run_agent_action(const BrowserArea& area, const Json& request,
                                                  const std::optional<std::string>& by);

/// {profiles: [{id, name, color}], default: the default profile's id}, read under the state's lock.
Json agent_profiles_json(BrowserState& state);

// ---- Developer tools (agent_devtools.cc) ----

/// Waits until the tab's network log holds a finished request whose address holds `text` (any case) that no
/// wait reported yet, counting from the agent's last acting step when it was at most 30 s ago. Answers
/// {request: summary}. Errors: "tab gone", the time-out text. Blocks.
std::expected<Json, std::string> agent_wait_for_request(BrowserEngine& engine, const std::string& tab,
                                                        const std::string& text, std::chrono::milliseconds timeout);
/// Marks where the tab's network log stood at an acting step of the agent.
void note_acting_step(BrowserEngine& engine, const std::string& tab);
/// The page's source ({url, contentType, from, chars, truncated, text}), at most `max_chars` (1000 to
/// 20,000,000) characters.
std::expected<Json, std::string> fetch_tab_source(BrowserEngine& engine, const std::string& tab, uint64_t max_chars);
/// Saves the page into the Downloads folder in a save format; answers {path, name, bytes, download}. Only
/// "html" is written here; the others answer their refusals after the tab is awake.
std::expected<Json, std::string> save_tab_page(BrowserEngine& engine, const std::string& tab, std::string_view format);
/// Applies (or with `reset` clears) the tab's emulation, makes the page and its later documents follow it and
/// reloads a web page for a new user agent when `reload` (not a page holding unsent text, nor one that answers a
/// posted form); answers {emulation, pending?, reloaded?, unsent?}.
std::expected<Json, std::string> apply_tab_emulation(BrowserEngine& engine, const std::string& tab,
                                                     const EmulationChange& change, bool reset, bool reload);

/// `browser_agent` ({action, by}, or {args: {action, by}}), `browser_agent_schema` (the tool catalogue; with {flags:
/// true} each entry also carries `readOnly` and `tool`), `browser_agent_effect` ({action}: {effect} "read" or
/// "change" for that call), `browser_agent_target`, `browser_agent_handoff` and `browser_agent_takeover`.
CommandTable browser_agent_commands(BrowserArea area);

// ---- The agent's hold on a tab ----

/// Notes a step on the tab's agent log, makes it the agents' tab and tells the interface ("browser:open" with
/// `first` when the agent was not yet active there, `reveal` when the settings ask for that as well).
void record_agent_step(BrowserEngine& engine, const std::string& tab, const std::string& by, const std::string& label);

/// A hand-off message with its white space runs made single spaces, cut to 300 characters and "…"; the
/// refusal when nothing is left.
std::expected<std::string, std::string> normalize_handoff_message(std::string_view message);
/// Asks the user to do a step in the tab and waits (checking every `period`) until they press Done, dismiss
/// it, take the tab over, the request is withdrawn, the tab closes or the time (1 to 900 s, default 120 s) is
/// up. Answers {done, reason, page?}. Blocks: run it off the main thread.
std::expected<Json, std::string> agent_handoff(BrowserEngine& engine, const std::string& tab, const std::string& by,
                                               std::string_view message, std::optional<uint64_t> timeout_ms,
                                               std::chrono::milliseconds period = std::chrono::milliseconds(200));
/// The user's answer to a pending hand-off. Error "no hand-off is waiting on tab <id>".
std::expected<void, std::string> answer_agent_handoff(BrowserEngine& engine, const std::string& id, bool done);
/// The user takes the tab from the agent (`paused`) or gives it back. Error "no tab <id>".
std::expected<void, std::string> set_agent_takeover(BrowserEngine& engine, const std::string& id, bool paused);
/// Which tab, session and profile an action would touch, and whether that profile needs the user's consent:
/// {tab, session, profile, profileName, needsConsent}; nulls when no tab resolves.
std::expected<Json, std::string> agent_action_target(const BrowserArea& area, const Json& action);
/// The gate of what an agent's call names, for the sessions in it: for each item, {session: <a session object,
/// or a sign-in source {tab} / {profile}>} or {profile: <id>}, why agents may not use it (a profile or web app the
/// user does not share, an unknown profile), or null. An item it cannot read is null: the action's own reader
/// refuses it.
std::expected<Json, std::string> agent_sessions_reach(const BrowserArea& area, const Json& items);
/// The tabs whose pages agents may not see (a profile or web app the user does not share, by the same rule):
/// what an agent's picture of a window paints over.
std::vector<std::string> tabs_agents_may_not_see(const BrowserArea& area);

// ---- Sharing with agents ----

inline constexpr std::string_view kHiddenSessionText =
    "(hidden: the user does not share this signed-in session with agents)";

/// The sharing rule of one session key (a profile id, or "app:<id>"): false when the browser settings turn
/// sharing off, or list the key under `notSharedWithAgents`.
bool is_shared_with_agents(const Json& settings, std::string_view key);
/// False for a profile (or web-app) session that the settings do not share; true for every other session.
bool is_session_shared_with_agents(const Json& settings, const SessionSpec& session);
/// The refusal of a session agents may not use (an unknown profile included), or nothing.
std::expected<void, std::string> agent_check_session_shared(BrowserState& state, const Json& settings,
                                                            const SessionSpec& session);

// ---- Listings ----

/// A tab's passkey notice for agents: {op, note, origin (only where the session is shared)}.
Json passkey_agent_value(const PasskeyNotice& notice, bool shared);
/// One agent tab object per tab, in order; url and title hidden where the session is not shared; with a
/// memory report, `memoryMb` and `keptAwake` from its rows.
Json tabs_to_agent_values(const std::vector<TabInfo>& tabs, const Json& settings,
                          const std::optional<MemoryReport>& memory, const std::vector<TabPopup>& popups = {});
/// The objects of the tab's pop-up windows, in the order they opened; a hidden session's texts are hidden.
Json tab_popup_values(const std::string& tab, bool shared, const std::vector<TabPopup>& popups);
/// The `memory` action's answer: a row per tab (hidden where not shared), totals in MB and a summary line.
Json memory_agent_value(BrowserEngine& engine, const MemoryReport& report);
/// "512 MB" below 1024 MiB, "1.5 GB" from there.
std::string memory_size_text(uint64_t bytes);

/// The error text an open alert, confirm or prompt gives the actions it stops.
std::string describe_blocking_dialog(const PageDialog& dialog);
/// The agents' description of an open page dialog.
Json describe_page_dialog(const PageDialog& dialog);

/// The refusal of an address whose http, https or ftp sign-in carries a password, or nothing.
std::expected<void, std::string> check_address_password(const Json& settings, std::string_view input);

}  // namespace q7::browser
