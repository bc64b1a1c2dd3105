#include "browser/engine/engine.h"

#include "browser/engine/engine_internal.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include "browser/address/address.h"
#include "browser/engine/dialogs.h"
#include "browser/data/history.h"
#include "browser/data/record_io.h"
#include "browser/address/url.h"
#include "browser/data/settings.h"
#include "browser/engine/tab_files.h"
#include "core/clock.h"
#include "util/runtime.h"

namespace q7::browser {
namespace {

using Clock = std::chrono::steady_clock;

std::string random_hex(size_t bytes) {
  if (sodium_init() < 0) std::abort();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

OrderedJson ordered_text(const std::string& text) { return parse_ordered_json(text).value(); }

bool safe_place_name(const std::optional<std::string>& value) {
  return value && !value->empty() && value->size() <= 64 && std::ranges::all_of(*value, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-';
  });
}

constexpr std::string_view kRefusalText = "q7 does not open this address in its browser";
constexpr std::string_view kOfflineText =
    "offline: this tab emulates no network (browser.emulate {offline: false}, or the Offline badge in its address "
    "bar)";
constexpr size_t kTooLongAddress = 8192;
// Messages from the page's own world are untrusted; anything longer is dropped unread.
constexpr size_t kMainWorldMessageLimit = 64 * 1024;

}  // namespace

std::string new_tab_id() { return "bt" + random_hex(7); }
std::string new_page_nonce() { return random_hex(16); }

std::string page_call_script(std::string_view nonce, uint64_t id, std::string_view op, std::string_view args_text) {
  std::string out = "window.__q7agent ? window.__q7agent(";
  append_json_string(out, nonce);
  out += ", " + std::to_string(id) + ", ";
  append_json_string(out, op);
  out += ", ";
  out += args_text;
  out += ") : 'missing'";
  return out;
}

Closing sanitize_closing(Closing closing) {
  if (!safe_place_name(closing.view)) closing.view.reset();
  if (!safe_place_name(closing.group)) closing.group.reset();
  if (closing.closed_by != "user" && closing.closed_by != "agent") closing.closed_by.reset();
  return closing;
}

BrowserEngine::BrowserEngine(std::shared_ptr<BrowserState> state, TabHost& host, EngineOptions options)
    : state_owner_(std::move(state)), state_(*state_owner_), host_(host), options_(std::move(options)), capabilities_(host.capabilities()),
      tables_(std::make_unique<Tables>()) {}

BrowserEngine::~BrowserEngine() = default;

std::expected<void, std::string> BrowserEngine::on_main(std::function<std::expected<void, std::string>()> task) {
  auto answer = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = answer->get_future();
  options_.post_main([answer, task = std::move(task)] { answer->set_value(task()); });
  if (result.wait_for(options_.main_thread_limit) != std::future_status::ready) {
    return std::unexpected("main thread dropped the request");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected("main thread dropped the request");
  }
}

void BrowserEngine::emit_tab(const TabInfo& tab) {
  options_.events->emit("browser:tab", ordered_text(tab_info_text(tab)));
  if (app_hooks_.tab_changed) app_hooks_.tab_changed(tab);
}

std::filesystem::path BrowserEngine::tabstate_dir() {
  auto guard = state_.lock();
  return state_.stores().data_dir / "tabstate";
}

// ---- Tab creation ----

std::expected<TabInfo, std::string> BrowserEngine::create_tab(TabOpenRequest request) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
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
  if ((request.reuse_id || request.restore_from) && request.session &&
      request.session->kind != SessionSpec::Kind::kClean) {
    const auto& id = request.restore_from ? *request.restore_from : *request.reuse_id;
    saved = read_tab_state(folder, id);
    if (!request.asleep && capabilities_.state_bytes) state_bytes = read_tab_view_state(folder, id);
  }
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
  if (!request.session && options_.window_profile) workspace_profile = options_.window_profile(*window);

  TabViewSpec spec;
  TabInfo info;
  std::string app_nonce;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    SessionSpec session =
        request.session.value_or(SessionSpec::profile(effective_profile_id(stores.profile_file, workspace_profile)));
    if (session.kind == SessionSpec::Kind::kWindow && !stores.window_guest_sessions.contains(session.text)) {
      stores.window_guest_sessions[session.text] = random_hex(4);
    }
    uint64_t counter = ++stores.tab_counter;
    // A web app that lives in a browser profile keeps its app session on the tab and the profile's store.
    SessionSpec store_session = session;
    if (session.kind == SessionSpec::Kind::kApp && app_hooks_.effective_session) {
      guard.unlock();
      store_session = app_hooks_.effective_session(session);
      guard.lock();
    }
    auto store = resolve_session_store(store_session, stores.profile_file, state_.store_context_copy(),
                                       stores.window_guest_sessions, counter);
    if (!store) return std::unexpected(store.error());
    if (note_store_in_use(stores.profile_file, *store)) save_profiles_file(stores.data_dir, stores.profile_file);

    std::string id;
    if (request.reuse_id && is_tab_id(*request.reuse_id) && !tables_->tabs.contains(*request.reuse_id)) {
      id = *request.reuse_id;
    } else {
      do id = new_tab_id(); while (tables_->tabs.contains(id));
    }
    info.id = id;
    info.window = *window;
    info.session = session;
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
    tables_->tabs[id] = std::move(record);
    if (std::ranges::find(tables_->order, id) == tables_->order.end()) tables_->order.push_back(id);
  }
  if (request.asleep) {
    emit_tab(info);
    return info;
  }
  if (info.session.kind == SessionSpec::Kind::kApp && app_hooks_.page_script) {
    spec.app_script = app_hooks_.page_script(info.session, app_nonce);
  }
  auto built = on_main([this, spec] { return host_.create_view(spec); });
  if (!built) {
    auto guard = state_.lock();
    tables_->tabs.erase(info.id);
    std::erase(tables_->order, info.id);
    return std::unexpected(built.error());
  }
  auto current = tab_info(info.id).value_or(info);
  emit_tab(current);
  return current;
}

// ---- Closing ----

void BrowserEngine::capture_tab_state(const std::string& id) {
  auto address = std::make_shared<std::string>();
  auto live_state = std::make_shared<std::optional<std::string>>();
  auto asked = on_main([this, id, address, live_state]() -> std::expected<void, std::string> {
    if (!host_.has_view(id)) return std::unexpected("no tab " + id);
    *address = host_.current_address(id);
    if (capabilities_.state_bytes) *live_state = host_.view_state(id);
    return {};
  });
  if (!asked) return;
  std::optional<std::string> picture = tab_state_picture(id);
  SavedTab record;
  std::optional<std::string> bytes;
  std::filesystem::path folder;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end() || it->second.info.asleep) return;
    auto& tab = it->second;
    tab.restore_url = address->empty() ? tab.info.url : shown_url(*address);
    if (*live_state && !(*live_state)->empty() && (*live_state)->size() <= kMaxStateBytes) tab.state_bytes = *live_state;
    const auto& info = tab.info;
    record = SavedTab{.id = info.id, .url = tab.restore_url, .title = info.title, .session = info.session,
                      .saved_at = now_ms(), .agent = info.opened_by == "agent", .pinned = info.pinned};
    if (info.favicon && info.favicon->size() <= 4096) record.favicon = info.favicon;
    bytes = tab.state_bytes;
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
  std::filesystem::path folder;
  std::optional<OrderedJson> dictation;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    removed = std::move(it->second);
    tables_->tabs.erase(it);
    std::erase_if(tables_->frames, [&](const auto& entry) { return entry.first == id || entry.first.starts_with(id + ".popup"); });
    std::erase(tables_->order, id);
    if (tables_->focused == id) tables_->focused.reset();
    if (tables_->agent_tab == id) tables_->agent_tab.reset();
    folder = state_.stores().data_dir / "tabstate";
    dictation = drop_dictation_escape(tables_->dictation, id);
  }
  if (dictation) broadcast_dictation_key(*dictation);
  end_pending_calls(id, "the tab was closed");
  release_load_waiters(id);
  drop_tab_downloads(id);
  for (auto& waiter : removed.wake_waiters) waiter->set_value(std::unexpected(std::string("the wake was cancelled")));
  if (removed.info.session.kind != SessionSpec::Kind::kClean) {
    SavedTab place{.agent = removed.info.opened_by == "agent", .pinned = removed.info.pinned,
                   .view = closing.view, .index = closing.index, .group = closing.group,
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
    if (store_kind(key) == "window") {
      auto rest = key.substr(7);
      auto colon = rest.rfind(':');
      auto label = rest.substr(0, colon);
      auto& guests = state_.stores().window_guest_sessions;
      auto found = guests.find(label);
      stale = found == guests.end() || found->second != rest.substr(colon + 1);
    }
  }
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

SavedTab saved_from(const TabInfo& info, uint64_t now) {
  SavedTab record{.id = info.id, .url = info.url, .title = info.title, .session = info.session, .saved_at = now,
                  .agent = info.opened_by == "agent", .pinned = info.pinned};
  if (info.favicon && info.favicon->size() <= 4096) record.favicon = info.favicon;
  return record;
}

}  // namespace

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

void BrowserEngine::window_closed(const std::string& window) {
  std::vector<TabRecord> removed;
  std::filesystem::path folder;
  std::set<std::string> keys_left;
  std::optional<OrderedJson> dictation;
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
      removed.push_back(std::move(it->second));
      it = tables_->tabs.erase(it);
    }
    // The window's guest session ends with it, and so does a dictation it ran.
    state_.stores().window_guest_sessions.erase(window);
    dictation = drop_dictation_escape(tables_->dictation, window);
    for (const auto& [id, tab] : tables_->tabs) keys_left.insert(tab.store.key);
  }
  std::vector<std::pair<std::string, SavedTab>> closing;  // id, and the place: the tab's own pin and agent flag
  std::set<std::string> stores;
  for (const auto& tab : removed) {
    const auto& id = tab.info.id;
    end_pending_calls(id, "the tab was closed");
    release_load_waiters(id);
    drop_tab_downloads(id);
    for (auto& waiter : tab.wake_waiters) waiter->set_value(std::unexpected(std::string("the wake was cancelled")));
    host_.drop_view(id);
    options_.events->emit("browser:tab-closed", Json{{"id", id}});
    if (app_hooks_.tab_closed) app_hooks_.tab_closed(id);
    if (tab.info.session.kind != SessionSpec::Kind::kClean) {
      closing.emplace_back(id, SavedTab{.agent = tab.info.opened_by == "agent", .pinned = tab.info.pinned});
    }
    if (!keys_left.contains(tab.store.key)) stores.insert(tab.store.key);
  }
  for (const auto& key : stores) {
    if (store_kind(key) != "window") host_.drop_store(key);
  }
  if (dictation) broadcast_dictation_key(*dictation);
  // Tabs that saved a state become closed tabs; the guest stores of the window are forgotten.
  auto self = weak_from_this();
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

std::expected<std::string, std::string> BrowserEngine::navigate_tab(const std::string& id, std::string_view input) {
  auto address = resolve_address_input(options_.settings(), input);
  if (!address) return std::unexpected(address.error());
  if (auto info = tab_info(id); info && info->asleep) {
    if (auto woke = wake_tab(id); !woke) return std::unexpected(woke.error());
  }
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
      auto& tab = it->second;
      tab.typed_at = tab.last_active = tab.last_user_use = tab.download_grant_ms = now_ms();
      tab.last_history_url.clear();  // typing the shown address again is a new visit
      tab.info.url = shown_url(*address);
      tab.info.loading = true;
      copy = tab.info;
    }
  }
  if (copy) emit_tab(*copy);
  // The web view gets the address with any password; the tab record never shows it.
  auto loaded = on_main([this, id, url = *address] { return host_.load(id, url); });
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
  return *address;
}

std::expected<void, std::string> BrowserEngine::tab_go(const std::string& id, std::string_view what) {
  auto info = tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  static constexpr std::string_view kWords[] = {"back", "forward", "reload", "hardReload", "stop"};
  if (std::ranges::find(kWords, what) == std::end(kWords)) {
    return std::unexpected("unknown navigation " + std::string(what));
  }
  if (what != "stop") {
    if (auto awake = ensure_tab_awake(id); !awake) return awake;
  }
  bool reload = what == "reload" || what == "hardReload";
  if (reload && info->load_error && !info->url.empty() && info->url != "about:blank") {
    auto again = navigate_tab(id, trim_unicode(info->url));
    if (!again) return std::unexpected(again.error());
    return {};
  }
  if (reload) {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.info.crashed = false;
  }
  auto done = on_main([this, id, word = std::string(what)] { return host_.go(id, word); });
  if (!done) return done;
  if (what == "stop") end_tab_load(id, "the load was stopped");
  return {};
}

uint64_t BrowserEngine::load_seq(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  return it == tables_->tabs.end() ? 0 : it->second.load_seq;
}

bool BrowserEngine::wait_for_load(const std::string& tab, uint64_t seq, std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<std::promise<void>>();
  auto done = waiter->get_future();
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    // Settled: the tab is gone, a later load has ended, or the page waits on one of its own dialogs.
    if (it == tables_->tabs.end() || it->second.load_seq > seq ||
        (it->second.info.dialog && !it->second.info.dialog->popup)) {
      return true;
    }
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

std::optional<BrowserEngine::ReloadRisks> BrowserEngine::reload_risks(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  const auto& record = it->second;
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
      ++it->second.load_seq;
      it->second.load_end_reason = reason;
    }
  }
  if (copy) emit_tab(*copy);
  release_load_waiters(tab);
}

void BrowserEngine::release_load_waiters(const std::string& tab) {
  std::vector<std::shared_ptr<std::promise<void>>> waiters;
  {
    auto guard = state_.lock();
    if (auto it = tables_->load_waiters.find(tab); it != tables_->load_waiters.end()) {
      waiters = std::move(it->second);
      tables_->load_waiters.erase(it);
    }
  }
  for (auto& w : waiters) w->set_value();
}

// ---- Placement ----

std::expected<void, std::string> BrowserEngine::show_tab(const ShowArgs& args, const std::string& window) {
  if (auto info = tab_info(args.id);
      info && args.visible && info->window != window && info->session.kind == SessionSpec::Kind::kApp) {
    return {};
  }
  if (show_sleeping_tab(args, window)) return {};
  bool hide_counts = !args.visible && args.reason != "covered";
  TabPlacement placement{args.rect, args.rect ? args.clip : std::nullopt, window, args.visible, args.focus};
  auto placed = on_main([this, id = args.id, placement]() -> std::expected<void, std::string> {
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
  if (args.visible) push_window_keys_to_tab(args.id);
  return {};
}

// ---- Window keys ----

bool BrowserEngine::set_window_keys(const std::string& window, std::vector<WinKey> keys) {
  std::vector<std::pair<std::string, std::string>> scripts;  // tab, script
  {
    auto guard = state_.lock();
    auto& stored = tables_->window_keys[window];
    if (stored == keys && tables_->window_keys_set.contains(window)) return false;
    tables_->window_keys_set.insert(window);
    stored = std::move(keys);
    for (const auto& [id, tab] : tables_->tabs) {
      if (tab.info.window == window && !tab.info.asleep) scripts.emplace_back(id, window_keys_script(tab.nonce, stored));
    }
  }
  push_helper_scripts(std::move(scripts), PushTo::kTab);
  return true;
}

void BrowserEngine::push_window_keys_to_tab(const std::string& id) {
  std::vector<std::pair<std::string, std::string>> scripts;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    auto keys = tables_->window_keys.find(it->second.info.window);
    if (keys == tables_->window_keys.end()) return;
    scripts.emplace_back(id, window_keys_script(it->second.nonce, keys->second));
  }
  push_helper_scripts(std::move(scripts), PushTo::kTab);
}

// Nobody waits for the pages: a tab without a view (asleep, closing) is skipped. A pop-up's page runs its
// opener tab's helper (its view is related to the tab's), so the tab's script serves both.
void BrowserEngine::push_helper_scripts(std::vector<std::pair<std::string, std::string>> scripts, PushTo to) {
  if (scripts.empty()) return;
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
  auto done = on_main([this, ids, hidden, window]() -> std::expected<void, std::string> {
    host_.set_hidden(window, ids, hidden);
    return {};
  });
  if (!done) return done;
  auto guard = state_.lock();
  auto now = now_ms();
  for (const auto& id : ids) {
    auto it = tables_->tabs.find(id);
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
  guard.unlock();
  if (hidden) {
    for (const auto& id : ids) schedule_tab_state_save(id);
  }
  return {};
}

// ---- Page calls ----

std::expected<Json, std::string> BrowserEngine::page_call(const std::string& tab, std::string_view op,
                                                          std::string_view args_text, std::chrono::milliseconds timeout,
                                                          bool want_value) {
  return call_page(tab, op, args_text, timeout, want_value, std::nullopt);
}

std::expected<Json, std::string> BrowserEngine::TEST_page_call(const std::string& tab, std::string_view op,
                                                               std::string_view args_text,
                                                               std::chrono::milliseconds timeout,
                                                               std::optional<std::string> nonce) {
  return call_page(tab, op, args_text, timeout, true, std::move(nonce));
}

std::expected<std::optional<std::string>, std::string> BrowserEngine::TEST_page_script(const std::string& tab,
                                                                                       std::string_view script) {
  using Immediate = std::expected<std::optional<std::string>, std::string>;
  auto done = std::make_shared<std::promise<Immediate>>();
  auto result = done->get_future();
  auto taken = std::make_shared<std::atomic<bool>>(false);
  options_.post_main([this, tab, script = std::string(script), done, taken] {
    taken->store(true);
    if (!host_.has_view(tab)) {
      done->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_page_script(tab, script, [done](Immediate r) { done->set_value(std::move(r)); });
  });
  if (result.wait_for(options_.main_thread_limit) != std::future_status::ready) {
    // A page that shows an alert before its answer has left keeps the answer until the alert is closed.
    return std::unexpected(taken->load() ? "the page did not answer" : "main thread dropped the request");
  }
  return result.get();
}

std::expected<Json, std::string> BrowserEngine::call_page(const std::string& tab, std::string_view op,
                                                          std::string_view args_text, std::chrono::milliseconds timeout,
                                                          bool want_value, std::optional<std::string> nonce_override,
                                                          std::optional<uint32_t> popup) {
  auto slot = std::make_shared<std::promise<CallAnswer>>();
  auto answer = slot->get_future();
  using Immediate = ScriptStart;
  auto immediate = std::make_shared<std::promise<Immediate>>();
  auto started = immediate->get_future();
  uint64_t id = 0;
  std::string nonce;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + tab);
    if (it->second.info.crashed) return std::unexpected(std::string(kCrashText));
    nonce = nonce_override.value_or(it->second.nonce);
    id = ++tables_->next_call_id;
    tables_->pending[id] = PendingCall{tab, std::string(op), slot, popup.has_value(), immediate};
  }
  auto forget = [this, id] {
    auto guard = state_.lock();
    tables_->pending.erase(id);
  };
  auto script = page_call_script(nonce, id, op, args_text);
  // The page runs the operation before it answers the script, so a long operation holds the script's answer:
  // once the main thread has handed the script over, waiting on it is waiting on the page.
  auto handed = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = [&] {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return std::unexpected(std::string(op) + " timed out after " + std::to_string(seconds) +
                           "s (the page may still be loading)");
  };
  options_.post_main([this, tab, script, immediate, handed, popup, id] {
    handed->store(true);
    auto done = [immediate](Immediate result) {
      try {
        immediate->set_value(std::move(result));
      } catch (const std::future_error&) {
        // a dialog ended the call first; the page's late answer goes nowhere
      }
    };
    {
      // The call ended before the page got it (a dialog opened, the page navigated): the page must not act on
      // it later. Its answer is the one it ended with.
      auto guard = state_.lock();
      if (!tables_->pending.contains(id)) {
        guard.unlock();
        done(std::optional<std::string>("\"queued\""));
        return;
      }
    }
    if (popup) {
      // The pop-up's helper carries its tab's channel: the answer comes back as the tab's.
      if (!app_hooks_.run_popup_script) {
        immediate->set_value(std::unexpected(popup_refusal(tab, *popup)));
        return;
      }
      app_hooks_.run_popup_script(tab, *popup, script, done);
      return;
    }
    if (!host_.has_view(tab)) {
      immediate->set_value(std::unexpected("no tab " + tab));
      return;
    }
    host_.run_script(tab, script, done);
  });
  Immediate ran = std::unexpected(std::string("main thread dropped the request"));
  auto ready = std::future_status::ready;
  if (started.wait_until(start + std::min(options_.main_thread_limit, timeout)) != ready) {
    if (handed->load() && started.wait_until(start + timeout) != ready) {
      forget();
      return timed_out();
    }
    (void)started.wait_until(start + options_.main_thread_limit);
  }
  if (started.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    try {
      ran = started.get();
    } catch (const std::future_error&) {
    }
  }
  if (!ran) {
    forget();
    return std::unexpected(ran.error());
  }
  if (want_value && *ran != std::optional<std::string>("\"queued\"")) {
    forget();
    if (!*ran || (*ran)->empty()) return std::unexpected("the script did not run");
    return std::unexpected("the page did not take the call (" + **ran + ")");
  }
  CallAnswer result = std::unexpected(std::string("the page went away"));
  if (answer.wait_until(std::max(start + timeout, std::chrono::steady_clock::now())) != std::future_status::ready) {
    forget();
    result = timed_out();
  } else {
    try {
      result = answer.get();
    } catch (const std::future_error&) {
    }
  }
  auto guard = state_.lock();
  if (auto it = tables_->tabs.find(tab); it != tables_->tabs.end()) it->second.last_page_call_at = now_ms();
  return result;
}

std::expected<Json, std::string> BrowserEngine::page_eval_thunk(const std::string& tab, std::string_view expression,
                                                                bool guard, std::chrono::milliseconds timeout) {
  std::string args = "{thunk:function(){return (" + std::string(expression) + "\n);},guard:" +
                     (guard ? "true" : "false") + "}\n//# sourceURL=q7-agent-eval\n";
  return call_page(tab, "evalThunk", args, timeout, true, std::nullopt);
}

std::string BrowserEngine::popup_refusal(const std::string& tab, uint64_t number) const {
  auto id = tab + ".popup" + std::to_string(number);
  if (popup_open(tab, number) && !app_hooks_.run_popup_script) {
    return "acting in pop-up " + id + " is not available in this version of q7 — ask the user to finish there";
  }
  return "pop-up " + id + " is closed — browser.tabs lists each tab's open pop-ups";
}

bool BrowserEngine::popup_open(const std::string& tab, uint64_t number) const {
  auto open = list_open_popups();
  return std::ranges::any_of(open, [&](const TabPopup& p) { return p.opener == tab && p.number == number; });
}

std::expected<Json, std::string> BrowserEngine::page_call_in_frame(const PageCallRequest& request) {
  // While the call runs the document counts as acted on by q7's script, not by the user.
  {
    auto guard = state_.lock();
    if (auto* activity = script_activity(request.tab, request.popup)) {
      ++activity->running;
      activity->started_at = now_ms();
    }
  }
  auto answer = call_in_frame_or_page(request);
  auto guard = state_.lock();
  if (auto* activity = script_activity(request.tab, request.popup)) {
    if (activity->running > 0) --activity->running;
    activity->ended_at = now_ms();
  }
  return answer;
}

std::expected<Json, std::string> BrowserEngine::call_in_frame_or_page(const PageCallRequest& request) {
  if (request.popup) {
    if (!popup_open(request.tab, *request.popup) || !app_hooks_.run_popup_script) {
      return std::unexpected(popup_refusal(request.tab, *request.popup));
    }
    // An expression reaches a pop-up's frame through the pop-up's own view; the rest of the page world stays the tab's.
    bool frame_eval = request.frame.frame && request.kind.kind == PageCallKind::Kind::kEval;
    if (request.kind.kind != PageCallKind::Kind::kAgentOp && !frame_eval) {
      return std::unexpected("this is not available in pop-ups in this version of q7 — pass the tab for it");
    }
  }
  if (request.frame.frame) {
    // A frame the page reported is another site's page: its own helper takes the call, where the host can
    // reach it.
    auto number = *request.frame.frame;
    // Every frame up to the page's own document must still be listed: one gone means its children went too.
    if (auto path = frame_path(request.tab, request.popup, number); !path) return std::unexpected(path.error());
    auto probe = frame_probe(request.tab, request.popup, number);
    if (!probe) return std::unexpected("frame f" + std::to_string(number) + " is gone — take a new snapshot");
    // A pop-up's view shares its opener tab's scripts and channels, so its frames answer the tab's host too.
    if (!capabilities_.frames) {
      return std::unexpected(std::string("frames other than the page's own are not available in this version of q7"));
    }
    switch (request.kind.kind) {
      case PageCallKind::Kind::kAgentOp:
        return call_in_frame(request, *probe, number);
      case PageCallKind::Kind::kEval:
        return eval_in_world(request.tab, number, request.kind.expression, true, request.kind.guard, request.timeout,
                             request.popup ? std::optional<uint64_t>(*request.popup) : std::nullopt);
      case PageCallKind::Kind::kContentWorld:
        return std::unexpected(std::string("this is not available in this version of q7 (it runs in q7's own content world)"));
    }
  }
  switch (request.kind.kind) {
    case PageCallKind::Kind::kAgentOp:
      return call_page(request.tab, "agent", to_compact(Json{{"args", request.kind.args}, {"op", request.kind.op}}),
                       request.timeout, false, std::nullopt, request.popup);
    case PageCallKind::Kind::kEval:
      return std::unexpected("eval in a frame: frames are not available in this version of q7");
    case PageCallKind::Kind::kContentWorld:
      break;
  }
  return std::unexpected("this is not available in this version of q7 (it runs in q7's own content world)");
}

std::vector<ReportedFrame> BrowserEngine::record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                                 const Json& answer) {
  return record_reported_frames(tab, popup, answer, std::nullopt);
}

std::vector<ReportedFrame> BrowserEngine::record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                                 const Json& answer, std::optional<uint32_t> answering) {
  auto guard = state_.lock();
  auto key = popup ? tab + ".popup" + std::to_string(*popup) : tab;
  if (!answering) return record_frames_of_answer(tables_->frames[key], std::nullopt, answer);
  // A frame's answer had its refs written for it; the table keeps each iframe's ref in its own document.
  Json own = answer;
  if (own.is_object() && own["frames"].is_array()) {
    auto prefix = "f" + std::to_string(*answering);
    for (auto& frame : own["frames"]) {
      if (!frame.is_object() || !frame["ref"].is_string()) continue;
      auto ref = frame["ref"].get<std::string>();
      if (ref.starts_with(prefix + "e")) frame["ref"] = ref.substr(prefix.size());
    }
  }
  return record_frames_of_answer(tables_->frames[key], answering, own);
}

void BrowserEngine::end_calls_held_by_dialog(const std::string& tab, bool popup) {
  std::vector<PendingCall> ended;
  std::vector<std::function<void()>> waits;
  {
    auto guard = state_.lock();
    for (auto it = tables_->pending.begin(); it != tables_->pending.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        ended.push_back(std::move(it->second));
        it = tables_->pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = tables_->dialog_waits.begin(); it != tables_->dialog_waits.end();) {
      if (it->second.tab == tab && it->second.popup == popup) {
        waits.push_back(std::move(it->second.end));
        it = tables_->dialog_waits.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::string error(kPageDialogOpened);
  for (auto& call : ended) {
    call.slot->set_value(std::unexpected(error));
    // The script may have answered already ("queued"); then only the page's answer was still to come.
    if (call.started) {
      try {
        call.started->set_value(std::unexpected(error));
      } catch (const std::future_error&) {
      }
    }
  }
  for (auto& end : waits) end();
}

uint64_t BrowserEngine::watch_for_dialog(const std::string& tab, bool popup, std::function<void()> end) {
  auto guard = state_.lock();
  auto id = ++tables_->next_call_id;
  tables_->dialog_waits[id] = DialogWait{tab, popup, std::move(end)};
  return id;
}

void BrowserEngine::forget_dialog_wait(uint64_t id) {
  auto guard = state_.lock();
  tables_->dialog_waits.erase(id);
}

void BrowserEngine::end_pending_calls(const std::string& tab, const std::string& error) {
  std::vector<std::shared_ptr<std::promise<CallAnswer>>> ended;
  {
    auto guard = state_.lock();
    for (auto it = tables_->pending.begin(); it != tables_->pending.end();) {
      if (it->second.tab == tab) {
        ended.push_back(it->second.slot);
        it = tables_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : ended) slot->set_value(std::unexpected(error));
}

std::optional<std::string> accept_icon_address(std::string_view href) {
  auto text = trim_unicode(href);
  if ((text.starts_with("https://") || text.starts_with("http://")) && text.size() <= 2048) return std::string(text);
  if (text.starts_with("data:image/") && text.size() <= 65536) return std::string(text);
  return std::nullopt;
}

namespace {

constexpr size_t kLargestMessage = 2 * 1024 * 1024;
constexpr size_t kConsoleLines = 300;

constexpr std::string_view kShortcuts[] = {
    "focus-address", "new-tab", "reopen-tab", "close-tab", "reload", "hard-reload", "back", "forward", "devtools",
    "zoom-in", "zoom-out", "zoom-reset", "palette", "find", "find-next", "find-prev", "next-tab", "prev-tab",
    "history", "tab-search", "copy-url", "copy-markdown", "print", "view-source", "save-page", "reader", "bookmark",
    "bookmarks-bar", "bookmarks-manager", "tab-1", "tab-2", "tab-3", "tab-4", "tab-5", "tab-6", "tab-7", "tab-8",
    "tab-9", "workspace-1", "workspace-2", "workspace-3", "workspace-4", "workspace-5", "workspace-6", "workspace-7",
    "workspace-8", "workspace-9"};

std::optional<std::string> first_chars(const Json& fields, const char* key, size_t count) {
  if (!fields.contains(key)) return std::nullopt;
  const auto& text = fields[key].get_ref<const std::string&>();
  // Cut at a character boundary: count the lead bytes of UTF-8 sequences.
  size_t seen = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  auto cut = text.substr(0, at);
  if (cut.empty()) return std::nullopt;
  return cut;
}

}  // namespace

void BrowserEngine::handle_page_message(const std::string& tab, const std::string& text, bool main_world) {
  if (text.size() > kLargestMessage) return;
  // The page's capture sends its records in batches, one per line; each line is a message of its own.
  if (main_world && text.find('\n') != std::string::npos) {
    for (size_t start = 0; start < text.size();) {
      auto end = std::min(text.find('\n', start), text.size());
      if (end > start) handle_page_message(tab, text.substr(start, end - start), true);
      start = end + 1;
    }
    return;
  }
  if (app_hooks_.page_message && app_hooks_.page_message(tab, text)) return;
  std::string nonce;
  auto message = read_page_message(text, &nonce);
  if (!message) return;
  using T = PageMessage::Type;
  // The page's own world holds no nonce and is untrusted: it may add console lines, network records and its
  // unload notes, never answers, keys, gestures, focus or passkey notices.
  if (main_world && message->type != T::kConsole && message->type != T::kNet && message->type != T::kUnload) {
    return;
  }
  auto& fields = message->fields;
  std::shared_ptr<std::promise<CallAnswer>> slot;
  CallAnswer answer = Json(nullptr);
  std::optional<TabInfo> changed;
  std::optional<std::pair<std::string, Json>> event;  // sent to every window
  std::optional<std::string> focus_window;
  std::optional<std::pair<std::string, Json>> window_key;  // the window and its "browser:window-key" payload
  std::optional<std::string> out_link;  // a link the user clicked that leaves the tab's scope
  bool dictation = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(tab);
    if (it == tables_->tabs.end()) return;
    auto& record = it->second;
    if (!main_world) {
      // A sub-frame's helper holds the sub-frames' secret, not the nonce, and reports only what sub-frames do.
      bool from_frame = message->type == T::kPermHint || message->type == T::kFrameEdits ||
                        message->type == T::kFramePasskey;
      const auto expected = from_frame ? frame_helper_secret(record.nonce) : record.nonce;
      if (nonce.size() != expected.size() || sodium_memcmp(nonce.data(), expected.data(), nonce.size()) != 0) return;
    }
    auto now = now_ms();
    switch (message->type) {
      case T::kRes: {
        auto pending = tables_->pending.find(fields["id"].get<uint64_t>());
        if (pending == tables_->pending.end() || pending->second.tab != tab) return;
        slot = pending->second.slot;
        tables_->pending.erase(pending);
        if (fields["ok"].get<bool>()) {
          answer = fields.contains("value") ? fields["value"] : Json(nullptr);
        } else {
          answer = std::unexpected(fields.contains("error") ? fields["error"].get<std::string>() : "failed");
        }
        break;
      }
      case T::kConsole: {
        static constexpr std::string_view kLevels[] = {"log", "info", "warn", "error", "debug"};
        auto level = fields["level"].get<std::string>();
        if (std::ranges::find(kLevels, level) == std::end(kLevels)) level = "log";
        // Console lines reach agents: secrets in them go before they are kept.
        auto redacted = [](std::optional<std::string> text) {
          return text.transform([](const std::string& t) { return redact_secret_words(t); });
        };
        record.console.push_back({++record.console_seq, level,
                                  redacted(first_chars(fields, "text", 4000)).value_or(""),
                                  redacted(first_chars(fields, "source", 500)),
                                  redacted(first_chars(fields, "stack", 4000)), now});
        while (record.console.size() > kConsoleLines) record.console.pop_front();
        break;
      }
      case T::kWinKey: {
        // Checked against the window's table as it is now: a shortcut dropped since the page got it is not sent.
        auto key = fields["k"].get<std::string>();
        auto keys = tables_->window_keys.find(record.info.window);
        if (keys != tables_->window_keys.end() && std::ranges::any_of(keys->second, [&](const WinKey& k) { return k.k == key; })) {
          window_key = {record.info.window, Json{{"tab", tab}, {"key", key}, {"window", record.info.window}}};
        }
        break;
      }
      case T::kDictation:
      case T::kDictationHello:
        dictation = true;
        break;
      case T::kNet:
        record_net_message(record.dev.net, fields, now);
        break;
      case T::kKey: {
        auto key = fields["k"].get<std::string>();
        if (std::ranges::find(kShortcuts, key) != std::end(kShortcuts)) {
          event = {"browser:key", Json{{"tab", tab}, {"key", key}}};
        }
        break;
      }
      case T::kFocus:
        tables_->focused = tab;
        record.last_gesture_at = now;
        focus_window = record.info.window;
        break;
      case T::kGesture:
        record.last_gesture_at = now;
        break;
      case T::kOutLink:
        // The page helper held the click back: the link is followed here, in the tab or outside it.
        out_link = fields["url"].get<std::string>();
        break;
      case T::kPermHint: {
        PermissionHint hint{.origin = fields["origin"].get<std::string>(), .at = now};
        if (fields["audio"].get<bool>()) hint.kinds.push_back("microphone");
        if (fields["video"].get<bool>()) hint.kinds.push_back("camera");
        add_permission_hint(state_.stores().permission_hints[tab], std::move(hint));
        break;
      }
      case T::kIcon:
        record.info.favicon = accept_icon_address(fields["href"].get<std::string>());
        changed = record.info;
        break;
      case T::kEdits:
        record.has_edits = fields["on"].get<bool>();
        break;
      case T::kFrameEdits: {
        // A frame that keeps its own text counts until it says it sent it; the count is bounded.
        constexpr size_t kFramesWithEdits = 64;
        auto key = fields["frame"].get<std::string>() + '\0' + fields["f"].get<std::string>();
        if (!fields["on"].get<bool>()) record.frames_with_edits.erase(key);
        else if (record.frames_with_edits.size() < kFramesWithEdits) record.frames_with_edits.insert(key);
        break;
      }
      case T::kUnload:
        record.asks_before_leaving = fields["on"].get<bool>();
        break;
      case T::kPost:
        record.last_post_at = now;
        record.has_edits = false;
        break;
      case T::kPasskey:
      case T::kFramePasskey: {
        // The helper reports from a top document (the tab's or a pop-up's) and names it; the notice keeps its
        // origin and replaces an earlier one. A sub-frame's notice names the frame's origin and lasts as long as
        // the tab's page stays on its own.
        auto address = fields.contains("href") ? fields["href"].get<std::string>() : record.info.url;
        auto notice = passkey_notice_for_failure(fields["op"].get<std::string>(), fields["err"].get<std::string>(),
                                                 address, std::nullopt, now);
        if (!notice) break;
        record.passkey_page_origin.reset();
        if (message->type == T::kFramePasskey) {
          auto page = parse_url(record.info.url);
          if (page) record.passkey_page_origin = page->origin();
        }
        record.info.passkey = std::move(notice);
        record.info.url = shown_url(record.info.url);
        if (!record.restore_url.empty()) record.restore_url = shown_url(record.restore_url);
        changed = record.info;
        break;
      }
      default:
        break;
    }
  }
  if (slot) slot->set_value(std::move(answer));
  if (changed) emit_tab(*changed);
  if (event) options_.events->emit(event->first, event->second);
  if (focus_window) options_.events->emit_to(*focus_window, "browser:focus", Json{{"tab", tab}});
  if (window_key) options_.events->emit_to(window_key->first, "browser:window-key", window_key->second);
  if (dictation) on_dictation_message(tab, message->type == T::kDictationHello, fields);
  if (out_link) {
    spawn([self = weak_from_this(), tab, url = std::move(*out_link)] {
      if (auto engine = self.lock()) (void)engine->route_link_open(tab, url, "page");
    });
  }
}

BrowserEngine::DownloadTabFacts BrowserEngine::download_tab_facts(const std::string& tab, uint64_t now) {
  DownloadTabFacts facts;
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return facts;
  auto& record = it->second;
  facts.known = true;
  facts.session = record.info.session;
  if (recent_moment(record.last_gesture_at, now)) {
    facts.direct = true;
  } else if (recent_moment(record.download_grant_ms, now)) {
    facts.direct = true;
    record.download_grant_ms = 0;
  }
  return facts;
}

std::optional<std::pair<TabInfo, std::string>> BrowserEngine::tab_with_store(const std::string& tab) {
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  return std::pair(it->second.info, it->second.store.key);
}

uint64_t BrowserEngine::tab_last_gesture(const std::string& tab) {
  auto it = tables_->tabs.find(tab);
  return it == tables_->tabs.end() ? 0 : it->second.last_gesture_at;
}

ScriptActivity* BrowserEngine::script_activity(const std::string& tab, std::optional<uint64_t> popup) {
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return nullptr;
  auto& record = it->second;
  if (!popup) return &record.page_scripts;
  if (!record.popup_scripts.contains(*popup) && record.popup_scripts.size() >= 64) {
    record.popup_scripts.erase(record.popup_scripts.begin());  // the oldest pop-ups are long closed
  }
  return &record.popup_scripts[*popup];
}

bool BrowserEngine::gesture_from_own_script(const std::string& tab, std::optional<uint64_t> popup, uint64_t now) {
  // A script the engine runs as a gesture leaves the document its activation for this long after.
  constexpr uint64_t kActivationMs = 5000;
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return false;
  const ScriptActivity* activity = &it->second.page_scripts;
  if (popup) {
    auto found = it->second.popup_scripts.find(*popup);
    if (found == it->second.popup_scripts.end()) return false;
    activity = &found->second;
  }
  auto within = [&](uint64_t at) { return at != 0 && at <= now && now - at < kActivationMs; };
  if (activity->running == 0 && !within(activity->ended_at)) return false;
  bool trusted = within(activity->trusted_input_at) ||
                 it->second.last_gesture_at > std::max(activity->started_at, activity->ended_at);
  return !trusted;
}

void BrowserEngine::note_trusted_input(const std::string& tab, std::optional<uint64_t> popup) {
  auto guard = state_.lock();
  if (auto* activity = script_activity(tab, popup)) activity->trusted_input_at = now_ms();
}

std::vector<std::string> BrowserEngine::blocked_popups_since(const std::string& tab, uint64_t since) {
  auto guard = state_.lock();
  return state_.stores().blocked_popups.since(tab, since);
}

std::vector<TabSessionEntry> BrowserEngine::tab_sessions() {
  std::vector<TabSessionEntry> entries;
  for (const auto& [id, tab] : tables_->tabs) entries.push_back({tab.info.session, id, tab.info.asleep});
  return entries;
}

std::vector<ConsoleLine> BrowserEngine::console_lines(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return {};
  return {it->second.console.begin(), it->second.console.end()};
}

// ---- Host events ----

void BrowserEngine::on_tab_event(const TabEvent& event) {
  using K = TabEventKind;
  const auto& id = event.tab;
  switch (event.kind) {
    case K::kPageMessage:
      handle_page_message(id, event.text, event.main_world);
      return;
    case K::kLoadStarted:
      end_pending_calls(id, "the page navigated to " + event.url);
      {
        auto guard = state_.lock();
        if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) it->second.load_end_reason.reset();
      }
      break;
    case K::kCrashed:
      end_pending_calls(id, std::string(kCrashText));
      release_load_waiters(id);
      break;
    case K::kLoadFinished:
    case K::kLoadFailed:
      release_load_waiters(id);
      break;
    default:
      break;
  }
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    auto& tab = it->second;
    auto& info = tab.info;
    switch (event.kind) {
      case K::kLoadStarted:
      case K::kLoadFinished:
      case K::kLoadFailed:
      case K::kSameDocument:
        if (!event.url.empty()) info.url = shown_url(event.url);
        // A passkey notice belongs to its site: another origin's page drops it.
        if (info.passkey) {
          auto now_at = parse_url(info.url);
          const auto& origin = tab.passkey_page_origin ? *tab.passkey_page_origin : info.passkey->origin;
          if (!now_at || now_at->origin() != origin) info.passkey.reset();
        }
        info.can_go_back = event.can_go_back;
        info.can_go_forward = event.can_go_forward;
        if (event.kind == K::kSameDocument) break;
        info.loading = event.kind == K::kLoadStarted;
        info.crashed = false;
        info.load_error.reset();
        // A document that commits is the tab's latest load: a download that ended an earlier one is past.
        if (event.kind == K::kLoadStarted) tab.last_download_id.reset();
        if (event.kind != K::kLoadStarted) {
          ++tab.load_seq;
          tab.navigated_at = now_ms();
          if (!tab.wake_running) info.waking = false;
        }
        if (event.kind == K::kLoadFinished) {
          // What the stay-awake rules read of a finished navigation.
          auto now = now_ms();
          tab.has_edits = false;
          tab.frames_with_edits.clear();
          tab.asks_before_leaving = false;
          tab.form_result = tab.last_post_at != 0 && now - tab.last_post_at < 10000;
          if ((tab.last_gesture_at != 0 && now - tab.last_gesture_at < 10000) ||
              (tab.last_user_use != 0 && now - tab.last_user_use < 10000)) {
            tab.opened_at = now;
          }
        }
        if (event.kind == K::kLoadFailed) info.load_error = event.text;
        break;
      case K::kTitle:
        info.title = event.text;
        break;
      case K::kCrashed:
        info.crashed = true;
        info.loading = false;
        break;
      case K::kInspector:
        tab.dev.inspector_open = event.text == "open";
        return;
      default:
        return;
    }
    copy = info;
  }
  emit_tab(*copy);
  if (event.kind == K::kLoadFinished) record_history_visit(id);
  if (event.kind == K::kTitle) note_history_title(id);
}

bool BrowserEngine::allow_navigation(std::string_view tab, std::string_view url) {
  std::vector<std::string> origins;
  bool offline = false;
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    origins = state_.stores().internal_origins;
    if (auto it = tables_->tabs.find(std::string(tab)); it != tables_->tabs.end()) {
      info = it->second.info;
      offline = info->emulation && info->emulation->offline;
    }
  }
  auto end_load = [&](std::string_view text) { end_tab_load(std::string(tab), std::string(text)); };
  if (is_browsable_address(url, origins)) {
    if (!offline) return true;
    std::string lower(url.substr(0, 8));
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return true;
    if (info && info->url == url) end_load(kOfflineText);
    return false;
  }
  if (info && info->loading && info->url == url) end_load(kRefusalText);
  // A link for another application goes through the question flow instead of loading.
  if (info && url.size() <= kTooLongAddress && check_external_link(url)) {
    spawn([self = weak_from_this(), tab = std::string(tab), url = std::string(url)] {
      if (auto engine = self.lock()) engine->open_external_link(tab, url);
    });
    return false;
  }
  options_.events->emit("browser:blocked",
                        Json{{"tab", tab}, {"tooLong", url.size() > kTooLongAddress}, {"url", shown_url(url)}});
  return false;
}

bool BrowserEngine::page_load_leaves_app(std::string_view tab, std::string_view url) {
  if (!app_hooks_.session_allows) return false;
  auto info = tab_info(std::string(tab));
  if (!info || info->session.kind != SessionSpec::Kind::kApp) return false;
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  return !app_hooks_.session_allows(info->session, url);
}

bool BrowserEngine::allow_page_load(std::string_view tab, std::string_view url) {
  if (!page_load_leaves_app(tab, url)) return true;
  auto info = tab_info(std::string(tab));
  if (!info) return true;
  if (app_hooks_.open_outside) {
    spawn([open = app_hooks_.open_outside, tab = *info, url = std::string(url)] { open(tab, url); });
  }
  return false;
}

void BrowserEngine::on_new_window(const NewWindowRequest& request) {
  if (app_hooks_.new_window) app_hooks_.new_window(request);
}

// ---- Web-app support ----

std::expected<void, std::string> BrowserEngine::move_tab_to_window(const std::string& id, const std::string& window) {
  auto info = tab_info(id);
  if (!info) return std::unexpected("no tab " + id);
  // A sleeping tab has no view: its wake builds one in the window it names.
  if (!info->asleep) {
    auto moved = on_main([this, id, window] { return host_.move_view(id, window); });
    if (!moved) return moved;
  }
  std::optional<TabInfo> copy;
  {
    auto guard = state_.lock();
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) {
      it->second.info.window = window;
      it->second.shown = false;
      copy = it->second.info;
    }
  }
  if (copy) emit_tab(*copy);
  push_window_keys_to_tab(id);
  return {};
}

bool BrowserEngine::had_recent_gesture(const std::string& tab) {
  constexpr uint64_t kGestureWindow = 10000;
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end() || it->second.last_gesture_at == 0) return false;
  auto at = it->second.last_gesture_at;
  auto now = now_ms();
  return at <= now && now - at <= kGestureWindow;
}

void BrowserEngine::remember_blocked_popup(const std::string& tab, const std::string& url) {
  constexpr uint64_t kKeep = 60000;
  constexpr size_t kPerTab = 8;
  auto guard = state_.lock();
  auto now = now_ms();
  for (auto it = tables_->blocked_popups.begin(); it != tables_->blocked_popups.end();) {
    std::erase_if(it->second, [&](const auto& entry) { return now > entry.first && now - entry.first > kKeep; });
    it = it->second.empty() ? tables_->blocked_popups.erase(it) : std::next(it);
  }
  auto& list = tables_->blocked_popups[tab];
  list.emplace_back(now, url);
  while (list.size() > kPerTab) list.pop_front();
}

std::vector<std::string> BrowserEngine::blocked_popups(const std::string& tab) {
  auto guard = state_.lock();
  std::vector<std::string> out;
  if (auto it = tables_->blocked_popups.find(tab); it != tables_->blocked_popups.end()) {
    for (const auto& entry : it->second) out.push_back(entry.second);
  }
  return out;
}

std::optional<std::string> BrowserEngine::app_nonce(const std::string& tab) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(tab);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.app_nonce;
}

std::expected<ResolvedStore, std::string> BrowserEngine::resolve_store(const SessionSpec& session) {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  SessionSpec effective = session;
  if (session.kind == SessionSpec::Kind::kApp && app_hooks_.effective_session) {
    effective = app_hooks_.effective_session(session);
  }
  auto guard = state_.lock();
  auto& stores = state_.stores();
  return resolve_session_store(effective, stores.profile_file, state_.store_context_copy(),
                               stores.window_guest_sessions, stores.tab_counter);
}

std::expected<void, std::string> BrowserEngine::drop_session_store(const SessionSpec& session) {
  auto store = resolve_store(session);
  if (!store) return std::unexpected(store.error());
  {
    auto guard = state_.lock();
    for (const auto& [id, tab] : tables_->tabs) {
      if (tab.store.key == store->key) return std::unexpected("the session is still in use");
    }
  }
  auto released = on_main([this, key = store->key]() -> std::expected<void, std::string> {
    host_.drop_store(key);
    return {};
  });
  if (!released) return released;
  state_.forget_store(store->key);
  return {};
}

void BrowserEngine::forget_session_pages(const SessionSpec& session) {
  if (!state_.ensure_loaded()) return;
  auto dir = state_.data_dir();
  if (!dir) return;
  std::vector<std::string> open;
  {
    auto guard = state_.lock();
    for (const auto& [id, tab] : tables_->tabs) open.push_back(id);
  }
  (void)delete_session_tab_states(*dir / "tabstate", session, open);
}

// ---- Table access ----

std::optional<TabInfo> BrowserEngine::tab_info(const std::string& id) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(id);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.info;
}

std::vector<TabInfo> BrowserEngine::tabs() {
  auto guard = state_.lock();
  std::vector<TabInfo> out;
  for (const auto& id : tables_->order) {
    if (auto it = tables_->tabs.find(id); it != tables_->tabs.end()) out.push_back(it->second.info);
  }
  return out;
}

std::expected<std::string, std::string> BrowserEngine::state_snapshot_text() {
  if (auto loaded = state_.ensure_loaded(); !loaded) return std::unexpected(loaded.error());
  ProfileFile profiles;
  {
    auto guard = state_.lock();
    profiles = state_.stores().profile_file;
  }
  auto list = tabs();
  std::string out;
  {
    ObjectWriter w(out);
    auto& p = w.key("profiles");
    p += '[';
    for (size_t i = 0; i < profiles.profiles.size(); ++i) {
      if (i > 0) p += ',';
      write_profile_json(profiles.profiles[i], p);
    }
    p += ']';
    w.text("defaultProfile", profiles.default_profile);
    write_tab_list_json(list, w.key("tabs"));
    ObjectWriter platform(w.key("platform"));
    platform.text("os", "linux");
    platform.flag("profilesIsolated", true);
    platform.flag("snapshots", capabilities_.snapshots);
    platform.flag("moveBetweenWindows", true);
  }
  return out;
}

std::expected<void, std::string> BrowserEngine::set_pinned(const std::string& id, bool on) {
  TabInfo copy;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    it->second.info.pinned = on;
    copy = it->second.info;
  }
  emit_tab(copy);
  return {};
}

std::expected<void, std::string> BrowserEngine::set_keep_awake(const std::string& id, bool on) {
  TabInfo copy;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return std::unexpected("no tab " + id);
    it->second.info.keep_awake = on;
    copy = it->second.info;
  }
  emit_tab(copy);
  return {};
}

void BrowserEngine::memory_watch(bool on) {
  auto guard = state_.lock();
  if (on) {
    ++tables_->memory_watchers;
  } else if (tables_->memory_watchers > 0) {
    --tables_->memory_watchers;
  }
}

void BrowserEngine::forget_closed_tab(const std::string& id) {
  auto folder = tabstate_dir();
  auto record = read_tab_state(folder, id);
  if (record && record->closed_at) delete_tab_state(folder, id);
}

std::optional<std::string> BrowserEngine::focused_tab() {
  auto guard = state_.lock();
  return tables_->focused;
}

std::optional<std::string> BrowserEngine::default_agent_tab() {
  auto guard = state_.lock();
  for (const auto& candidate : {tables_->agent_tab, tables_->focused}) {
    if (candidate && tables_->tabs.contains(*candidate)) return candidate;
  }
  for (auto it = tables_->order.rbegin(); it != tables_->order.rend(); ++it) {
    if (tables_->tabs.contains(*it)) return *it;
  }
  return std::nullopt;
}

void BrowserEngine::note_agent_step(const std::string& id, const std::string& by, const std::string& step,
                                    bool current) {
  constexpr size_t kAgentLogLength = 50;
  TabInfo info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    it->second.last_agent_action = now_ms();
    auto& agent = it->second.info.agent;
    agent.active = true;
    if (!by.empty()) agent.by = by;
    agent.last = step;
    agent.log.push_back(step);
    if (agent.log.size() > kAgentLogLength) agent.log.erase(agent.log.begin(), agent.log.end() - kAgentLogLength);
    if (current) tables_->agent_tab = id;
    info = it->second.info;
  }
  emit_tab(info);
}

bool BrowserEngine::clear_passkey_notice(const std::string& id) {
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end() || !it->second.info.passkey) return false;
    auto& tab = it->second;
    tab.info.passkey.reset();
    tab.info.url = shown_url(tab.info.url);
    if (!tab.restore_url.empty()) tab.restore_url = shown_url(tab.restore_url);
    info = tab.info;
  }
  emit_tab(*info);
  return true;
}

bool BrowserEngine::change_tab(const std::string& id,
                               const std::function<bool(TabInfo&, TabAgentHold&)>& change) {
  std::optional<TabInfo> info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return false;
    auto& tab = it->second;
    if (!change(tab.info, tab.hold)) return true;
    tab.info.url = shown_url(tab.info.url);
    info = tab.info;
  }
  emit_tab(*info);
  return true;
}

void BrowserEngine::release_agent_tab(const std::string& id) {
  TabInfo info;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    it->second.info.agent.active = false;
    it->second.info.agent.last = "Handed back to you";
    info = it->second.info;
  }
  emit_tab(info);
}

std::optional<std::string> BrowserEngine::TEST_nonce(const std::string& id) {
  auto guard = state_.lock();
  auto it = tables_->tabs.find(id);
  if (it == tables_->tabs.end()) return std::nullopt;
  return it->second.nonce;
}

// ---- History ----

namespace {

// A tab the agent drives: not paused, and either active with its last action after the user's last use, or
// opened by (or left to) the agent and never used by the user.
template <class Record>
bool agent_driven(const Record& tab) {
  const auto& agent = tab.info.agent;
  if (agent.paused) return false;
  if (agent.active && tab.last_agent_action > tab.last_user_use) return true;
  return tab.info.opened_by == "agent" && tab.last_user_use == 0;
}

}  // namespace

void BrowserEngine::record_history_visit(const std::string& id) {
  uint64_t now = now_ms();
  std::string url, title, profile;
  bool typed = false;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    auto& tab = it->second;
    if (tab.info.session.kind != SessionSpec::Kind::kProfile || tab.info.url == tab.last_history_url ||
        !is_history_url(tab.info.url) || agent_driven(tab)) {
      return;
    }
    tab.last_history_url = tab.info.url;
    typed = tab.typed_at != 0 && (now > tab.typed_at ? now - tab.typed_at : 0) < 30000;
    tab.typed_at = 0;
    url = tab.info.url;
    title = tab.info.title;
    profile = tab.info.session.text;
  }
  if (!settings_get_bool(options_.settings(), "browser", "saveHistory", true)) return;
  {
    auto guard = state_.lock();
    auto& stores = state_.stores();
    if (!stores.loaded) return;
    auto& history = get_profile_history(stores.history, stores.data_dir / "history", profile, now);
    add_history_visit(history, url, title, typed, now);
    history_index_stale(stores.history, profile);
  }
  history_changed(profile, false);
}

void BrowserEngine::note_history_title(const std::string& id) {
  std::string profile;
  {
    auto guard = state_.lock();
    auto it = tables_->tabs.find(id);
    if (it == tables_->tabs.end()) return;
    const auto& tab = it->second;
    if (tab.info.session.kind != SessionSpec::Kind::kProfile || tab.last_history_url.empty() ||
        tab.info.url != tab.last_history_url) {
      return;
    }
    auto& cache = state_.stores().history;
    auto history = cache.histories.find(tab.info.session.text);
    if (history == cache.histories.end() ||
        !apply_history_title(history->second, tab.last_history_url, tab.info.title)) {
      return;
    }
    history_index_stale(cache, tab.info.session.text);
    profile = tab.info.session.text;
  }
  history_changed(profile, false);
}

void BrowserEngine::history_changed(const std::string& profile, bool announce) {
  bool schedule = false;
  {
    auto guard = state_.lock();
    auto& cache = state_.stores().history;
    cache.dirty.insert(profile);
    history_index_stale(cache, profile);
    schedule = !std::exchange(cache.save_pending, true);
  }
  if (announce) options_.events->emit("browser:history", OrderedJson{{"profile", profile}});
  if (!schedule) return;
  auto self = weak_from_this();
  auto write = [self] {
    if (auto engine = self.lock()) engine->flush_history();
  };
  if (self.expired()) return;
  spawn_after(options_.history_save_delay, std::move(write));
}

void BrowserEngine::flush_history() { state_.flush_history(); }

}  // namespace q7::browser
