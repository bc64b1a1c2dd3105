// The pull-request commands (`pr_*`), each call built here once for the pull-request view, Settings › Code
// hosting and the agents' `pulls.*` actions. Optional members are sent only when given, in a fixed order.

const defined = (values, keys) => Object.fromEntries(keys.filter((k) => values[k] !== undefined).map((k) => [k, values[k]]));

export class PullsService {
  constructor(q7) { this.q7 = q7; }

  // ---- lists
  accounts() { return this.q7.invoke("pr_accounts_list", {}); }
  projectsStatus(roots, force) { return this.q7.invoke("pr_projects_status", { roots, force }); }
  /// `scope`: {kind: "all"} or {kind: "project", root}.
  inbox(scope, force) { return this.q7.invoke("pr_inbox", { scope, force }); }

  // ---- one pull request, read
  get(key) { return this.q7.invoke("pr_get", { key }); }
  files(key) { return this.q7.invoke("pr_files", { key }); }
  threads(key) { return this.q7.invoke("pr_threads", { key }); }
  /// The files, and how many the host refused to show: {files, refused}.
  filesWithNotes(key) { return this.q7.invoke("pr_files", { key, notes: true }); }
  /// The conversations, and how many comments and threads the host refused to show: {threads, refused}.
  threadsWithNotes(key) { return this.q7.invoke("pr_threads", { key, notes: true }); }
  checks(key) { return this.q7.invoke("pr_checks", { key }); }
  commits(key) { return this.q7.invoke("pr_commits", { key }); }
  timeline(key) { return this.q7.invoke("pr_timeline", { key }); }
  review(key) { return this.q7.invoke("pr_review_get", { key }); }
  outbox(key) { return this.q7.invoke("pr_outbox_list", { key }); }
  mergeInfo(key) { return this.q7.invoke("pr_merge_info", { key }); }
  /// `where`: {path?, root?, repo?}; root and repo name the local clone to diff in.
  diff(key, where = {}) { return this.q7.invoke("pr_diff", { key, ...defined(where, ["path", "root", "repo"]) }); }
  /// The head commit a write is checked against: the one given, else the pull request's current one.
  async headOf(key, given) { return given ?? (await this.get(key))?.headSha; }

  // ---- writes
  setViewed(key, path, viewed) { return this.q7.invoke("pr_viewed_set", { key, path, viewed }); }
  /// Sends a comment through the outbox. `anchor`: null for the pull request itself; `inReplyTo`: a thread's id.
  comment(key, { clientId, anchor, body, mode, headSha, inReplyTo = null }) {
    const call = { key, clientId, anchor, body, mode, headSha };
    if (inReplyTo) call.inReplyTo = inReplyTo;
    return this.q7.invoke("pr_comment_add", call);
  }
  editComment(key, threadId, commentId, body) { return this.q7.invoke("pr_comment_edit", { key, threadId, commentId, body }); }
  deleteComment(key, threadId, commentId) { return this.q7.invoke("pr_comment_delete", { key, threadId, commentId }); }
  resolveThread(key, threadId, resolved) { return this.q7.invoke("pr_thread_resolve", { key, threadId, resolved }); }
  /// `reviewedHead` is sent when given, null too.
  submitReview(key, { event, body, reviewedHead }) {
    const call = { key, event, body };
    if (reviewedHead !== undefined) call.reviewedHead = reviewedHead;
    return this.q7.invoke("pr_review_submit", call);
  }
  discardReview(key) { return this.q7.invoke("pr_review_discard", { key }); }
  retryOutbox(key, clientId) { return this.q7.invoke("pr_outbox_retry", { key, clientId }); }
  dropOutbox(key, clientId) { return this.q7.invoke("pr_outbox_drop", { key, clientId }); }
  merge(key, options) { return this.q7.invoke("pr_merge", { key, ...defined(options, ["method", "headSha", "title", "message"]) }); }
  autoMerge(key, enable, options = {}) {
    return this.q7.invoke("pr_auto_merge", { key, enable, ...defined(options, ["method", "title", "message", "headSha"]) });
  }
  setState(key, change) { return this.q7.invoke("pr_set_state", { key, change }); }
  /// `local`: {root, repo} of the clone to check out in.
  checkoutInfo(key, local) { return this.q7.invoke("pr_checkout_info", { key, ...local }); }
  checkout(key, local, mode, branch) { return this.q7.invoke("pr_checkout", { key, ...local, mode, branch }); }

  // ---- accounts
  addTokenAccount(args) { return this.q7.invoke("pr_account_add_token", args); }
  probeServer(kind, baseUrl) { return this.q7.invoke("pr_server_probe", { kind, baseUrl }); }
  checkAccount(accountId) { return this.q7.invoke("pr_account_check", { accountId }); }
  removeAccount(accountId) { return this.q7.invoke("pr_account_remove", { accountId }); }
  authDiagnostics() { return this.q7.invoke("pr_auth_diagnostics", {}); }
  deviceHosts() { return this.q7.invoke("pr_device_hosts", {}); }
  /// The channel a device sign-in reports its progress on (`onEvent` of the start).
  deviceChannel(onEvent) { return new this.q7.Channel(onEvent); }
  /// `args`: {kind, host, onEvent, org?}.
  startDeviceFlow(args) { return this.q7.invoke("pr_account_device_start", args); }
  cancelDeviceFlow(flowId) { return this.q7.invoke("pr_account_device_cancel", { flowId }); }
  /// `args`: {kind, host, clientId}; answers the connected account once the browser sign-in is done.
  startOAuth(args) { return this.q7.invoke("pr_account_oauth_start", args); }
  cancelOAuth(host) { return this.q7.invoke("pr_account_oauth_cancel", { host }); }
}
