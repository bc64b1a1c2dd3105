/*
 * Opens, loads, places, saves and closes the browser's tabs, keeping their records in shared
 * tables and reaching the views through the tab host on the main thread. Records are read or
 * changed under the state lock, which is released before the host is asked or listeners are told.
 * A tab can vanish in those gaps, so it is looked up again by id each time. Loads are counted per
 * tab in `load_seq`: a caller reads the count, starts a load and waits for the count to pass it.
 * Delayed and background work holds the engine weakly and leaves it alone once it is gone.
 */
#include "browser/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "browser/data/profile_history.h"
#include "browser/data/record_io.h"
#include "browser/data/settings.h"
#include "browser/data/tab_files.h"
#include "browser/engine/dialogs.h"
#include "browser/engine/engine_internal.h"
#include "core/clock.h"
#include "util/random.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

using Clock = std::chrono::steady_clock;

OrderedJson ordered_text(const std::string& text) { return parse_ordered_json(text).value(); }

// Accepts 1 to 64 characters, so `group:3_a` passes while `a/b`, an empty string and an absent
// value do not. The cast matters: `std::isalnum` is undefined for a negative `char`, which bytes
// above 127 can be.
bool safe_place_name(const std::optional<std::string>& value) {
  return value && !value->empty() && value->size() <= 64 && std::ranges::all_of(*value, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-';
         });
}

// Messages from the page's own world are untrusted; anything longer is dropped unread.
constexpr size_t kMainWorldMessageLimit = 64 * 1024;

}  // namespace

// The id is random but not checked against open tabs; `create_tab` draws again until it finds a
// free one.
std::string new_tab_id() { return "bt" + random_hex(7); }
std::string new_page_nonce() { return random_hex(16); }

// Each unfit member is dropped on its own and the rest is kept, so a bad group name does not lose
// the view or the index.
Closing sanitize_closing(Closing closing) {
  if (!safe_place_name(closing.view)) closing.view.reset();
  if (!safe_place_name(closing.group)) closing.group.reset();
  if (closing.closed_by != "user" && closing.closed_by != "agent") closing.closed_by.reset();
  return closing;
}

// Members are initialised in the order the class declares them, not the order written here. The
// declarations must therefore keep `state_owner_` before `state_`, `service_hosts_` before the
// parts that take it, and `popups_` and `frames_` before `calls_`. The lambdas capture this
// engine, so the parts holding them must not outlive it.
BrowserEngine::BrowserEngine(std::shared_ptr<BrowserState> state, TabHost& host, EngineOptions options)
    : state_owner_(std::move(state)),
      state_(*state_owner_),
      host_(host),
      options_(std::move(options)),
      capabilities_(host.capabilities()),
      tables_(std::make_unique<Tables>()),
      service_hosts_(std::make_unique<ServiceHosts>(*this)),
      cookies_(std::make_unique<CookieJar>(make_cookie_host(host_, options_.post_main))),
      printer_(std::make_unique<Printer>(
          make_print_host(host_, options_.post_main, [this](auto task) { return on_main(std::move(task)); }))),
      permissions_(std::make_unique<SitePermissions>(state_, options_.events, *service_hosts_)),
      profiles_(std::make_unique<Profiles>(state_, options_.events, *service_hosts_)),
      snapshots_(std::make_unique<Snapshots>(
          make_snapshot_host(host_, [this](auto task) { return on_main(std::move(task)); }), capabilities_.snapshots)),
      history_(std::make_unique<History>(state_, options_.events, *service_hosts_, options_.history_save_delay)),
      downloads_(std::make_unique<Downloads>(
          state_, options_.events, *service_hosts_,
          DownloadOptions{.folder = options_.download_dir, .remember_saved_file = options_.remember_saved_file})),
      devtools_(std::make_unique<Devtools>(state_, *service_hosts_)),
      popups_(std::make_unique<Popups>(state_, options_.events, *service_hosts_, app_hooks_)),
      links_(std::make_unique<Links>(state_, *service_hosts_, options_, app_hooks_)),
      frames_(std::make_unique<Frames>(state_, *service_hosts_, capabilities_.frames)),
      input_(std::make_unique<TabInput>(host_, *service_hosts_, app_hooks_)),
      keys_(std::make_unique<PageKeys>(state_, options_.events, *service_hosts_)),
      scripts_(std::make_unique<PageScripts>(host_, options_, capabilities_.audit)),
      dialogs_(std::make_unique<PageDialogs>(host_, *service_hosts_, capabilities_.dialogs)),
      sleep_(
          std::make_unique<TabSleep>(state_, host_, *service_hosts_, options_, app_hooks_, capabilities_.state_bytes)),
      calls_(std::make_unique<PageCalls>(state_, host_, *service_hosts_, options_, app_hooks_, *popups_, *frames_,
                                         capabilities_.frames)) {}

BrowserEngine::~BrowserEngine() = default;

// Runs a task on the main thread and blocks for its answer, at most `main_thread_limit`. Running
// out of time does not cancel the task: it may still run after the caller has returned, and the
// shared promise then takes an answer nobody reads. Tasks must therefore own what they touch, by
// copy or shared pointer, and never refer to the caller's locals. Call it without the state lock,
// as the methods here do.
std::expected<void, std::string> BrowserEngine::on_main(std::function<std::expected<void, std::string>()> task) {
  auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = answer->get_future();
  options_.post_main([answer, task = std::move(task)] { answer->set_value(task()); });
  if (result.wait_for(options_.main_thread_limit) != std::future_status::ready) {
    return std::unexpected(window_timed_out(options_.main_thread_limit));
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected("main thread dropped the request");
  }
}

// Takes a copy of the tab made under the lock and is called after the lock is released, since
// listeners and the hook run right here.
void BrowserEngine::emit_tab(const TabInfo& tab) {
  options_.events->emit("browser:tab", ordered_text(tab_info_text(tab)));
  if (app_hooks_.tab_changed) app_hooks_.tab_changed(tab);
}

// Takes the state lock itself; code that already holds it spells the path out instead.
std::filesystem::path BrowserEngine::tabstate_dir() {
  auto guard = state_.lock();
  return state_.stores().data_dir / "tabstate";
}

// ---- Tab creation ----

std::expected<TabInfo, std::string> BrowserEngine::create_tab(TabOpenRequest request) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  // An id that is already open gives back that tab unchanged, and the rest of the request, its
  // address included, is ignored.
  if (request.reuse_id) {
    if (auto found = tab_info(*request.reuse_id)) return *found;
  }
  auto address = resolve_address_input(options_.settings(), request.url);
  if (!address) return std::unexpected(address.error());
  auto window = options_.pick_window ? options_.pick_window(request.window) : request.window;
  if (!window) return std::unexpected("no q7 window");

  auto folder = tabstate_dir();
  std::optional<SavedTab> saved;
  std::optional<std::string> state_bytes;
  // Saved state is read only when the request names a session and that session is not a clean one.
  // `restore_from` wins over `reuse_id` as the source. A tab created asleep does not load the
  // view's bytes, because no view is built for it yet.
  if ((request.reuse_id || request.restore_from) && request.session &&
      request.session->kind != SessionSpec::Kind::kClean) {
    const auto& id = request.restore_from ? *request.restore_from : *request.reuse_id;
    saved = read_tab_state(folder, id);
    if (!request.asleep && capabilities_.state_bytes) state_bytes = read_tab_view_state(folder, id);
  }
  // A duplicate takes its title, small icon and view bytes from the open tab's record and replaces
  // whatever was read from disk. Its session is not taken from here: the new tab uses the
  // request's, or else the window's profile.
  if (request.duplicate_of) {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(*request.duplicate_of);
    if (it == tables_->tabs.end()) {
      return std::unexpected("no tab " + *request.duplicate_of + " — list them with browser.tabs");
    }
    const auto& source = it->second.info;
    saved = SavedTab{.id = source.id, .url = source.url, .title = source.title, .session = source.session};
    if (source.favicon && source.favicon->size() <= 4096) saved->favicon = source.favicon;
    state_bytes = it->second.state_bytes;
  }

  std::optional<std::string> workspace_profile;
  // Asked before the lock is taken, and only when the request leaves the session open.
  if (!request.session && options_.window_profile) workspace_profile = options_.window_profile(*window);

  TabViewSpec spec;
  TabInfo info;
  std::string app_nonce;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    SessionSpec session =
        request.session.value_or(SessionSpec::profile(effective_profile_id(stores.profile_file, workspace_profile)));
    // The first guest tab of a window draws the random part that tells its store apart; later tabs
    // of the window share it. `window_closed` erases the entry, so a window that reuses the label
    // starts with a new one.
    if (session.kind == SessionSpec::Kind::kWindow && !stores.window_guest_sessions.contains(session.text)) {
      stores.window_guest_sessions[session.text] = random_hex(4);
    }
    // The counter is raised under the lock and never put back, so a creation that fails further
    // down uses up its number.
    uint64_t counter = ++stores.tab_counter;
    // A web app that lives in a browser profile keeps its app session on the tab and the profile's store.
    SessionSpec store_session = session;
    if (session.kind == SessionSpec::Kind::kApp && app_hooks_.effective_session) {
      // The hook runs without the lock, so other threads may change the tables meanwhile. The
      // choice of a free id has to stay below the point where the lock is held again.
      guard.unlock();
      store_session = app_hooks_.effective_session(session);
      guard.lock();
    }
    auto store = resolve_session_store(store_session, stores.profile_file, state_.store_context_copy(),
                                       stores.window_guest_sessions, counter);
    if (!store) return std::unexpected(store.error());
    if (note_store_in_use(stores.profile_file, *store)) save_profiles_file(stores.data_dir, stores.profile_file);

    std::string id;
    // The wanted id is kept only if it is well formed and still free. It is tested again here
    // because another thread may have taken it since the first lookup; otherwise a new id is
    // drawn.
    if (request.reuse_id && is_tab_id(*request.reuse_id) && !tables_->tabs.contains(*request.reuse_id)) {
      id = *request.reuse_id;
    } else {
      do id = new_tab_id();
      while (tables_->tabs.contains(id));
    }
    info.id = id;
    info.window = *window;
    info.session = session;
    // The record gets the form fit to show, while the view's spec below gets the full address.
    info.url = shown_url(*address);
    info.title = saved ? saved->title : "";
    info.favicon = saved ? saved->favicon : std::nullopt;
    info.opened_by = request.opened_by;
    info.chromeless = request.chromeless;
    info.asleep = request.asleep;
    info.scope = request.scope;
    info.loading = !request.asleep;

    TabRecord record{.info = info, .nonce = new_page_nonce(), .store = *store, .state_bytes = state_bytes};
    record.app_nonce = new_page_nonce();
    // Only tabs that continue an earlier one start with an address to restore.
    if (request.reuse_id || request.restore_from || request.duplicate_of) record.restore_url = *address;
    record.last_active = now_ms();
    auto context = state_.store_context_copy();
    spec = TabViewSpec{.tab_id = id,
                       .window = *window,
                       .url = *address,
                       .store = *store,
                       .data_folder = store_data_folder(context, store->key),
                       .cache_folder = options_.cache_dir / "webkit" / store->container_name,
                       .nonce = record.nonce,
                       .internal_origins = stores.internal_origins,
                       .scope = request.scope,
                       .restore_state = state_bytes};
    app_nonce = record.app_nonce;
    // The record is in the tables before the view exists, so the tab can be found by id while the
    // view is being built. If the build fails, the entries made here are taken out again below.
    tables_->tabs[id] = std::move(record);
    devtools_->add_tab(id);
    sleep_->add_tab(id);
    if (std::ranges::find(tables_->order, id) == tables_->order.end()) tables_->order.push_back(id);
  }
  // A sleeping tab is complete at this point: it has a record and a place in the order, but no
  // view, and its `loading` is false.
  if (request.asleep) {
    emit_tab(info);
    return info;
  }
  if (info.session.kind == SessionSpec::Kind::kApp && app_hooks_.page_script) {
    spec.app_script = app_hooks_.page_script(info.session, app_nonce);
  }
  // The spec is copied into the task because the task can outlive this call when the wait runs
  // out.
  auto built = on_main([this, spec] { return host_.create_view(spec); });
  if (!built) {
    auto guard = state_.lock();
    tables_->tabs.erase(info.id);
    devtools_->drop_tab(info.id);
    (void)sleep_->drop_tab(info.id);
    std::erase(tables_->order, info.id);
    return std::unexpected(built.error());
  }
  // Read again, since the record may have changed during the build; the copy made earlier stands
  // in if the tab has already gone.
  auto current = tab_info(info.id).value_or(info);
  emit_tab(current);
  return current;
}

// ---- Closing ----

void BrowserEngine::capture_tab_state(const std::string& id) {
  // Shared, not local, because a task that runs after `on_main` gave up still writes to them.
  auto address = std::make_shared<std::string>();
  auto live_state = std::make_shared<std::optional<std::string>>();
  auto asked = on_main([this, id, address, live_state]() -> std::expected<void, std::string> {
    if (!host_.has_view(id)) return std::unexpected("no tab " + id);
    *address = host_.current_address(id);
    if (capabilities_.state_bytes) *live_state = host_.view_state(id);
    return {};
  });
  // Without an answer from a live view nothing is written, and an earlier save on disk stays as it
  // was.
  if (!asked) return;
  // Taking the picture can last two seconds and happens without the lock. The tab may close or
  // fall asleep meanwhile, which is why it is looked up only afterwards.
  std::optional<std::string> picture = snapshots_->state_picture(id);
  SavedTab record;
  std::optional<std::string> bytes;
  std::filesystem::path folder;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end() || it->second.info.asleep) return;
    auto& tab = it->second;
    tab.restore_url = address->empty() ? tab.info.url : shown_url(*address);
    // Empty or oversized bytes do not replace the ones the tab already has, so the older state is
    // what gets written.
    if (*live_state && !(*live_state)->empty() && (*live_state)->size() <= kMaxStateBytes)
      tab.state_bytes = *live_state;
    const auto& info = tab.info;
    record = SavedTab{.id = info.id,
                      .url = tab.restore_url,
                      .title = info.title,
                      .session = info.session,
                      .saved_at = now_ms(),
                      .agent = info.opened_by == "agent",
                      .pinned = info.pinned};
    if (info.favicon && info.favicon->size() <= 4096) record.favicon = info.favicon;
    bytes = tab.state_bytes;
    // A failed picture keeps the previous one: the record changes only when a new picture came,
    // and the file then gets whatever the record holds.
    if (picture) tab.picture = picture;
    picture = tab.picture;
    folder = state_.stores().data_dir / "tabstate";
  }
  (void)write_tab_state(folder, record, bytes, picture);
}

void BrowserEngine::schedule_tab_state_save(const std::string& id) {
  // Engines made without a shared owner (none in q7) skip the delayed save.
  auto self = weak_from_this();
  if (self.expired()) return;
  // Timers are not cancelled or merged: hiding a tab twice starts two. Each looks at the tab when
  // it fires and skips one that is closed, asleep or shown again by then.
  spawn_after(options_.hidden_save_delay, [self, id] {
    auto engine = self.lock();
    if (!engine) return;
    {
      auto guard = engine->state_.lock();
      auto it = engine->tables_->tabs.find(id);
      if (it == engine->tables_->tabs.end() || it->second.info.asleep || it->second.shown) return;
    }
    engine->capture_tab_state(id);
  });
}

// The order matters. The state is captured while the view still exists, then the record leaves the
// tables, then everyone waiting on the tab is released, and only then are the view and its store
// dropped. Clean sessions are neither captured here nor recorded as closed.
std::expected<void, std::string> BrowserEngine::close_tab(const std::string& id, Closing closing) {
  bool capture = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    capture = it != tables_->tabs.end() && !it->second.info.asleep &&
              it->second.info.session.kind != SessionSpec::Kind::kClean;
  }
  if (capture) capture_tab_state(id);
  closing = sanitize_closing(std::move(closing));

  TabRecord removed;
  TabSleep::WakeWaiters wake_waiters;
  std::filesystem::path folder;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    // The record is moved out, not destroyed, because its session, flags and store key are needed
    // after the tab has left the tables.
    removed = std::move(it->second);
    tables_->tabs.erase(it);
    devtools_->drop_tab(id);
    wake_waiters = sleep_->drop_tab(id);
    frames_->drop_tab(id);
    std::erase(tables_->order, id);
    if (tables_->focused == id) tables_->focused.reset();
    if (tables_->agent_tab == id) tables_->agent_tab.reset();
    folder = state_.stores().data_dir / "tabstate";
  }
  keys_->forget_caller(id);
  calls_->end_calls(id, "the tab was closed");
  release_load_waiters(id);
  downloads_->drop_tab(id);
  // The waiters were taken out under the lock but are answered after it, so a woken caller can use
  // the tables at once.
  for (auto& waiter : wake_waiters) waiter->set_value(std::unexpected(std::string("the wake was cancelled")));
  if (removed.info.session.kind != SessionSpec::Kind::kClean) {
    SavedTab place{.agent = removed.info.opened_by == "agent",
                   .pinned = removed.info.pinned,
                   .view = closing.view,
                   .index = closing.index,
                   .group = closing.group,
                   .closed_by = closing.closed_by};
    (void)record_tab_closing(folder, id, now_ms(), place);
  }
  auto dropped = on_main([this, id]() -> std::expected<void, std::string> {
    host_.drop_view(id);
    return {};
  });
  if (!dropped) return dropped;

  bool in_use = false;
  bool stale = false;
  const auto& key = removed.store.key;
  {
    auto guard = state_.lock();
    for (const auto& [other, tab] : tables_->tabs) in_use = in_use || tab.store.key == key;
    // The key is cut after the seven characters of `window:`, and then at the last colon, so a
    // label may hold colons itself: `window:w:1:ab12` gives label `w:1` and random part `ab12`.
    // The store is stale when the window's guest session has ended or now has another random part.
    if (store_kind(key) == "window") {
      auto rest = key.substr(7);
      auto colon = rest.rfind(':');
      auto label = rest.substr(0, colon);
      auto& guests = state_.stores().window_guest_sessions;
      auto found = guests.find(label);
      stale = found == guests.end() || found->second != rest.substr(colon + 1);
    }
  }
  // A store shared with any remaining tab is left alone. The closed tab is already out of the
  // tables, so it does not count itself.
  if (!in_use) {
    if (stale) {
      state_.forget_store(key);
    } else {
      (void)on_main([this, key]() -> std::expected<void, std::string> {
        host_.drop_store(key);
        return {};
      });
    }
  }
  options_.events->emit("browser:tab-closed", Json{{"id", id}});
  if (app_hooks_.tab_closed) app_hooks_.tab_closed(id);
  return {};
}

namespace {

// Builds the record from the tab's data alone, without asking the view, so the address is the
// shown one. An icon over 4096 bytes is left out.
SavedTab saved_from(const TabInfo& info, uint64_t now) {
  SavedTab record{.id = info.id,
                  .url = info.url,
                  .title = info.title,
                  .session = info.session,
                  .saved_at = now,
                  .agent = info.opened_by == "agent",
                  .pinned = info.pinned};
  if (info.favicon && info.favicon->size() <= 4096) record.favicon = info.favicon;
  return record;
}

}  // namespace

// Saves without asking the views: the bytes are the last ones each record holds, and no picture is
// passed. Records are copied under the lock and written after it, so slow disk work does not hold
// up other threads.
void BrowserEngine::save_open_tabs() {
  std::vector<std::pair<SavedTab, std::optional<std::string>>> records;
  std::filesystem::path folder;
  {
    auto guard = state_.lock();
    if (!state_.stores().loaded) return;
    folder = state_.stores().data_dir / "tabstate";
    for (const auto& [id, tab] : tables_->tabs) {
      if (tab.info.session.kind != SessionSpec::Kind::kClean && !tab.info.asleep) {
        records.emplace_back(saved_from(tab.info, now_ms()), tab.state_bytes);
      }
    }
  }
  for (const auto& [record, bytes] : records) (void)write_tab_state(folder, record, bytes, std::nullopt);
}

// Closes a window's tabs in one go. Unlike `close_tab` it calls the host directly, so it belongs
// on the main thread, and it does not capture the views: what can be reopened is what earlier
// saves left on disk.
void BrowserEngine::window_closed(const std::string& window) {
  std::vector<TabRecord> removed;
  std::map<std::string, TabSleep::WakeWaiters> wake_waiters;
  std::filesystem::path folder;
  std::set<std::string> keys_left;
  {
    auto guard = state_.lock();
    folder = state_.stores().data_dir / "tabstate";
    for (auto it = tables_->tabs.begin(); it != tables_->tabs.end();) {
      if (it->second.info.window != window) {
        ++it;
        continue;
      }
      std::erase(tables_->order, it->first);
      if (tables_->focused == it->first) tables_->focused.reset();
      if (tables_->agent_tab == it->first) tables_->agent_tab.reset();
      devtools_->drop_tab(it->first);
      wake_waiters[it->first] = sleep_->drop_tab(it->first);
      removed.push_back(std::move(it->second));
      it = tables_->tabs.erase(it);
    }
    // The window's guest session ends with it, and so does a dictation it ran.
    state_.stores().window_guest_sessions.erase(window);
    // Collected after the window's tabs are out and under the same lock, so a store still used
    // from another window is seen and kept.
    for (const auto& [id, tab] : tables_->tabs) keys_left.insert(tab.store.key);
  }
  std::vector<std::pair<std::string, SavedTab>> closing;  // id, and the place: the tab's own pin and agent flag
  std::set<std::string> stores;
  for (const auto& tab : removed) {
    const auto& id = tab.info.id;
    calls_->end_calls(id, "the tab was closed");
    release_load_waiters(id);
    downloads_->drop_tab(id);
    for (auto& waiter : wake_waiters[id]) waiter->set_value(std::unexpected(std::string("the wake was cancelled")));
    host_.drop_view(id);
    options_.events->emit("browser:tab-closed", Json{{"id", id}});
    if (app_hooks_.tab_closed) app_hooks_.tab_closed(id);
    if (tab.info.session.kind != SessionSpec::Kind::kClean) {
      closing.emplace_back(id, SavedTab{.agent = tab.info.opened_by == "agent", .pinned = tab.info.pinned});
    }
    if (!keys_left.contains(tab.store.key)) stores.insert(tab.store.key);
  }
  for (const auto& key : stores) {
    // Guest stores of windows are not dropped here; the background task below forgets them.
    if (store_kind(key) != "window") host_.drop_store(key);
  }
  keys_->forget_caller(window);
  // Tabs that saved a state become closed tabs; the guest stores of the window are forgotten.
  auto self = weak_from_this();
  // File work goes to a background thread. The places need only the folder and are recorded even
  // if the engine is gone by then; forgetting a store needs the engine.
  spawn_blocking([self, folder, closing = std::move(closing), stores = std::move(stores)] {
    auto now = now_ms();
    for (const auto& [id, place] : closing) (void)record_tab_closing(folder, id, now, place);
    auto engine = self.lock();
    if (!engine) return;
    for (const auto& key : stores) {
      if (store_kind(key) == "window") engine->state_.forget_store(key);
    }
  });
}

// ---- Navigation ----

std::expected<std::string, std::string> BrowserEngine::navigate_tab(const std::string& id, std::string_view input,
                                                                    LoadBy by) {
  // The input is resolved before the tab is touched, so a bad address neither wakes a sleeping tab
  // nor changes its record. The resolved address is what the caller gets back.
  auto address = resolve_address_input(options_.settings(), input);
  if (!address) return std::unexpected(address.error());
  if (auto info = tab_info(id); info && info->asleep) {
    if (auto woke = sleep_->wake_tab(id); !woke) return std::unexpected(woke.error());
  }
  if (auto loaded = load_in_tab(id, *address, by); !loaded) return std::unexpected(loaded.error());
  return *address;
}

// Only a load the user asked for is theirs: it grants the download it may start. An agent's load is not, even
// when it follows the user's click (or the agent's own) in the tab.
std::expected<void, std::string> BrowserEngine::load_in_tab(const std::string& id, const std::string& address,
                                                            LoadBy by) {
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
      auto& tab = it->second;
      // A user's load stamps the tab as used and grants a download; an agent's load sets the grant
      // to 0, which also ends one left from an earlier user load. Any other origin leaves these
      // times as they are.
      if (by == LoadBy::kUser) {
        tab.typed_at = tab.last_active = tab.last_user_use = tab.download_grant_ms = now_ms();
        tab.last_history_url.clear();  // typing the shown address again is a new visit
      } else if (by == LoadBy::kAgent) {
        tab.download_grant_ms = 0;
        tab.agent_load_at = now_ms();
      }
      // Set before the host is asked, so listeners see the new address at once. If the load is
      // refused, only `loading` is taken back; the record keeps the address that was asked for.
      tab.info.url = shown_url(address);
      tab.info.loading = true;
      copy = tab.info;
    }
  }
  if (copy) emit_tab(*copy);
  // The web view gets the address with any password; the tab record never shows it.
  auto loaded = on_main([this, id, address] { return host_.load(id, address); });
  if (!loaded) {
    std::optional<TabInfo> failed;
    {
      auto guard = state_.lock();
      if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
        it->second.info.loading = false;
        failed = it->second.info;
      }
    }
    if (failed) emit_tab(*failed);
    return std::unexpected(loaded.error());
  }
  return {};
}

std::expected<void, std::string> BrowserEngine::tab_go(const std::string& id, std::string_view what, LoadBy by) {
  auto info = tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  static constexpr std::string_view kWords[] = {"back", "forward", "reload", "hardReload", "stop"};
  if (std::ranges::find(kWords, what) == std::end(kWords)) {
    return std::unexpected("unknown navigation " + std::string(what));
  }
  // Every word but `stop` needs a live view, so a sleeping tab is woken first; stopping is not a
  // reason to wake one.
  if (what != "stop") {
    if (auto awake = sleep_->ensure_tab_awake(id); !awake) return awake;
  }
  bool reload = what == "reload" || what == "hardReload";
  // After a failed load the address is loaded anew instead of reloading the view, which may be
  // showing something other than the address in the record.
  if (reload && info->load_error && !info->url.empty() && info->url != "about:blank") {
    auto again = navigate_tab(id, trim_unicode(info->url), by);
    if (!again) return std::unexpected(again.error());
    return {};
  }
  if (reload) {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.info.crashed = false;
  }
  auto done = on_main([this, id, word = std::string(what)] { return host_.go(id, word); });
  if (!done) return done;
  // A stop is settled through the delayed path, which clears `loading` and releases those waiting
  // for the load.
  if (what == "stop") end_tab_load(id, "the load was stopped");
  return {};
}

// Read this before starting a load and hand it to `wait_for_load`. An unknown tab gives 0.
uint64_t BrowserEngine::load_seq(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  return it == tables_->tabs.end() ? 0 : it->second.load_seq;
}

// True means there is nothing left to wait for, which includes a tab that is gone; false means
// time ran out. With `seq` 4, a load that has already ended and raised the count to 5 returns at
// once.
bool BrowserEngine::wait_for_load(const std::string& tab, uint64_t seq, std::chrono::milliseconds timeout,
                                  bool or_same_document) {
  auto waiter = std::make_shared<LoadWaiter>();
  waiter->ends_on_same_document = or_same_document;
  auto done = waiter->done.get_future();
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    // Settled: the tab is gone, a later load has ended, or the page waits on one of its own dialogs.
    if (it == tables_->tabs.end() || it->second.load_seq > seq ||
        (it->second.info.dialog && !it->second.info.dialog->popup)) {
      return true;
    }
    // The waiter is added under the same lock as the check above, so a load cannot end unseen
    // between the two. After a timeout it stays listed until the next release, kept alive by the
    // shared pointer.
    tables_->load_waiters[tab].push_back(waiter);
  }
  return done.wait_for(timeout) == std::future_status::ready;
}

std::optional<std::string> BrowserEngine::load_end_reason(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.load_end_reason;
}

std::optional<ReloadRisks> BrowserEngine::reload_risks(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  const auto& record = it->second;
  // Unsent text counts wherever it was reported: in the page itself or in at least one of its
  // frames.
  return ReloadRisks{.unsent_text = record.has_edits || !record.frames_with_edits.empty(),
                     .form_result = record.form_result};
}

void BrowserEngine::end_tab_load(const std::string& tab, std::string reason) {
  auto self = weak_from_this();
  if (self.expired()) return;
  // A moment later, so the web view has settled on whatever it shows after the refusal or the stop.
  spawn_after(std::chrono::milliseconds(60), [self, tab, reason = std::move(reason)] {
    if (auto engine = self.lock()) engine->finish_cancelled_load(tab, reason);
  });
}

void BrowserEngine::finish_cancelled_load(const std::string& tab, const std::string& reason) {
  auto address = std::make_shared<std::string>();
  auto read = on_main([this, tab, address]() -> std::expected<void, std::string> {
    if (!host_.has_view(tab)) return std::unexpected("no tab " + tab);
    *address = host_.current_address(tab);
    return {};
  });
  if (!read) return;
  bool real = !address->empty() && *address != "about:blank";
  std::optional<std::string> error;
  // An error is kept only when the view shows no page of its own. If an earlier page is still
  // there, the record goes back to that page's address and the error is cleared. A stop is no
  // error either way; the text compared here must stay the same as the one `tab_go` passes.
  if (!real && reason != "the load was stopped") error = reason;
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) {
      auto& info = it->second.info;
      info.loading = false;
      if (!error && !address->empty()) {
        info.url = shown_url(*address);
        info.load_error.reset();
      } else {
        info.load_error = error;
      }
      copy = info;
      // The count goes up before the waiters are released, so a caller that arrives in between
      // sees the load as ended instead of waiting for another.
      ++it->second.load_seq;
      it->second.load_end_reason = reason;
      it->second.navigation_pending_since.reset();
    }
  }
  if (copy) emit_tab(*copy);
  release_load_waiters(tab);
}

void BrowserEngine::release_load_waiters(const std::string& tab, bool same_document_only) {
  std::vector<std::shared_ptr<LoadWaiter>> waiters;
  {
    auto guard = state_.lock();
    if (auto it = tables_->load_waiters.find(tab); it != tables_->load_waiters.end()) {
      auto& kept = it->second;
      // `partition` moves the waiters to keep to the front and returns the rest. For a
      // same-document change, a waiter that ends on one is released and a waiter for a full load
      // is kept; otherwise the test is false for all and everyone is released.
      auto released =
          std::ranges::partition(kept, [&](const auto& w) { return same_document_only && !w->ends_on_same_document; });
      waiters.assign(released.begin(), released.end());
      kept.erase(released.begin(), released.end());
      if (kept.empty()) tables_->load_waiters.erase(it);
    }
  }
  // Each waiter has left the table before its promise is set, so no second release can set the
  // same promise again.
  for (auto& w : waiters) w->done.set_value();
}

// ---- Placement ----

std::expected<void, std::string> BrowserEngine::show_tab(const ShowArgs& args, const std::string& window) {
  // Showing an app tab from a window other than its own is answered as done without moving it;
  // other tabs move to the window that shows them.
  if (auto info = tab_info(args.id);
      info && args.visible && info->window != window && info->session.kind == SessionSpec::Kind::kApp) {
    return {};
  }
  if (sleep_->show_sleeping_tab(args, window)) return {};
  // A covered tab is only out of sight for a moment of layout: the host is told, but the tab still
  // counts as shown, so its hidden time does not start and no save is scheduled.
  bool hide_counts = !args.visible && args.reason != "covered";
  TabPlacement placement{args.rect,  args.rect ? args.clip : std::nullopt,     window, args.visible,
                         args.focus, !args.visible && args.reason == "covered"};
  auto placed = on_main([this, id = args.id, placement]() -> std::expected<void, std::string> {
    // Hiding a tab that has no view is already done, so it succeeds instead of failing in the
    // host.
    if (!placement.visible && !host_.has_view(id)) return {};
    return host_.place(id, placement);
  });
  if (!placed) return placed;
  std::optional<TabInfo> moved;
  {
    auto guard = state_.lock();
    if (args.visible && args.focus) tables_->focused = args.id;
    if (auto it = tables_->tabs.find(args.id); it != tables_->tabs.end()) {
      auto& tab = it->second;
      if (args.visible) {
        // The time of the change moves only when the state really flips, while `last_active` moves
        // on every showing.
        if (!tab.shown) tab.visibility_changed_at = now_ms();
        tab.shown = true;
        tab.hidden_since.reset();
        tab.last_active = now_ms();
        if (tab.info.window != window) {
          tab.info.window = window;
          moved = tab.info;
        }
      } else if (hide_counts && tab.shown) {
        tab.shown = false;
        tab.hidden_since = tab.last_active = tab.visibility_changed_at = now_ms();
      }
    }
  }
  if (moved) emit_tab(*moved);
  if (hide_counts) schedule_tab_state_save(args.id);
  if (args.visible) keys_->push_window_keys_to_tab(args.id);
  return {};
}

// Nobody waits for the pages: a tab without a view (asleep, closing) is skipped. A pop-up's page runs its
// opener tab's helper (its view is related to the tab's), so the tab's script serves both.
void BrowserEngine::push_helper_scripts(std::vector<std::pair<std::string, std::string>> scripts, PushTo to) {
  if (scripts.empty()) return;
  // Posted without waiting, so the caller learns nothing of the outcome. The weak pointer covers
  // an engine that ends before the main thread gets to the task.
  options_.post_main([self = weak_from_this(), scripts = std::move(scripts), to] {
    auto engine = self.lock();
    if (!engine) return;
    for (const auto& [tab, script] : scripts) {
      if (engine->host_.has_view(tab)) engine->host_.run_script(tab, script, [](auto) {});
      if (to == PushTo::kTabAndPopups && engine->app_hooks_.popup_script) engine->app_hooks_.popup_script(tab, script);
    }
  });
}

std::expected<void, std::string> BrowserEngine::set_pages_hidden(const std::vector<std::string>& ids, bool hidden,
                                                                 const std::string& window) {
  // The host gets the whole list in one task, and the records follow only if that worked. Unlike
  // `show_tab`, this neither moves a tab to the window nor focuses it.
  auto done = on_main([this, ids, hidden, window]() -> std::expected<void, std::string> {
    host_.set_hidden(window, ids, hidden);
    return {};
  });
  if (!done) return done;
  auto guard = state_.lock();
  auto now = now_ms();
  for (const auto& id : ids) {
    auto it = tables_->tabs.find(id);
    // An id that is closed or belongs to another window is passed over without an error.
    if (it == tables_->tabs.end() || it->second.info.window != window) continue;
    auto& tab = it->second;
    if (!hidden) {
      if (!tab.shown) tab.visibility_changed_at = now;
      tab.shown = true;
      tab.hidden_since.reset();
      tab.last_active = now;
    } else if (tab.shown) {
      tab.shown = false;
      tab.hidden_since = tab.last_active = tab.visibility_changed_at = now;
    }
  }
  // Released by hand because the guard would otherwise last to the end of the function, through
  // the scheduling of the saves.
  guard.unlock();
  if (hidden) {
    for (const auto& id : ids) schedule_tab_state_save(id);
  }
  return {};
}

}  // namespace q7::browser
