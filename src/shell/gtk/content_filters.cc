/*
 * Turns content rule lists into WebKit filters through an on-disk store, one list after another,
 * and attaches the finished set to a view at page load. set_rules() starts a round that travels
 * through the asynchronous callbacks as a heap pointer: step_round asks the store for a list,
 * on_loaded or on_saved records the outcome and steps on, and finish_round moves the results into
 * the shared state. A generation number decides whether a round still counts when it ends. Beside
 * this stand per-tab counters of blocked loads, guarded by a mutex, and a two-step script runner
 * for a named script world.
 */
#include "shell/gtk/content_filters.h"

#include <map>
#include <set>
#include <string>

#include "platform/glib_error.h"
#include "shell/gtk/window_ops.h"

namespace q7 {

// Rounds and prunes hold this through a shared_ptr, so the store and filters outlive
// ContentFilters while a request is pending.
struct ContentFilters::State {
  WebKitUserContentFilterStore* store = nullptr;
  std::filesystem::path folder;
  std::vector<WebKitUserContentFilter*> filters;  // references we hold
  browser::ContentFilterChoice choose;
  uint64_t generation = 0;  // a newer set of lists makes the callbacks of an older one drop their results

  ~State() {
    for (auto* f : filters) webkit_user_content_filter_unref(f);
    if (store != nullptr) g_object_unref(store);
  }
};

namespace {

// One round of lists on its way through the store.
struct FilterRound {
  std::shared_ptr<ContentFilters::State> state;
  uint64_t generation = 0;
  std::vector<browser::ContentRuleList> lists;
  // Kept with the round until it finishes, so the old filters go on being used with the old choice
  // until both are replaced together.
  browser::ContentFilterChoice choose;
  browser::ContentRulesDone done;
  size_t next = 0;
  // Owned by the round until finish_round takes them; a superseded round releases its own on
  // destruction.
  std::vector<WebKitUserContentFilter*> filters;
  std::map<std::string, std::string> errors;

  ~FilterRound() {
    for (auto* f : filters) webkit_user_content_filter_unref(f);
  }
};

void step_round(std::unique_ptr<FilterRound> round);

// What the store still keeps beyond the lists in use: lists since left out, and lists whose content (and with it
// their id) has changed. Each compiled list is a file as large as its rules, so they would only pile up.
struct StorePrune {
  std::shared_ptr<ContentFilters::State> state;
  uint64_t generation = 0;
  std::set<std::string> keep;
};

// A list that cannot be removed now is tried again after the next set of lists.
void on_removed(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  (void)webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (error != nullptr) g_error_free(error);
}

void on_identifiers(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<StorePrune> prune(static_cast<StorePrune*>(data));
  gchar** ids =
      webkit_user_content_filter_store_fetch_identifiers_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result);
  // A newer set of lists may be compiling into the store already: that round prunes for itself.
  if (ids != nullptr && prune->generation == prune->state->generation && prune->state->store != nullptr) {
    for (gchar** id = ids; *id != nullptr; ++id) {
      // With a1, a2 and b1 in the store and a2 and b1 to keep, only a1 is removed.
      if (prune->keep.contains(*id)) continue;
      webkit_user_content_filter_store_remove(prune->state->store, *id, nullptr, on_removed, nullptr);
    }
  }
  g_strfreev(ids);
}

void prune_store(const FilterRound& round) {
  auto prune = std::make_unique<StorePrune>();
  prune->state = round.state;
  prune->generation = round.generation;
  // Ids of lists that failed to compile are kept too, as the whole round is copied, not just its
  // successes.
  for (const auto& list : round.lists) prune->keep.insert(list.id);
  webkit_user_content_filter_store_fetch_identifiers(round.state->store, nullptr, on_identifiers, prune.release());
}

void finish_round(std::unique_ptr<FilterRound> round) {
  auto& state = *round->state;
  // A superseded round changes nothing in the shared state, but its done still runs below, so each
  // set_rules() call that gets this far is answered.
  if (round->generation == state.generation) {
    for (auto* f : state.filters) webkit_user_content_filter_unref(f);
    state.filters = std::exchange(round->filters, {});
    state.choose = std::move(round->choose);
    prune_store(*round);
  }
  // The callback and errors are moved out and the round destroyed first, so done runs with no
  // round left behind it. The state reference must not be used after the reset, since the round
  // may have held the last owner.
  auto done = std::move(round->done);
  auto errors = std::move(round->errors);
  round.reset();
  done(std::move(errors));
}

void on_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterRound> round(static_cast<FilterRound*>(data));
  GError* error = nullptr;
  auto* filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  const auto& list = round->lists[round->next];
  if (filter != nullptr) {
    round->filters.push_back(filter);
  } else {
    // One list failing does not stop the round: its message is recorded under its id and the other
    // lists still take effect. The text is copied before the error is freed.
    round->errors[list.id] = error != nullptr ? error->message : "the list could not be compiled";
  }
  if (error != nullptr) g_error_free(error);
  round->next++;
  step_round(std::move(round));
}

void on_loaded(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<FilterRound> round(static_cast<FilterRound*>(data));
  auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
  GError* error = nullptr;
  auto* filter = webkit_user_content_filter_store_load_finish(store, result, &error);
  // The load error is dropped because any failure to load leads to compiling the list from its
  // JSON; only a failure there is reported.
  if (error != nullptr) g_error_free(error);
  if (filter != nullptr) {
    round->filters.push_back(filter);
    round->next++;
    step_round(std::move(round));
    return;
  }
  // Not compiled yet under this id: compile it now (the store keeps it for the next start).
  const auto& list = round->lists[round->next];
  GBytes* bytes = g_bytes_new(list.json.data(), list.json.size());
  // Releasing the round only gives up ownership. The object stays alive, so the reference to its
  // list remains valid for the call below, and on_saved takes ownership back.
  auto* raw = round.release();
  webkit_user_content_filter_store_save(store, list.id.c_str(), bytes, nullptr, on_saved, raw);
  g_bytes_unref(bytes);
}

// Takes lists strictly in order: with two lists, next goes 0, 1, 2 and the round ends at 2. An
// empty set ends at once, so done runs before set_rules() returns, the filters in use are cleared
// and every stored list becomes removable.
void step_round(std::unique_ptr<FilterRound> round) {
  if (round->next >= round->lists.size()) {
    finish_round(std::move(round));
    return;
  }
  auto* store = round->state->store;
  const auto& id = round->lists[round->next].id;
  auto* raw = round.release();
  webkit_user_content_filter_store_load(store, id.c_str(), nullptr, on_loaded, raw);
}

// Carries one script run across both asynchronous steps; its reference keeps the view alive
// between them.
struct WorldCall {
  WebKitWebView* view = nullptr;  // a reference we hold
  std::string world;
  std::string body;
  browser::ScriptDone done;
  ~WorldCall() { g_object_unref(view); }
};

void on_world_body_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WorldCall> call(static_cast<WorldCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string message = take_gerror_text(error, "the script gave no value");
    call->done(std::unexpected(message));
    return;
  }
  call->done(take_script_value_json(value, error));
}

// Only the prelude's error matters, its value is dropped. If it fails, the body is never run and
// done gets the message.
void on_world_prelude_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WorldCall> call(static_cast<WorldCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    std::string message = error->message;
    g_error_free(error);
    call->done(std::unexpected(message));
    return;
  }
  auto* raw = call.release();
  // The body runs as the body of an async function, so it hands back its result with return, and a
  // promise it returns is awaited before the next callback.
  webkit_web_view_call_async_javascript_function(raw->view, raw->body.data(), gssize(raw->body.size()), nullptr,
                                                 raw->world.c_str(), "q7-world-call", nullptr, on_world_body_done, raw);
}

}  // namespace

ContentFilters::ContentFilters() : state_(std::make_shared<State>()) {}
ContentFilters::~ContentFilters() = default;

void ContentFilters::set_rules(const std::filesystem::path& folder, std::vector<browser::ContentRuleList> lists,
                               browser::ContentFilterChoice choose, browser::ContentRulesDone done) {
  // The store is opened again only when the folder changes; otherwise the rounds share it.
  if (state_->store == nullptr || state_->folder != folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (state_->store != nullptr) g_object_unref(state_->store);
    state_->store = webkit_user_content_filter_store_new(folder.c_str());
    state_->folder = folder;
  }
  auto round = std::make_unique<FilterRound>();
  round->state = state_;
  // Raising the number makes any round still in flight stale. If rounds 5 and 6 overlap, 5 finds
  // the state at 6 when it ends and its filters are discarded, whichever finishes first.
  round->generation = ++state_->generation;
  round->lists = std::move(lists);
  round->choose = std::move(choose);
  round->done = std::move(done);
  step_round(std::move(round));
}

void ContentFilters::page_load(WebKitWebView* view, std::string_view tab, std::string_view url) {
  auto* manager = webkit_web_view_get_user_content_manager(view);
  // Clears every filter on the view's manager, since they stay from one load to the next. A page
  // the choice turns down, or one loaded before the first round has finished, therefore runs with
  // none.
  webkit_user_content_manager_remove_all_filters(manager);
  if (state_->filters.empty() || !state_->choose || !state_->choose(tab, url)) return;
  for (auto* filter : state_->filters) webkit_user_content_manager_add_filter(manager, filter);
}

void BlockedLoads::page_committed(std::string_view tab) {
  MutexLock lock(mutex_);
  // A newly committed page starts again from zero, whatever the tab had counted before.
  counts_.insert_or_assign(std::string(tab), 0);
}

void BlockedLoads::blocked(std::string_view tab) {
  MutexLock lock(mutex_);
  // A tab not seen yet is entered at zero first, so its first blocked load gives 1.
  counts_[std::string(tab)]++;
}

void BlockedLoads::forget(std::string_view tab) {
  MutexLock lock(mutex_);
  if (auto it = counts_.find(tab); it != counts_.end()) counts_.erase(it);
}

uint64_t BlockedLoads::count(std::string_view tab) const {
  MutexLock lock(mutex_);
  auto it = counts_.find(tab);
  // An unknown or forgotten tab reads as 0 and is not entered by asking.
  return it == counts_.end() ? 0 : it->second;
}

void run_world_script(WebKitWebView* view, std::string_view world, std::string_view prelude, std::string_view body,
                      browser::ScriptDone done) {
  // The world and body are copied because the second step needs them after this function has
  // returned. The world also needs a terminated string, which a string_view does not promise; the
  // scripts are passed with their lengths instead.
  auto* call =
      new WorldCall{WEBKIT_WEB_VIEW(g_object_ref(view)), std::string(world), std::string(body), std::move(done)};
  webkit_web_view_evaluate_javascript(view, prelude.data(), gssize(prelude.size()), call->world.c_str(),
                                      "q7-world-prelude", nullptr, on_world_prelude_done, call);
}

}  // namespace q7
