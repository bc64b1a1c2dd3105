// The history commands of the browser table: listing, suggestions, deletion and its undo.
#include <chrono>

#include "browser/browser.h"
#include "browser/data/profile_history.h"

namespace q7::browser {
namespace {

// Wall-clock time in milliseconds since 1970, used to stamp history work. A clock set before 1970
// gives 0, since casting -1 to unsigned would give 18446744073709551615, a time far in the future.
uint64_t history_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A required record argument read with `reader`, in the command error's words.
template <class T, class Reader>
std::expected<T, std::string> history_record_arg(std::string_view command, const Json& args, std::string_view key,
                                                 Reader reader) {
  // Absent, null and "arguments are not an object" all leave this null and end in the same
  // message, such as "command browser_history missing required key query".
  const Json* value = nullptr;
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_null()) value = &*it;
  }
  if (value == nullptr) {
    return std::unexpected(invalid_args_text(
        key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto read = reader(*value);
  if (!read) return std::unexpected(invalid_args_text(key, command, read.error().message));
  return std::move(*read);
}

// Runs `body` on the resolved profile's history under the state's lock.
template <class Body>
auto with_history(BrowserEngine& engine, const std::optional<std::string>& profile, Body body)
    -> std::expected<decltype(body(std::declval<ProfileHistory&>(), std::string())), std::string> {
  auto& state = engine.state();
  // Loading comes before the lock is taken, and a failed load ends the call without touching the
  // stores.
  if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  // Held until the function returns, so the profile is resolved and used under one lock. The body
  // should return copies, not references into the history, because the protection ends with this
  // scope.
  auto guard = state.lock();
  auto& stores = state.stores();
  auto id = resolve_profile_id(stores.profile_file, profile);
  if (!id) return std::unexpected(id.error());
  auto& history = state.profile_history(guard, *id, history_clock_ms());
  // The body's result is wrapped in an outer expected. A body that can fail itself therefore gives
  // two layers, and its caller has to check both.
  return body(history, *id);
}

}  // namespace

void add_history_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine) {
  table.push_back(async("browser_history", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_history", args);
    auto profile = a.optional<std::string>("profile");
    if (!a.ok()) return std::unexpected(a.error());
    // The query has to be present and not null, while the profile may be left out and is then
    // settled by resolve_profile_id.
    auto query = history_record_arg<HistoryQuery>("browser_history", args, "query", history_query_from_value);
    if (!query) return std::unexpected(query.error());
    auto answer = with_history(*engine, profile, [&](ProfileHistory& history, const std::string& id) {
      return query_profile_history(history, id, *query);
    });
    if (!answer) return std::unexpected(answer.error());
    // Turned into text after with_history has returned, so the lock is not held while the answer
    // is written.
    return text_answer(to_compact(*answer));
  }));
  table.push_back(async("browser_history_suggest", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_history_suggest", args);
    auto profile = a.optional<std::string>("profile");
    auto input = a.required<std::string>("input");
    // Eight suggestions are asked for unless the call names another limit.
    auto limit = a.optional<uint64_t>("limit").value_or(8);
    if (!a.ok()) return std::unexpected(a.error());
    // Repeats the steps of with_history, in the same order, because suggest_from_history belongs
    // to the state and takes the guard and the profile id, not a ProfileHistory.
    auto& state = engine->state();
    if (auto loaded = state.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
    auto guard = state.lock();
    auto id = resolve_profile_id(state.stores().profile_file, profile);
    if (!id) return std::unexpected(id.error());
    return text_answer(
        history_suggestions_json(state.suggest_from_history(guard, *id, input, limit, history_clock_ms())));
  }));
  table.push_back(async("browser_history_delete", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_history_delete", args);
    auto profile = a.optional<std::string>("profile");
    if (!a.ok()) return std::unexpected(a.error());
    auto removal =
        history_record_arg<HistoryRemoval>("browser_history_delete", args, "removal", history_removal_from_value);
    if (!removal) return std::unexpected(removal.error());
    // Filled inside the body, since the body returns only the entries while the notice and the
    // answer below also need the resolved profile.
    std::string id;
    auto removed = with_history(*engine, profile, [&](ProfileHistory& history, const std::string& resolved) {
      id = resolved;
      return remove_history_entries(history, *removal);
    });
    if (!removed) return std::unexpected(removed.error());
    // The check above covers a failed load or an unknown profile; this one covers a removal that
    // failed.
    if (!*removed) return std::unexpected(removed->error());
    const auto& entries = **removed;
    // Sent after with_history has let go of the lock, and only if something was removed, so a
    // removal that matched nothing causes no refresh.
    if (!entries.empty()) engine->history().changed(id, true);
    Json list = Json::array();
    for (const auto& e : entries) list.push_back(history_entry_to_value(e));
    // The removed entries go back in full with their profile, which is what
    // browser_history_restore takes to undo the deletion. Two removed entries give a list of two
    // and "removed": 2.
    return text_answer(to_compact(Json{{"entries", std::move(list)}, {"profile", id}, {"removed", entries.size()}}));
  }));
  table.push_back(async("browser_history_restore", [engine](const CallContext&, const Json& args) -> CommandResult {
    ArgReader a("browser_history_restore", args);
    // Required here, unlike in the other history commands: the entries have to go back to the
    // profile they came from, which the answer to the deletion names.
    auto profile = a.required<std::string>("profile");
    if (!a.ok()) return std::unexpected(a.error());
    auto entries = history_record_arg<std::vector<HistoryEntry>>("browser_history_restore", args, "entries",
                                                                 history_entry_list_from_value);
    if (!entries) return std::unexpected(entries.error());
    auto id = with_history(*engine, profile, [&](ProfileHistory& history, const std::string& resolved) {
      restore_history_entries(history, *entries);
      // Hands the resolved id out of the locked part for the notice below.
      return resolved;
    });
    if (!id) return std::unexpected(id.error());
    // Sent after every successful restore, even one with an empty list of entries.
    engine->history().changed(*id, true);
    return OrderedJson(nullptr);
  }));
}

}  // namespace q7::browser
