// The built-in browser as the rest of q7 sees it: its state, its engine over a tab host, and its interface
// commands ("browser_*").
//
// Start-up builds one `BrowserArea` with the window shell's tab host; the browser state loads itself on first
// use. Threads: see engine/engine.h; the command bodies follow core/command.h.
//
// The area's rooms stand on floors, lowest first: a file includes its own room and lower ones only
// (BrowserLayers in tests/browser/layers_test.cc holds it). CMakeLists.txt lists the files of each; other areas
// include this header and mostly engine/, address/ and data/records.h.
//   address/   web addresses, the address field's input, local development servers
//   data/      stored state and records: profiles, stores, settings, history, bookmarks, downloads, permissions,
//              link rules, search suggestions, and the services over them (Downloads, History, Profiles)
//   page/      the page helper and its page-world scripts, keys pages pass back, find, reader view
//   devtools/  network log, HAR, emulation, capture geometry, the Devtools, printer and snapshot services
//   engine/    tab life over the tab host: tabs, frames, dialogs, links, memory saver, printing, screenshots
//   blocking/  content blocking: filter lists compiled into content rules, extensions
//   agent/     the agent's actions, dispatcher, page model (model/*.js), native input, tool catalogue, audit
//   browser.h  this face
//   commands/  the interface's command tables ("browser_*") and the area's assembly
#pragma once

#include <memory>

#include "browser/data/state.h"
#include "browser/engine/browser_area.h"
#include "browser/engine/engine.h"
#include "core/command.h"

namespace q7::browser {

struct BrowserAreaOptions {
  BrowserStateOptions state;
  EngineOptions engine;
};

/// A table entry run on the main thread while its call is delivered (sync) or as a task on the async runtime
/// (async), for the command files of this area.
inline Command sync(std::string name, CommandBody body) {
  return {std::move(name), CommandMode::kInline, std::move(body)};
}
inline Command async(std::string name, CommandBody body) {
  return {std::move(name), CommandMode::kSpawned, std::move(body)};
}

/// Builds the state and the engine and connects the engine to the host's events.
BrowserArea make_browser_area(TabHost& host, BrowserAreaOptions options);

/// The interface commands. With `test_hooks`, also `browser_test_page_call` ({id, op, args?, nonce?,
/// timeoutMs?}: a page call, optionally with another nonce) and `browser_test_page_script` ({id, script}: a
/// script in the page's own world, answering the JSON text of its value) and `browser_test_click` ({id, x, y}:
/// a trusted left click in the tab's view) and `browser_test_key` ({id, accelerator}: a trusted key press).
CommandTable browser_commands(std::shared_ptr<BrowserEngine> engine, bool test_hooks = false);
/// The same, with search suggestions fetched through `fetch` (tests).
CommandTable browser_commands(std::shared_ptr<BrowserEngine> engine, bool test_hooks,
                              std::function<std::optional<std::string>(const std::string&)> fetch);

/// `browser_blocking`, `browser_extensions`, `browser_extension_add` (refused), `browser_extension_remove`,
/// `browser_extension_enable`, `browser_default_status` and `browser_default_set` (the desktop's handlers of
/// web links), `browser_find` ({id, query, backwards?}: {found, count}), `browser_pick_color` ("#rrggbb" or
/// null) and `browser_share` (refused).
CommandTable browser_data_commands(const BrowserArea& area);

/// Adds `browser_tabs_restore`, `browser_tabs_closed`, `browser_tabs_move`, `browser_tab_sleep`,
/// `browser_tab_wake`, `browser_tab_restart`, `browser_memory`, `browser_tab_mute`, `browser_dialog_answer`,
/// `browser_dialog_choose` and `browser_passkey_answer`.
void add_tab_life_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);
/// browser_devtools, browser_console, browser_tab_source, browser_tab_save, browser_tab_save_as,
/// browser_tab_print, browser_tab_emulate and browser_tab_emulation_reset.
void add_devtools_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_tab_screenshot` ({id, what, to}), `browser_thumbnail` ({id, width?}) and `browser_tab_picture`
/// ({id}).
void add_picture_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_history`, `browser_history_suggest`, `browser_history_delete` and `browser_history_restore`.
void add_history_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_downloads`, `browser_downloads_clear`, `browser_download_keep`, `browser_download_cancel`,
/// `browser_download_resume` and `browser_download_discard`.
void add_download_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_permission_answer`, `browser_permissions` and `browser_permissions_reset`.
void add_permission_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_profile_add`, `browser_profile_rename`, `browser_profile_default`, `browser_profile_remove`
/// and `browser_clear`.
void add_profile_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_link_open`, `browser_links_recent`, `browser_incoming_take`, `browser_external_request` and
/// `browser_external_answer`.
void add_link_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

/// Adds `browser_search_suggest` (suggestions fetched through `fetch`), `browser_dev_servers` and
/// `browser_window_keys` (the calling window's shortcut table, handed to its tabs).
void add_input_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine,
                        std::function<std::optional<std::string>(const std::string&)> fetch);

/// Adds `browser_dictation_key`, `browser_dictation_target`, `browser_dictation_insert`, `browser_tab_reader`,
/// `browser_tab_reader_images`, `browser_zoom`, `browser_focus_chrome` and `browser_tab_pick_cancel`.
void add_page_tool_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine);

class BookmarkStore;
/// The bookmarks store over the state's data folder.
std::shared_ptr<BookmarkStore> make_bookmark_store(const std::shared_ptr<BrowserEngine>& engine);
/// Adds `browser_bookmarks` and `browser_bookmarklet_run` ({tab, id}: runs a bookmarklet in the tab's page).
void add_bookmark_commands(CommandTable& table, const std::shared_ptr<BrowserEngine>& engine,
                           std::shared_ptr<BookmarkStore> store);

/// The required `session` argument of a command, in the argument error's words.
std::expected<SessionSpec, std::string> session_spec_arg(std::string_view command, const Json& args);

}  // namespace q7::browser
