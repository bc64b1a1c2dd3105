// The workspaces area: named workspaces with their projects and web apps (the catalogue), the stored layout of
// every window (the session) and the in-memory presence of workspaces in the open windows.
//
// The interface reaches it through the eighteen "ws_" commands of `ws_commands`; every catalogue change is
// announced as "workspaces:changed" {"origin", "rev"}, every presence change as {"origin", "presence": true}.
// Stored as "workspaces" and "workspace-session" in the key-value store of the application data folder.
//
// Threads: command bodies run on the async runtime and send file work to the blocking pool. The functions below
// may be called from any thread; `forget_browser_profile` does file I/O and belongs on the blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "workspaces/presence.h"

namespace q7 {

using ws::WsState;

/// The "ws_" commands. Bodies hold `state` by reference: it must outlive the table. `window_exists` is the
/// window shell's lookup of an open application window by label; unset, every window counts as open.
CommandTable ws_commands(WsState& state, ws::WindowExists window_exists = {});

/// A window lookup for bodies that run off the main thread, built from the shell's main-thread-only one: asks
/// `has_window` on the main thread through `run_on_main` and waits for the answer. When the main thread does not
/// answer within two seconds (shutting down), the window counts as open: a delete is then refused rather than
/// racing a window that may still show the workspace. Never call the lookup on the main thread itself.
ws::WindowExists main_thread_window_lookup(std::function<void(std::function<void()>)> run_on_main,
                                           std::function<bool(std::string_view)> has_window);

/// Broadcasts the presence event {"origin": <label>, "presence": true}.
void emit_presence_changed(EventSink& events, std::string_view origin);

/// The clean-up of a destroyed window: drops its presence entry and, when it had one, announces the change.
void ws_window_destroyed(WsState& state, EventSink& events, std::string_view label);

/// For the control endpoint: true only when `state` is registered and the window's entry is a satellite.
bool ws_is_satellite_window(WsState* state, std::string_view label);

/// For the browser's tab creation: the browser profile linked to the workspace that window `label` shows.
/// Nothing when `state` is not registered or on any obstacle; never fails.
std::optional<std::string> workspace_browser_profile(WsState* state, std::string_view label);

/// For the browser's profile removal: unlinks every workspace from `profile_id` and, when the catalogue
/// changed, announces it with an empty origin. Failures are dropped.
void forget_browser_profile(EventSink& events, std::string_view profile_id);

}  // namespace q7
