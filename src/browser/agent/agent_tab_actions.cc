// The browser agent's actions on a tab or pop-up as a whole: the wrapper every tab action runs in (target, hold,
// sharing, dialogs, wake), and the tab's life: close, select, navigate, history steps, state, zoom, dialogs,
// duplicate, hand-off, sleep, wake and mute. The page's own actions are in agent_page_reading.cc (snapshot, find,
// frames, wait, read) and agent_page_input.cc (click, type, choose, fill, drag, files).
#include <cmath>
#include <thread>

#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_internal.h"
#include "browser/agent/agent_tools.h"
#include "browser/data/settings.h"
#include "browser/engine/dialogs.h"
#include "core/clock.h"

namespace q7::browser::agent_run {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTakenOver =
    "the user took over this tab — ask them to hand it back (“Let agent continue”), or open a new tab";

// A pop-up is refused with the pop-ups' own wording, so naming one does not close the tab it
// belongs to. A `place` that cannot be read counts as a default `Closing` rather than as an error.
std::expected<Json, std::string> run_close(const Run& run, const Target& target) {
  if (target.popup) return std::unexpected(run.engine().popups().refusal(target.tab, *target.popup));
  Closing place;
  if (run.action.has("place")) place = closing_from_value(run.action.value("place")).value_or(Closing{});
  // Set after `place` is read, so it replaces whatever the arguments brought in for it.
  place.closed_by = "agent";
  if (auto closed = run.engine().close_tab(target.tab, sanitize_closing(place)); !closed)
    return std::unexpected(closed.error());
  return Json{{"closed", target.tab}};
}

}  // namespace

// Loads an address and answers with what came of it: an error, a download or a summary of the
// page. The order of the checks after the wait decides which one the agent hears about.
std::expected<Json, std::string> act_navigate(const Run& run, const Target& target, const TabInfo& info) {
  auto url = *run.action.text("url");
  // Outside a clean session an address must pass the password check before any load starts; a
  // clean session skips it.
  if (!is_clean(info)) {
    if (auto refused = check_address_password(run.settings(), url); !refused) return std::unexpected(refused.error());
  }
  auto& engine = run.engine();
  // Read before the navigation: the wait and the download lookup both count from this number. Read
  // afterwards, it could already include a quick load, and the wait would then look for one more.
  auto seq = engine.load_seq(target.tab);
  auto address = engine.navigate_tab(target.tab, url, LoadBy::kAgent);
  if (!address) return std::unexpected(address.error());
  // What the wait returns is not looked at. A page still loading after 30 seconds is answered from
  // the tab's present state, not as a failure.
  engine.wait_for_load(target.tab, seq, 30s);
  auto now = engine.tab_info(target.tab);
  if (now && now->load_error) return std::unexpected("could not load " + *address + ": " + *now->load_error);
  // An address that turns into a download brings no page to summarise, so its download row is the
  // answer. Counting from `seq` keeps out a download the tab started earlier.
  if (auto download = engine.downloads().tab_download_since(target.tab, seq))
    return Json{{"url", *address}, {"download", agent_download_row(engine, (*download)["id"].get<std::string>())}};
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab, *address);
}

namespace {

// A step of the tab's history or load: `word` is the engine's.
std::expected<Json, std::string> run_go(const Run& run, const Target& target, std::string_view word, bool stop) {
  auto& engine = run.engine();
  // Taken before the step, as in act_navigate, so that a load ending at once is still seen as new.
  auto seq = engine.load_seq(target.tab);
  if (auto done = engine.tab_go(target.tab, std::string(word), LoadBy::kAgent); !done) {
    return std::unexpected(done.error());
  }
  // Back and forward may stay in the page (an entry of a hash link or pushState): no load ends then.
  engine.wait_for_load(target.tab, seq, stop ? 2s : 15s, word == "back" || word == "forward");
  // A stop ends here: a load error left on the tab does not make it fail, and no title is waited
  // for.
  if (stop) return tab_page_summary(engine, target.tab);
  auto now = engine.tab_info(target.tab);
  // The step was given no address of its own, so the error names the one the tab now shows.
  if (now && now->load_error) return std::unexpected("could not load " + now->url + ": " + *now->load_error);
  wait_for_tab_title(engine, target.tab);
  return tab_page_summary(engine, target.tab);
}

// Puts together two sources: the page's own answer to "glance" (focus and title) and the engine's
// record of the tab. The page's part may fail without failing the action; the engine's part then
// stands alone.
std::expected<Json, std::string> run_state(const Run& run, const Target& target) {
  auto& engine = run.engine();
  // The page's own title wins over the one last reported: a click's title change may still be on its way.
  Json focused;
  std::optional<std::string> page_title;
  // A page held by one of its own dialogs runs no script: asking it would only wait out the time limit.
  auto before = engine.tab_info(target.tab);
  bool held = before && before->dialog;
  // A held page gets an error in place of an answer, so it takes the same path as a page that
  // failed to answer: `focused` stays null and the title is the engine's.
  if (auto answer = held ? std::expected<Json, std::string>(std::unexpected(std::string()))
                         : page_op(engine, target, "glance", Json::object(), 10s);
      answer && answer->is_object()) {
    // An object with a null `ref` means the page answered and named no focused element. A plain
    // null means the page was not asked, did not answer, or the target is a pop-up.
    if (!target.popup) focused = (*answer)["focused"].is_object() ? (*answer)["focused"] : Json{{"ref", nullptr}};
    if ((*answer)["title"].is_string()) page_title = (*answer)["title"].get<std::string>();
  }
  // Read again because the glance may have taken up to 10 seconds; `before` only served to tell
  // whether the page could be asked.
  auto info = engine.tab_info(target.tab);
  uint64_t pending = 0;
  {
    // The records are counted under the state's lock, and the block ends it before the engine is
    // asked for anything more.
    auto guard = run.area.state->lock();
    for (const auto& record : run.area.state->stores().downloads.records) {
      // Each match adds 1. One record of this tab in "confirm", one in "downloading" and one in
      // another state give 2.
      pending += record.tab == target.tab && (record.state == "confirm" || record.state == "downloading");
    }
  }
  // If the tab is gone by now, the fields read from it are null and the zoom is 100, so the answer
  // keeps its shape. The page's title is used for a tab only; with a pop-up as target the title is
  // the one in the tab's record.
  Json answer = {
      {"url", info ? Json(info->url) : Json()},
      {"title", info ? Json(page_title && !target.popup ? *page_title : info->title) : Json()},
      {"loading", info ? Json(info->loading) : Json()},
      {"canGoBack", info ? Json(info->can_go_back) : Json()},
      {"canGoForward", info ? Json(info->can_go_forward) : Json()},
      {"zoomPercent", info ? zoom_percent_value(info->zoom) : Json(100.0)},
      {"focused", focused},
      {"popups", tab_popup_values(target.tab, info && is_session_shared_with_agents(run.settings(), info->session),
                                  engine.popups().list())},
      {"pendingDownloads", pending},
      {"agent", info ? Json{{"active", info->agent.active},
                            {"paused", info->agent.paused},
                            {"handoff", info->agent.handoff ? Json(*info->agent.handoff) : Json()}}
                     : Json()},
      {"capabilities", agent_capabilities(engine.capabilities())}};
  // `dialog` and `loadError` are present only when there is one. run_tab_action sees this `dialog`
  // and does not add its own.
  if (info && info->dialog) answer["dialog"] = describe_page_dialog(*info->dialog);
  if (info && info->load_error) answer["loadError"] = *info->load_error;
  return answer;
}

// A number as an agent wrote it: whole numbers without a fraction, others in their shortest form.
std::string agent_number_text(double value) {
  // The bound keeps the cast within what int64_t holds, and the finite test keeps out infinities
  // and NaN, which have no integer value. So 600.0 is written "600", while 12.5 goes on to the
  // JSON form.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  return Json(value).dump();
}

// Sets the zoom when `zoomPercent` is a number, and otherwise only reports it. The engine takes a
// factor, so 150 is passed on as 1.5.
std::expected<Json, std::string> run_viewport(const Run& run, const Target& target) {
  auto& engine = run.engine();
  const auto& wanted = run.action.value("zoomPercent");
  if (wanted.is_number()) {
    double percent = wanted.get<double>();
    // Written as a negated range so that NaN is refused too: its comparisons are false, and a test
    // for "below 25 or above 500" would let it through.
    if (!(percent >= 25 && percent <= 500)) {
      return std::unexpected("zoomPercent must be 25–500 (got " + agent_number_text(percent) + ")");
    }
    if (auto set = engine.set_tab_zoom(target.tab, percent / 100); !set) return std::unexpected(set.error());
  }
  // Read back from the engine, so the answer is the zoom the tab has and not an echo of the
  // argument.
  auto info = engine.tab_info(target.tab);
  return Json{{"zoomPercent", info ? zoom_percent_value(info->zoom) : Json(100.0)}};
}

}  // namespace

// Answers the dialog open on the target. The dialog is looked up first, then the password rule is
// applied, and only then is a missing dialog reported, so a password refusal comes before that
// error.
std::expected<Json, std::string> act_dialog(const Run& run, const Target& target, const TabInfo& info) {
  const auto& a = run.action;
  // Without `accept` the dialog is dismissed, and without `mute` nothing is muted. The texts stay
  // optional, so one left out can be told from an empty one.
  DialogAnswer answer{.accept = a.flag("accept").value_or(false),
                      .text = a.text("text"),
                      .username = a.text("username"),
                      .password = a.text("password"),
                      .mute = a.flag("mute").value_or(false)};
  if (a.value("files").is_array()) answer.files = a.value("files").get<std::vector<std::string>>();
  // Asks for the tab's present dialog, and falls back to the caller's `info` when the tab can no
  // longer be read.
  auto open = run.engine().tab_info(target.tab).value_or(info).dialog;
  // A tab and its pop-up share one dialog field. A dialog of the pop-up cannot be answered through
  // the tab's id, nor the tab's through the pop-up's: it then counts as no dialog.
  if (open && open->popup != target.popup.has_value()) open.reset();
  if (auto refused = password_refusal_note(open, answer.accept, answer.password, is_clean(info))) {
    return std::unexpected(*refused);
  }
  if (!open) return std::unexpected(check_page_dialog_answer(open, target.id_text(), std::nullopt, answer));
  // The answer carries the id of the dialog read above, which ties it to the one the checks were
  // made on.
  if (auto answered = run.engine().dialogs().answer_page_dialog(target.tab, open->id, answer); !answered) {
    return std::unexpected(answered.error());
  }
  return Json{{"answered", dialog_kind_value(open->kind)}, {"accept", answer.accept}};
}

// Opens a copy in the same session and window, tells the interface, then records the step on the
// copy. run_tab_action records its own step on the original, so both tabs show where the copy came
// from.
std::expected<Json, std::string> act_duplicate(const Run& run, const Target& target, const TabInfo& info) {
  auto& engine = run.engine();
  // Must come before the copy is created, so that the view state is there for it. A sleeping tab
  // is skipped.
  if (!info.asleep) engine.sleep().keep_view_state(target.tab);
  auto copy = engine.create_tab(TabOpenRequest{.session = info.session,
                                               .url = info.url,
                                               .opened_by = "agent",
                                               .window = info.window,
                                               .duplicate_of = target.tab});
  if (!copy) return std::unexpected(copy.error());
  std::string tab_text = tab_info_text(*copy);
  // With `select` and `reveal` false, the interface learns of the new tab without being asked to
  // bring it forward.
  engine.announce("browser:open", Json{{"tab", Json::parse(tab_text)},
                                       {"select", false},
                                       {"reveal", false},
                                       {"agent", true},
                                       {"openerTab", target.tab},
                                       {"by", run.by}});
  record_agent_step(engine, copy->id, run.by, "Duplicate of " + target.tab);
  return Json{{"duplicate", copy->id}, {"url", copy->url}};
}

// Finds the tab or pop-up an action means. For a pop-up, `tab` is the tab it belongs to while
// `id_text()` names the pop-up itself, which is why the refusal can point to the tab.
std::expected<Target, std::string> resolve_action_target(const Run& run) {
  auto target = resolve_agent_target(run.engine(), run.action.text("tab"));
  if (!target) return std::unexpected(target.error());
  if (target->popup && !action_allowed_on_popup(run.action)) {
    return std::unexpected("pop-up " + target->id_text() +
                           " takes page actions only (snapshot, click, hover, type, press, selectOption, check, "
                           "scroll, wait for selector / text, eval, links, close) — pass its tab " +
                           target->tab + " for the rest");
  }
  return target;
}

// Runs one action body on its target. The refusals (taken over, not shared, held by a dialog) come
// before the step is recorded and the tab woken, so a refused call leaves no step and wakes
// nothing. After that the tab is woken if need be, the body runs, and an open dialog is added to
// its answer.
std::expected<Json, std::string> run_tab_action(const Run& run, TabHandler body) {
  const auto& action = run.action;
  auto& engine = run.engine();
  auto target = resolve_action_target(run);
  if (!target) return std::unexpected(target.error());
  auto info = engine.tab_info(target->tab);
  if (!info) return std::unexpected("no tab " + target->tab + " — list them with browser.tabs");
  bool acting = action_is_acting(action);
  // Only acting actions stop here; the others still work while the user holds the tab.
  if (acting && info->agent.paused) return std::unexpected(std::string(kTakenOver));
  if (auto shared = agent_check_session_shared(*run.area.state, run.settings(), info->session); !shared) {
    return std::unexpected(shared.error());
  }
  // A dialog blocks only the side it is on: one in a pop-up does not stop an action on the tab
  // itself. Kinds other than alert, confirm and prompt let the action go on.
  if (action_blocked_by_dialog(action) && info->dialog && info->dialog->popup == target->popup.has_value()) {
    auto kind = info->dialog->kind;
    if (kind == PageDialogKind::kAlert || kind == PageDialogKind::kConfirm || kind == PageDialogKind::kPrompt) {
      return std::unexpected(describe_blocking_dialog(*info->dialog));
    }
  }
  // Recorded before the body runs, so a failure's "✕" note follows the step it belongs to.
  if (auto step = describe_agent_step(action); step && !step->empty())
    record_agent_step(engine, target->tab, run.by, *step);
  if (acting) note_acting_step(engine, target->tab);
  // A tab already on its way awake counts as well, since the body must not start before the waking
  // is done.
  if (action_wakes_tab(action) && (info->asleep || info->waking)) {
    if (auto awake = engine.sleep().ensure_tab_awake(target->tab); !awake) {
      engine.note_agent_step(target->tab, run.by, "✕ " + awake.error(), false);
      return std::unexpected(awake.error());
    }
    // The earlier copy still describes the sleeping tab. The body gets the present state, for
    // example for act_back's `can_go_back`, and the tab may also have closed in the meantime.
    info = engine.tab_info(target->tab);
    if (!info) return std::unexpected("no tab " + target->tab + " — list them with browser.tabs");
  }
  auto answer = body(run, *target, *info);
  // The action opened an alert, confirm or prompt (a click whose handler asks, say): it went as far as the page
  // let it, and its answer is the dialog, described below, for the agent to answer next.
  if (!answer && answer.error() == kPageDialogOpened) answer = Json::object();
  if (!answer) {
    engine.note_agent_step(target->tab, run.by, "✕ " + answer.error(), false);
    return answer;
  }
  // A body that reported a dialog itself keeps its own. For a click that opened a confirm, the
  // answer was made an empty object above and here becomes `{dialog: ...}`.
  if (answer->is_object() && !answer->contains("dialog")) {
    if (auto now = engine.tab_info(target->tab); now && now->dialog)
      (*answer)["dialog"] = describe_page_dialog(*now->dialog);
  }
  // Names the target as addressed, so a pop-up's answer carries the pop-up's id and not its tab's.
  return Json{{"tab", target->id_text()}, {"result", std::move(*answer)}};
}

// ---- The actions' bodies ----

// The agent hands the tab back before anything else is asked of it.
std::expected<Json, std::string> act_release(const Run& run) {
  // This action has only the run to go by and finds its target itself. None of run_tab_action's
  // steps apply: no hold, sharing or dialog check, no recorded step and no waking. Naming a pop-up
  // releases its whole tab.
  auto target = resolve_action_target(run);
  if (!target) return std::unexpected(target.error());
  run.engine().release_agent_tab(target->tab);
  return Json{{"released", target->tab}};
}

std::expected<Json, std::string> act_close(const Run& run, const Target& target, const TabInfo&) {
  return run_close(run, target);
}

std::expected<Json, std::string> act_select(const Run& run, const Target& target, const TabInfo&) {
  run.engine().announce("browser:select-tab", Json{{"tab", target.tab}});
  // The announcement brings no reply, so this gives the interface a moment to switch before the
  // agent's next action. `selected` therefore says that the switch was asked for, not that it was
  // seen to happen.
  std::this_thread::sleep_for(250ms);
  return Json{{"selected", target.tab}};
}

// Refuses at once when there is no earlier entry; otherwise run_go could spend its 15 seconds on a
// step that starts nothing.
std::expected<Json, std::string> act_back(const Run& run, const Target& target, const TabInfo& info) {
  if (!info.can_go_back) return std::unexpected(std::string("no page to go back to in this tab"));
  return run_go(run, target, "back", false);
}

std::expected<Json, std::string> act_forward(const Run& run, const Target& target, const TabInfo& info) {
  if (!info.can_go_forward) return std::unexpected(std::string("no page to go forward to in this tab"));
  return run_go(run, target, "forward", false);
}

std::expected<Json, std::string> act_reload(const Run& run, const Target& target, const TabInfo&) {
  // Only an explicit `hard: true` picks the hard reload; false and a missing flag both give the
  // plain one.
  return run_go(run, target, run.action.flag("hard") == true ? "hardReload" : "reload", false);
}

std::expected<Json, std::string> act_stop(const Run& run, const Target& target, const TabInfo&) {
  return run_go(run, target, "stop", true);
}

std::expected<Json, std::string> act_viewport(const Run& run, const Target& target, const TabInfo&) {
  return run_viewport(run, target);
}

std::expected<Json, std::string> act_state(const Run& run, const Target& target, const TabInfo&) {
  return run_state(run, target);
}

std::expected<Json, std::string> act_handoff(const Run& run, const Target& target, const TabInfo&) {
  // A missing message becomes empty text, while a missing timeout is passed on as missing, which
  // leaves that case to agent_handoff.
  return agent_handoff(run.engine(), target.tab, run.by, run.action.text("message").value_or(""),
                       run.action.unsigned_number("timeoutMs"));
}

std::expected<Json, std::string> act_sleep(const Run& run, const Target& target, const TabInfo&) {
  auto slept = run.engine().sleep().sleep_tab(target.tab);
  if (!slept) return std::unexpected(slept.error());
  const auto& freed = slept->is_object() ? slept->value("freed", Json()) : Json();
  // When the engine gives no unsigned number for the memory freed, the answer says 0 and the sleep
  // still counts as done.
  return Json{{"asleep", true}, {"freedMb", freed.is_number_unsigned() ? rounded_mb(freed.get<uint64_t>()) : 0}};
}

std::expected<Json, std::string> act_wake(const Run& run, const Target& target, const TabInfo&) {
  // The body wakes nothing itself: that is run_tab_action's step before it. What remains is to
  // wait for a title, so the summary does not come too early.
  wait_for_tab_title(run.engine(), target.tab);
  return tab_page_summary(run.engine(), target.tab);
}

std::expected<Json, std::string> act_keep_awake(const Run& run, const Target& target, const TabInfo&) {
  // A missing `on` counts as false, so a call without it turns keep-awake off.
  if (auto done = run.engine().set_keep_awake(target.tab, run.action.flag("on") == true); !done)
    return std::unexpected(done.error());
  return Json{{"keepAwake", run.action.flag("on") == true}};
}

std::expected<Json, std::string> act_mute(const Run& run, const Target& target, const TabInfo&) {
  // The three flags are passed on as optionals, so a missing one stays distinct from false. In the
  // answer, `camera` and `microphone` are null where the result holds no value for them.
  auto muted = run.engine().sleep().set_tab_muted(target.tab, run.action.flag("audio"), run.action.flag("camera"),
                                                  run.action.flag("microphone"));
  if (!muted) return std::unexpected(muted.error());
  return Json{{"muted", muted->muted},
              {"audible", muted->audible},
              {"camera", muted->camera ? Json(*muted->camera) : Json()},
              {"microphone", muted->microphone ? Json(*muted->microphone) : Json()}};
}

}  // namespace q7::browser::agent_run
