// The agent's actions on browsing data around the tabs: clearing a session's data, adding, changing and
// removing profiles, and listing and resetting a session's site-permission decisions.
#include "browser/address/address.h"
#include "browser/agent/agent.h"
#include "browser/agent/agent_internal.h"
#include "util/text.h"

namespace q7::browser {
namespace {

std::string no_profile(std::string_view id) {
  return "no browser profile “" + std::string(id) + "” — list them with browser.profiles";
}

// Serves both as the answer for one profile and as the test that an id exists. It takes the
// state's lock itself, and its callers here call it without holding that lock.
std::expected<Json, std::string> profile_json(BrowserState& state, const std::string& id) {
  auto guard = state.lock();
  const auto& file = state.stores().profile_file;
  auto it = std::ranges::find(file.profiles, id, &Profile::id);
  if (it == file.profiles.end()) return std::unexpected(no_profile(id));
  // Being the default is worked out from the whole file rather than read from the profile, so it
  // also holds when the default is only a fallback.
  return Json{{"id", it->id},
              {"name", it->name},
              {"color", it->color},
              {"default", effective_profile_id(file, std::nullopt) == it->id}};
}

// The session of the action, with a profile session naming an existing profile.
std::expected<SessionSpec, std::string> known_session(BrowserState& state, const Action& action) {
  auto session = session_spec_from_value(action.value("session"));
  if (!session) return std::unexpected(session.error().message);
  if (session->kind == SessionSpec::Kind::kProfile) {
    // Only the failure is of interest; the profile's JSON is dropped. Sessions of other kinds pass
    // without a lookup.
    if (auto found = profile_json(state, session->text); !found) return std::unexpected(found.error());
  }
  return *session;
}

// A session whose decisions can't be read gives an empty list instead of an error, so callers that
// need the error have to ask the engine themselves, as run_permissions_reset does.
Json permission_list(BrowserEngine& engine, const SessionSpec& session) {
  Json list = Json::array();
  if (auto items = engine.permissions().list(session)) {
    // Each item is written out as text and parsed again, which makes it a Json value of its own.
    for (const auto& item : *items) list.push_back(Json::parse(to_compact(item)));
  }
  return list;
}

// Applies name, color and default in that order, each taking effect by itself. When a later one
// fails, the earlier ones stay in place, so an error does not mean that nothing changed.
std::expected<Json, std::string> run_profile_update(const BrowserArea& area, const Action& action) {
  auto& engine = *area.engine;
  auto id = action.text("id").value_or("");
  if (auto found = profile_json(*area.state, id); !found) return found;
  auto name = action.text("name");
  auto color = action.text("color");
  if (!name && !color) {
    // With nothing else given, `default: false` is refused like an empty request, because a
    // profile stops being the default only when another takes its place.
    if (action.flag("default") != true) {
      return std::unexpected(
          "pass name, color (#rrggbb) or default: true (to stop being the default, make another profile the "
          "default)");
    }
  }
  // Checked before the rename, so a malformed color leaves the name untouched too.
  if (color && !is_hex_color(*color)) return std::unexpected("a profile color is #rrggbb");
  if (name) {
    if (auto renamed = engine.profiles().rename(id, *name); !renamed) return std::unexpected(renamed.error());
  }
  if (color) {
    // The change is made under the lock, but the file is written from a copy once the lock is
    // released, so nobody waits for the lock while the disk is busy.
    ProfileFile copy;
    std::filesystem::path data_dir;
    {
      auto guard = area.state->lock();
      auto& file = area.state->stores().profile_file;
      auto it = std::ranges::find(file.profiles, id, &Profile::id);
      // Looked up again, since the profile may have been removed between the first check and
      // taking this lock.
      if (it == file.profiles.end()) return std::unexpected(no_profile(id));
      it->color = *color;
      // Colors are kept in lower case, so #FFAA00 is stored as #ffaa00. The cast is needed because
      // tolower is undefined for negative char values.
      for (auto& c : it->color) c = char(std::tolower(static_cast<unsigned char>(c)));
      copy = file;
      data_dir = area.state->stores().data_dir;
    }
    save_profiles_file(data_dir, copy);
    // Sent after the save and outside the lock, so a listener that reads the profiles finds the
    // new color.
    engine.events().emit("browser:profiles", nullptr);
  }
  if (action.flag("default") == true) {
    if (auto made = engine.profiles().make_default(id); !made) return std::unexpected(made.error());
  }
  // Read back from the state, so the answer shows what is stored rather than what was asked for.
  return profile_json(*area.state, id);
}

// With an `origin` it erases that site's entries from the stored map directly; without one it has
// the engine reset the whole session. Both ways answer with the number of entries removed and with
// the list as it is afterwards.
std::expected<Json, std::string> run_permissions_reset(const BrowserArea& area, const Action& action,
                                                       const SessionSpec& session) {
  auto& engine = *area.engine;
  // Serves two ends: a session whose decisions can't be read fails before any change, and a full
  // reset takes its count from here, as there is nothing left to count afterwards.
  auto before = engine.permissions().list(session);
  if (!before) return std::unexpected(before.error());
  size_t count = 0;
  if (auto origin = action.text("origin")) {
    // White space and closing slashes are taken off, so an origin builds the same key whether or
    // not it was typed with a slash at its end.
    auto trimmed = std::string(trim_unicode_space(*origin));
    while (trimmed.ends_with('/')) trimmed.pop_back();
    {
      auto guard = area.state->lock();
      auto& stores = area.state->stores();
      auto store = resolve_session_store(session, stores.profile_file, area.state->store_context_copy(),
                                         stores.window_guest_sessions, stores.tab_counter);
      if (!store) return std::unexpected(store.error());
      // The key is built without its last part and used as a prefix, so it covers the site's
      // entries of this session whatever permission they are for.
      auto prefix = site_permission_key(store->key, trimmed, "");
      auto& map = stores.site_permissions.get_ref<Json::object_t&>();
      // The map is sorted by key, so entries sharing the prefix lie side by side, starting at
      // lower_bound, and the loop may stop at the first that does not match. The iterator is taken
      // from erase, as the erased one is no longer valid.
      for (auto it = map.lower_bound(prefix); it != map.end() && it->first.starts_with(prefix);) {
        it = map.erase(it);
        ++count;
      }
      // Written while the lock is still held, so the file matches the map as it was just changed.
      save_permissions_file(stores.data_dir, stores.site_permissions);
    }
  } else {
    count = before->size();
    if (auto reset = engine.permissions().reset(session); !reset) return std::unexpected(reset.error());
  }
  return Json{{"reset", count}, {"permissions", permission_list(engine, session)}};
}

uint64_t agent_data_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned; it becomes 0 instead.
  return ms < 0 ? 0 : uint64_t(ms);
}

// The agent's profile (the default one when none is named) once its session passes the sharing check.
std::expected<std::string, std::string> agent_profile(const BrowserArea& area, const Action& action) {
  auto id = action.text("profile").value_or("");
  if (id.empty()) {
    // Only the fallback is read here. A named profile takes the other branch, where profile_json
    // needs the lock for itself.
    auto guard = area.state->lock();
    id = effective_profile_id(area.state->stores().profile_file, std::nullopt);
  } else if (auto found = profile_json(*area.state, id); !found) {
    return std::unexpected(found.error());
  }
  // Comes after the existence check, so an unknown id is reported as unknown and not as unshared.
  auto shared = agent_check_session_shared(*area.state, area.engine->settings(), SessionSpec::profile(id));
  if (!shared) return std::unexpected(shared.error());
  return id;
}

std::expected<Json, std::string> run_history(const BrowserArea& area, const Action& action) {
  auto id = agent_profile(area, action);
  if (!id) return std::unexpected(id.error());
  auto& state = *area.state;
  // Without a `limit` the answer is held to 50 entries, while a missing text or time leaves that
  // condition out of the query.
  HistoryQuery query{.text = action.text("query"),
                     .from = action.unsigned_number("from"),
                     .to = action.unsigned_number("to"),
                     .limit = action.unsigned_number("limit").value_or(50)};
  // profile_history asks for the guard, so the lock must be held when it is called, and it stays
  // held until the query has read the entries.
  auto guard = state.lock();
  return query_profile_history(state.profile_history(guard, *id, agent_data_clock_ms()), *id, query);
}

// Gathers every way of naming entries (site, time span, single pages, everything) into one
// removal, leaves the judgement of it to remove_history_entries, and answers with the entries that
// went.
std::expected<Json, std::string> run_history_delete(const BrowserArea& area, const Action& action) {
  auto id = agent_profile(area, action);
  if (!id) return std::unexpected(id.error());
  auto& state = *area.state;
  HistoryRemoval removal{.site = action.text("site"),
                         .from = action.unsigned_number("from"),
                         .to = action.unsigned_number("to"),
                         .all = action.flag("all").value_or(false)};
  if (const auto& urls = action.value("urls"); urls.is_array()) {
    for (const auto& u : urls) {
      // Items that are not text are passed over without an error.
      if (u.is_string()) removal.urls.push_back(u.get<std::string>());
    }
  }
  if (auto url = action.text("url")) removal.urls.push_back(*url);
  // Declared outside the block so that the result outlives the lock. The empty error is only a
  // starting value and is replaced before it is read.
  std::expected<std::vector<HistoryEntry>, std::string> removed = std::unexpected(std::string());
  {
    auto guard = state.lock();
    removed = remove_history_entries(state.profile_history(guard, *id, agent_data_clock_ms()), removal);
  }
  if (!removed) return std::unexpected(removed.error());
  // Announced after the lock is released, and only when something was removed.
  if (!removed->empty()) area.engine->history().changed(*id, true);
  Json entries = Json::array();
  for (const auto& e : *removed) entries.push_back(history_entry_to_value(e));
  return Json{{"profile", *id}, {"removed", removed->size()}, {"entries", std::move(entries)}};
}

// Decides where the link goes before opening it, because only the built-in browser calls for a
// sharing check: the page would open in the default profile, so that profile must be shared. A
// link for another target goes straight to the opening.
std::expected<Json, std::string> run_open_link(const BrowserArea& area, const Action& action, const std::string& by) {
  auto& engine = *area.engine;
  auto url = action.text("url").value_or("");
  // Comes before anything else is done with the address, so a refused one is neither opened nor
  // written into the tab's steps.
  if (auto refusal = url_password_refusal(url)) return std::unexpected(*refusal);
  auto target = link_open_target(engine.settings(), url, action.text("target").value_or("default"));
  if (target == "builtin") {
    std::string fallback;
    {
      auto guard = area.state->lock();
      fallback = effective_profile_id(area.state->stores().profile_file, std::nullopt);
    }
    auto shared = agent_check_session_shared(*area.state, engine.settings(), SessionSpec::profile(fallback));
    if (!shared) return std::unexpected(shared.error());
  }
  auto opened = engine.links().open_link({.url = url, .target = target, .source = "agent"});
  if (!opened) return std::unexpected(opened.error());
  // Success without a tab means that the link went to the system. There is then no tab to record a
  // step on.
  if (!*opened) return Json{{"tab", nullptr}, {"openedIn", "system"}};
  record_agent_step(engine, (*opened)->id, by, "Open link " + url);
  return Json{{"tab", (*opened)->id}, {"openedIn", "builtin"}};
}

}  // namespace

// The list and the default id are read under one lock, so the default fits the profiles listed
// beside it.
Json agent_profiles_json(BrowserState& state) {
  Json profiles = Json::array();
  std::string fallback;
  {
    auto guard = state.lock();
    const auto& file = state.stores().profile_file;
    for (const auto& p : file.profiles) profiles.push_back({{"id", p.id}, {"name", p.name}, {"color", p.color}});
    fallback = effective_profile_id(file, std::nullopt);
  }
  return Json{{"profiles", std::move(profiles)}, {"default", std::move(fallback)}};
}

namespace {

// The session a data action names, known to the browser, and shared with agents unless it is only cleared.
std::expected<SessionSpec, std::string> data_session(const BrowserArea& area, const Action& action, bool clearing) {
  auto session = known_session(*area.state, action);
  if (!session) return std::unexpected(session.error());
  if (clearing) return session;
  if (auto shared = agent_check_session_shared(*area.state, area.engine->settings(), *session); !shared) {
    return std::unexpected(shared.error());
  }
  return session;
}

}  // namespace

namespace agent_run {

std::expected<Json, std::string> act_history(const Run& run) { return run_history(run.area, run.action); }

std::expected<Json, std::string> act_history_delete(const Run& run) { return run_history_delete(run.area, run.action); }

std::expected<Json, std::string> act_open_link(const Run& run) { return run_open_link(run.area, run.action, run.by); }

std::expected<Json, std::string> act_recent_links(const Run& run) {
  Json links = Json::array();
  auto log = run.engine().links().recent_links();
  for (const auto& link : collect_page_targets(log)) {
    links.push_back(Json::parse(to_compact(recent_link_value(link))));
  }
  return Json{{"links", std::move(links)}};
}

// A missing name is passed on as empty text and left for `add` to judge. The answer is read from
// the state by the new id, in the same form as for an update.
std::expected<Json, std::string> act_profile_add(const Run& run) {
  auto added = run.engine().profiles().add(run.action.text("name").value_or(""), run.action.text("color"));
  if (!added) return std::unexpected(added.error());
  return profile_json(*run.area.state, added->id);
}

std::expected<Json, std::string> act_profile_update(const Run& run) { return run_profile_update(run.area, run.action); }

std::expected<Json, std::string> act_profile_remove(const Run& run) {
  auto& state = *run.area.state;
  auto id = run.action.text("id").value_or("");
  if (auto found = profile_json(state, id); !found) return found;
  if (auto removed = run.engine().profiles().remove(id); !removed) return std::unexpected(removed.error());
  // Read after the removal, so when the default profile was the one removed, the answer already
  // names its successor.
  Json answer = agent_profiles_json(state);
  return Json{{"removed", id}, {"profiles", answer["profiles"]}, {"default", answer["default"]}};
}

// The one data action here that asks data_session to skip the sharing check, so a session the
// agent may not read can still be cleared. A web app's session is turned away, as it has an action
// of its own.
std::expected<Json, std::string> act_clear_data(const Run& run) {
  auto session = data_session(run.area, run.action, true);
  if (!session) return std::unexpected(session.error());
  if (session->kind == SessionSpec::Kind::kApp) {
    return std::unexpected("a web app's data is cleared with webapps.clearData {app}");
  }
  auto reloaded = run.engine().profiles().clear_session_data(*session);
  if (!reloaded) return std::unexpected(reloaded.error());
  return Json{{"cleared", true}, {"session", session_spec_to_value(*session)}, {"reloadedTabs", *reloaded}};
}

std::expected<Json, std::string> act_site_permissions(const Run& run) {
  // Passing false keeps the sharing check, so the decisions of an unshared session are not listed.
  auto session = data_session(run.area, run.action, false);
  if (!session) return std::unexpected(session.error());
  return Json{{"permissions", permission_list(run.engine(), *session)}};
}

std::expected<Json, std::string> act_site_permissions_reset(const Run& run) {
  auto session = data_session(run.area, run.action, false);
  if (!session) return std::unexpected(session.error());
  return run_permissions_reset(run.area, run.action, *session);
}

}  // namespace agent_run

}  // namespace q7::browser
