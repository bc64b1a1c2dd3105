// Interface commands of a tab's life beyond opening and closing: restoring the tabs a window kept, the
// recently closed tabs, moving tabs between windows, and page dialogs and passkey notices.
#include "browser/address/address.h"
#include "browser/browser.h"
#include "browser/data/record_io.h"
#include "browser/data/tab_files.h"
#include "browser/engine/dialogs.h"
#include "core/headless.h"
#include "util/log.h"

namespace q7::browser {
namespace {

// Runs the commands that bring tabs back, list closed ones, move, sleep, wake or mute them, and
// answer their dialogs and passkey notices. Restoring reads the whole list into RestoredTab
// records first, and then creates the tabs asleep under their old ids. The functions that read the
// stored profiles load the state first and hold its lock while they look. The limit here is the
// number of characters kept of a restored title.
constexpr size_t kRestoredTitleLimit = 300;

std::string tab_life_invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// One tab as the interface hands it back for restoring. The id is reused for the new tab, and the
// title is needed because a tab created asleep may have none of its own.
struct RestoredTab {
  std::string id;
  std::string url;
  std::string title;
  SessionSpec session;
  bool pinned = false;
};

// Reads one record given as an object or an array. The id and address must be there; a missing
// title becomes empty and a missing pinned becomes false.
Result<RestoredTab> restored_tab_from_value(const Json& value) {
  // An array too short to reach the title is refused by its length: two entries give "invalid
  // length 2, expected struct RestoredTab with 5 elements".
  if (value.is_array() && value.size() < 3) {
    return std::unexpected(Error::parse("invalid length " + std::to_string(value.size()) +
                                        ", expected struct RestoredTab with 5 elements"));
  }
  auto members = record_members(value, {"id", "url", "title", "session", "pinned"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  RestoredTab t{.id = r.required<std::string>("id"),
                .url = r.required<std::string>("url"),
                .title = r.defaulted<std::string>("title", "")};
  t.session = r.sub<SessionSpec>(
      "session", [](const Json& v) { return session_spec_from_value(v); }, true);
  t.pinned = r.defaulted<bool>("pinned", false);
  if (!r.ok()) return std::unexpected(r.error());
  return t;
}

// Cuts UTF-8 text after count code points without splitting one. Bytes of the form 10xxxxxx
// continue a character and are not counted. With count 2, the text "aéb" takes four bytes; the
// loop stops at the b, at byte 3, and returns "aé". Shorter text comes back whole.
std::string first_characters(const std::string& text, size_t count) {
  size_t seen = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, at);
}

// Creates the tabs in list order and answers with those that now exist. A record that cannot be
// restored is skipped, so one bad tab does not cost the window the others.
std::expected<Json, std::string> restore_tabs(BrowserEngine& engine, const std::vector<RestoredTab>& tabs,
                                              const std::string& window) {
  auto& state = engine.state();
  if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  std::vector<TabInfo> restored;
  for (const auto& record : tabs) {
    // A tab that is still open keeps its id and is not created a second time.
    if (!is_tab_id(record.id) || engine.tab_info(record.id)) continue;
    SessionSpec session = record.session;
    {
      // The lock covers the look at the profile file and ends with this block, before create_tab
      // runs. The reference to the file must not be used beyond it.
      auto guard = state.lock();
      const auto& file = state.stores().profile_file;
      if (session.kind == SessionSpec::Kind::kProfile &&
          std::ranges::none_of(file.profiles, [&](const Profile& p) { return p.id == session.text; })) {
        // The profile was removed since the tab was kept, so the tab moves to the profile chosen
        // when none is named.
        session = SessionSpec::profile(effective_profile_id(file, std::nullopt));
      }
    }
    if (session.kind == SessionSpec::Kind::kApp) continue;
    // A window session is tied to its window, so it is bound to the window that restores the tab
    // and not to the one it came from.
    if (session.kind == SessionSpec::Kind::kWindow) session = SessionSpec::window(window);
    // Created asleep, so restoring many tabs does not load all their pages at once.
    auto tab = engine.create_tab(TabOpenRequest{.session = session,
                                                .url = record.url,
                                                .opened_by = "user",
                                                .window = window,
                                                .reuse_id = record.id,
                                                .asleep = true});
    if (!tab) continue;
    if ((tab->title.empty() && !record.title.empty()) || record.pinned) {
      engine.change_tab(tab->id, [&](TabInfo& info, TabAgentHold&) {
        // The title is tested again inside the change, as the tab may have got one since it was
        // created; a real title wins over the kept one.
        if (info.title.empty()) info.title = first_characters(record.title, kRestoredTitleLimit);
        info.pinned = record.pinned;
        return true;
      });
    }
    // Read again because the copy from create_tab lacks the title and pin set above. A tab that is
    // gone by now is left out.
    if (auto now = engine.tab_info(tab->id)) restored.push_back(*now);
  }
  std::string out;
  write_tab_list_json(restored, out);
  return parse_json(out).value();
}

// Lists the closed tabs that can still be reopened, leaving out those whose session can no longer
// be used.
std::expected<Json, std::string> closed_tabs(BrowserEngine& engine) {
  auto& state = engine.state();
  if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  auto dir = state.data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto closed = list_closed_tabs(*dir / "tabstate");
  Json out = Json::array();
  for (const auto& tab : closed) {
    // A saved state can belong to a tab that is open again; such a tab is not a closed one.
    if (engine.tab_info(tab.id)) continue;
    auto kind = tab.session.kind;
    if (kind == SessionSpec::Kind::kClean || kind == SessionSpec::Kind::kApp) continue;
    if (kind == SessionSpec::Kind::kProfile) {
      // Locked afresh for each profile tab and let go at the end of this block. A tab whose
      // profile has been removed is not listed.
      auto guard = state.lock();
      const auto& profiles = state.stores().profile_file.profiles;
      if (std::ranges::none_of(profiles, [&](const Profile& p) { return p.id == tab.session.text; })) continue;
    }
    out.push_back(closed_tab_item_to_value(tab));
  }
  return out;
}

std::expected<void, std::string> answer_passkey(BrowserEngine& engine, const std::string& id, bool open) {
  auto info = engine.tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  // Without a notice there is nothing to answer: a second answer succeeds and opens nothing, even
  // when open is true.
  if (!info->passkey) return {};
  // The notice goes before the outcome is known, so it stays gone when the user declines and also
  // when opening the other browser fails.
  engine.clear_passkey_notice(id);
  if (!open) return {};
  auto lower = info->url.substr(0, 8);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return std::unexpected(std::string("only web pages open in another browser"));
  }
  if (is_headless()) {
    log_line("q7 headless: not doing opening a page in another browser");
    return std::unexpected(std::string("q7 runs in background mode (Q7_HEADLESS): no other browser is opened"));
  }
  return engine.dialogs().open_in_other_browser(info->url);
}

}  // namespace

void add_tab_life_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_tabs_restore", [engine](const CallContext& call, const Json& args) -> CommandResult {
    // A missing list and a null one are the same error; an empty list is valid and restores
    // nothing.
    const Json* list = args.is_object() && args.contains("tabs") && !args["tabs"].is_null() ? &args["tabs"] : nullptr;
    if (list == nullptr) {
      return std::unexpected(tab_life_invalid_args("tabs", "browser_tabs_restore",
                                                   "command browser_tabs_restore missing required key tabs"));
    }
    if (!list->is_array()) {
      return std::unexpected(tab_life_invalid_args(
          "tabs", "browser_tabs_restore", std::string("invalid type: ") + list->type_name() + ", expected a sequence"));
    }
    std::vector<RestoredTab> tabs;
    // The whole list is read before a tab is created. A malformed record fails the command with
    // nothing restored, unlike a well-formed one that restore_tabs skips.
    for (const auto& item : *list) {
      auto read = restored_tab_from_value(item);
      if (!read) return std::unexpected(tab_life_invalid_args("tabs", "browser_tabs_restore", read.error().message));
      tabs.push_back(std::move(*read));
    }
    auto answer = restore_tabs(*engine, tabs, call.window);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }));
  table.push_back(async("browser_tabs_closed", [engine](const CallContext&, const Json&) -> CommandResult {
    auto answer = closed_tabs(*engine);
    if (!answer) return std::unexpected(answer.error());
    return *answer;
  }));
  table.push_back(async("browser_tabs_move", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tabs_move", args);
    auto ids = a.required<std::vector<std::string>>("ids");
    auto window = a.required<std::string>("window");
    if (!a.ok()) return std::unexpected(a.error());
    for (const auto& id : ids) {
      // Stops at the first tab that cannot be moved. With three ids and a failure at the second,
      // the first has moved and the third is not tried.
      if (auto moved = engine->move_tab_to_window(id, window); !moved) return std::unexpected(moved.error());
    }
    return Json(nullptr);
  }));
  // Wraps commands whose one argument is a tab id. The name is kept as a bare pointer and read
  // again at each call, so it must be a string literal or live as long as the table.
  auto by_id = [engine](const char* name, auto body) {
    return async(name, [engine, name, body](const CallContext&, const Json& args) -> CommandResult {
      ArgReader a(name, args);
      auto id = a.required<std::string>("id");
      if (!a.ok()) return std::unexpected(a.error());
      return body(*engine, id);
    });
  };
  table.push_back(by_id("browser_tab_sleep", [](BrowserEngine& e, const std::string& id) -> CommandResult {
    auto slept = e.sleep().sleep_tab(id);
    if (!slept) return std::unexpected(slept.error());
    // The answer repeats the id and takes the freed value out of the sleep result.
    return OrderedJson{{"asleep", id}, {"freed", (*slept)["freed"]}};
  }));
  table.push_back(by_id("browser_tab_wake", [](BrowserEngine& e, const std::string& id) -> CommandResult {
    if (auto woke = e.sleep().wake_tab(id); !woke) return std::unexpected(woke.error());
    return OrderedJson(nullptr);
  }));
  table.push_back(by_id("browser_tab_restart", [](BrowserEngine& e, const std::string& id) -> CommandResult {
    auto freed = e.sleep().restart_tab(id);
    if (!freed) return std::unexpected(freed.error());
    return OrderedJson(*freed);
  }));
  table.push_back(async("browser_memory", [engine](const CallContext&, const Json&) -> CommandResult {
    // The report is collected after the stores are loaded; a failed load ends the command.
    if (auto loaded = engine->state().ensure_loaded(); !loaded) return std::unexpected(loaded.error());
    auto report = engine->sleep().collect_memory_report();
    if (!report) return std::unexpected(report.error());
    return memory_report_to_value(*report);
  }));
  table.push_back(async("browser_tab_mute", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_tab_mute", args);
    auto id = a.required<std::string>("id");
    auto audio = a.optional<bool>("audio");
    auto camera = a.optional<bool>("camera");
    auto microphone = a.optional<bool>("microphone");
    if (!a.ok()) return std::unexpected(a.error());
    // A switch that was not given is passed on empty, which keeps it apart from an explicit false.
    auto tab = engine->sleep().set_tab_muted(id, audio, camera, microphone);
    if (!tab) return std::unexpected(tab.error());
    return parse_ordered_json(tab_info_text(*tab)).value();
  }));
  table.push_back(async("browser_dialog_answer", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_dialog_answer", args);
    auto tab = a.required<std::string>("tab");
    auto id = a.required<uint64_t>("id");
    if (!a.ok()) return std::unexpected(a.error());
    // The answer is read beside the ArgReader because dialog_answer_from_value needs the raw
    // value. By now a.ok() has shown that the arguments hold the tab and id.
    const Json* value = args.contains("answer") && !args["answer"].is_null() ? &args["answer"] : nullptr;
    if (value == nullptr) {
      return std::unexpected(tab_life_invalid_args("answer", "browser_dialog_answer",
                                                   "command browser_dialog_answer missing required key answer"));
    }
    auto answer = dialog_answer_from_value(*value);
    if (!answer)
      return std::unexpected(tab_life_invalid_args("answer", "browser_dialog_answer", answer.error().message));
    if (auto answered = engine->dialogs().answer_page_dialog(tab, id, *answer); !answered) {
      return std::unexpected(answered.error());
    }
    return Json(nullptr);
  }));
  table.push_back(async("browser_dialog_choose", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_dialog_choose", args);
    auto tab = a.required<std::string>("tab");
    auto id = a.required<uint64_t>("id");
    if (!a.ok()) return std::unexpected(a.error());
    if (!engine->capabilities().dialogs) return std::unexpected(std::string(kFileChooserRefusal));
    // q7 shows its own file chooser with every chooser a page opens; the user answers there.
    auto info = engine->tab_info(tab);
    auto open = info ? info->dialog : std::nullopt;
    // An answer with an empty file list stands in for a choice, so the check can tell whether the
    // tab's open dialog has this id and takes files. An unknown tab goes in as one without a
    // dialog.
    if (auto misfit = page_dialog_misfit(open, tab, id, DialogAnswer{.files = std::vector<std::string>{}})) {
      return std::unexpected(*misfit);
    }
    // Refused last, so a wrong tab or id is reported first even in background mode.
    if (is_headless()) return std::unexpected(std::string(kHeadlessChooserRefusal));
    return Json(nullptr);
  }));
  table.push_back(sync("browser_passkey_answer", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_passkey_answer", args);
    auto id = a.required<std::string>("id");
    auto open = a.required<bool>("open");
    if (!a.ok()) return std::unexpected(a.error());
    if (auto done = answer_passkey(*engine, id, open); !done) return std::unexpected(done.error());
    return Json(nullptr);
  }));
}

}  // namespace q7::browser
