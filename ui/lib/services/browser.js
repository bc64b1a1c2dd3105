// The built-in browser's commands (`browser_*`) as the Browser views, the web apps and dictation call them:
// tabs, their pages and agents, profiles, bookmarks, history, downloads, blocking and the questions pages ask.

export class BrowserService {
  constructor(q7) { this.q7 = q7; }

  // ---- the whole browser
  /// Every tab and profile: {tabs, profiles, ...}; refused when this build has no browser.
  state() { return this.q7.invoke("browser_state", {}); }
  /// The tabs a restored view lists, brought back asleep.
  restoreTabs(tabs) { return this.q7.invoke("browser_tabs_restore", { tabs }); }
  closedTabs() { return this.q7.invoke("browser_tabs_closed", {}); }
  /// The links (and files) handed to q7 for this window's browser since the last take: {links, files}.
  takeIncoming() { return this.q7.invoke("browser_incoming_take", {}); }

  // ---- one tab
  /// `args`: {url, session, openedBy, ...}.
  openTab(args) { return this.q7.invoke("browser_tab_open", { args }); }
  /// `place`: {view, index} of the tab in a view's strip, or null.
  closeTab(id, place) { return this.q7.invoke("browser_tab_close", { id, place }); }
  /// Lays the tab's page over the view's box, or hides it: `args` {id, x, y, width, height, visible, ...}.
  showTab(args) { return this.q7.invoke("browser_tab_show", { args }); }
  /// Hides or shows the pages of several tabs of this window in place, as leaving the screen (a workspace switch).
  setPagesHidden(ids, hidden) { return this.q7.invoke("browser_pages_set_hidden", { ids, hidden }); }
  navigate(id, input) { return this.q7.invoke("browser_navigate", { id, input }); }
  /// `what`: "back", "forward", "reload" or "stop".
  go(id, what) { return this.q7.invoke("browser_go", { id, what }); }
  zoom(id, zoom) { return this.q7.invoke("browser_zoom", { id, zoom }); }
  find(id, query, backwards) {
    return this.q7.invoke("browser_find", backwards === undefined ? { id, query } : { id, query, backwards });
  }
  pin(id, on) { return this.q7.invoke("browser_tab_pin", { id, on }); }
  /// `switches`: {audio}, {camera} or {microphone}: true mutes it.
  mute(id, switches) { return this.q7.invoke("browser_tab_mute", { id, ...switches }); }
  keepAwake(id, on) { return this.q7.invoke("browser_tab_keep_awake", { id, on }); }
  sleep(id) { return this.q7.invoke("browser_tab_sleep", { id }); }
  restart(id) { return this.q7.invoke("browser_tab_restart", { id }); }
  reader(id) { return this.q7.invoke("browser_tab_reader", { id }); }
  print(id) { return this.q7.invoke("browser_tab_print", { id }); }
  /// `format`: "webarchive" or "html"; saved among the downloads.
  save(id, format) { return this.q7.invoke("browser_tab_save", { id, format }); }
  /// `what`: "visible"; `to`: "downloads" or "clipboard".
  screenshot(id, what, to) { return this.q7.invoke("browser_tab_screenshot", { id, what, to }); }
  devtools(id, open) { return this.q7.invoke("browser_devtools", { id, open }); }
  answerPasskey(id, open) { return this.q7.invoke("browser_passkey_answer", { id, open }); }
  /// An agent's tab: the person is done with what the agent handed over, or dismisses it.
  handOff(id, done) { return this.q7.invoke("browser_agent_handoff", { id, done }); }
  /// The person takes an agent's tab over (`paused`) or lets the agent go on.
  takeOver(id, paused) { return this.q7.invoke("browser_agent_takeover", { id, paused }); }

  /// An agent's browser action, run as `by` (the agent's label, or null).
  agent(action, by) { return this.q7.invoke("browser_agent", { action, by }); }
  /// The browser actions agents may call, each with its read-only and typed-tool flags.
  agentSchema() { return this.q7.invoke("browser_agent_schema", { flags: true }); }
  /// What one call of an action does, {effect, destructive}, for the actions whose schema entry says it depends on
  /// the call's arguments.
  agentEffect(action) { return this.q7.invoke("browser_agent_effect", { action }); }

  // ---- the address bar
  isSearch(input) { return this.q7.invoke("browser_input_is_search", { input }); }
  historySuggest(input, limit) { return this.q7.invoke("browser_history_suggest", { input, limit }); }
  searchSuggest(input) { return this.q7.invoke("browser_search_suggest", { input }); }

  // ---- questions pages ask
  answerPermission(answer) { return this.q7.invoke("browser_permission_answer", answer); }
  answerExternal(id, open, always) { return this.q7.invoke("browser_external_answer", { id, open, always }); }

  // ---- profiles and their data
  addProfile(name, color) { return this.q7.invoke("browser_profile_add", { name, color }); }
  makeDefaultProfile(id) { return this.q7.invoke("browser_profile_default", { id }); }
  renameProfile(id, name) { return this.q7.invoke("browser_profile_rename", { id, name }); }
  removeProfile(id) { return this.q7.invoke("browser_profile_remove", { id }); }
  permissions(session) { return this.q7.invoke("browser_permissions", { session }); }
  resetPermissions(session) { return this.q7.invoke("browser_permissions_reset", { session }); }
  clearData(session) { return this.q7.invoke("browser_clear", { session }); }
  /// `op`: {op: "status", tab?}, {op: "site", site, on, tab} or {op: "update"}.
  blocking(op) { return this.q7.invoke("browser_blocking", { op }); }

  // ---- bookmarks, history, downloads
  /// `op`: {op: "get"|"add"|"addFolder"|"update"|"move"|"remove"|"restore", ...}; `agent`: an agent asks.
  bookmarks(op, agent = false) { return this.q7.invoke("browser_bookmarks", agent ? { op, agent: true } : { op }); }
  history(query) { return this.q7.invoke("browser_history", { query }); }
  deleteHistory(profile, removal) { return this.q7.invoke("browser_history_delete", { profile, removal }); }
  /// Puts back what `deleteHistory` answered: {profile, entries}.
  restoreHistory(removed) { return this.q7.invoke("browser_history_restore", removed); }
  downloads() { return this.q7.invoke("browser_downloads", {}); }
  /// `action`: "keep", "discard", "cancel" or "resume".
  download(action, id) { return this.q7.invoke(DOWNLOAD_COMMANDS[action], { id }); }
  clearDownloads() { return this.q7.invoke("browser_downloads_clear", {}); }

  // ---- dictation into a tab's page
  /// The dictation shortcut the tab pages hand back: {…shortcut, esc}.
  dictationKey(key) { return this.q7.invoke("browser_dictation_key", { key }); }
  dictationTarget(tab) { return this.q7.invoke("browser_dictation_target", { tab }); }
  dictationInsert(tab, text, since) { return this.q7.invoke("browser_dictation_insert", { tab, text, since }); }

  // ---- the window's keys while a page has the keyboard
  /// The window's shortcut table, handed to its tabs' pages: [{code, ctrl, alt, shift, meta, k, soft}].
  windowKeys(keys) { return this.q7.invoke("browser_window_keys", { keys }); }
  /// Takes the keyboard from a page back to the window's own view.
  focusChrome() { return this.q7.invoke("browser_focus_chrome", {}); }
}

const DOWNLOAD_COMMANDS = { keep: "browser_download_keep", discard: "browser_download_discard", cancel: "browser_download_cancel",
  resume: "browser_download_resume" };
