// Settings › Code hosting: the connected accounts (remove, check again), a sign-in by token, the check of a
// self-hosted server, the sign-in diagnostics, device sign-ins for the hosts this build has client ids for, and
// the browser sign-in of Gitea and Forgejo through an OAuth2 application the user registered on the server.
// Tokens go straight to the core, which keeps them in the secret store; the page never shows or keeps them.
import { accountLine, browserSignIn, coreError, HOST_KINDS, needsBrowserSignIn, oauthOutcome, oauthStartArgs, oauthWaitText,
  serverOf, tokenArgs, tokenFields } from "../lib/pulls.js";
import { el, replace } from "./dom.js";

export class CodeHostingSettings {
  constructor({ services, model }) {
    this.pulls = services.pulls;
    this.secrets = services.secrets;
    this.model = model;
    this.flow = null;  // a running device sign-in: {flowId, channel}
  }

  /// Fills `body` (the section's own area) and answers when the accounts are read.
  async fill(body) {
    this.body = body;
    if (!this.list) this.build();
    if (!body.contains(this.root)) replace(body, this.root);
    await Promise.all([this.loadAccounts(), this.loadDeviceHosts()]);
  }

  build() {
    this.list = el("ul", { className: "plain pr-accounts", "aria-label": "Connected accounts" });
    this.note = el("p", { className: "pr-settings-note", role: "status", "aria-live": "polite" });
    this.kind = el("select", { id: "pr-token-kind", "aria-label": "Code host", onchange: () => this.showFields() },
      HOST_KINDS.map(([value, label]) => el("option", { value }, label)));
    this.host = el("input", { id: "pr-token-host", "aria-label": "Server address", spellcheck: "false", autocomplete: "off" });
    this.username = el("input", { id: "pr-token-username", "aria-label": "Atlassian account email", autocomplete: "off" });
    this.org = el("input", { id: "pr-token-org", "aria-label": "Organization", autocomplete: "off", spellcheck: "false" });
    this.token = el("input", { id: "pr-token-value", type: "password", "aria-label": "Token", autocomplete: "off", spellcheck: "false" });
    this.hostRow = el("label", {}, "Server ", this.host);
    this.userRow = el("label", {}, "Email ", this.username);
    this.orgRow = el("label", {}, "Organization ", this.org);
    this.probeButton = el("button", { type: "button", className: "secondary", onclick: () => this.probe() }, "Check server");
    const form = el("form", { id: "pr-token-form", className: "pr-token-form" },
      el("label", {}, "Code host ", this.kind), this.hostRow, this.userRow, this.orgRow,
      el("label", {}, "Token ", this.token),
      el("div", { className: "pr-form-buttons" }, el("button", { type: "submit", id: "pr-token-connect" }, "Connect"), this.probeButton));
    form.addEventListener("submit", (e) => { e.preventDefault(); this.connect(); });
    this.clientId = el("input", { id: "pr-oauth-client", "aria-label": "Client ID", spellcheck: "false", autocomplete: "off",
      placeholder: "of the OAuth2 application on the server" });
    this.oauthButton = el("button", { type: "button", id: "pr-oauth-start", className: "secondary",
      onclick: () => this.browserSignIn() }, "Sign in with the browser");
    this.oauthCancel = el("button", { type: "button", id: "pr-oauth-cancel", className: "secondary", hidden: true,
      onclick: () => this.cancelBrowserSignIn() }, "Cancel");
    this.oauthRow = el("div", { className: "pr-oauth" }, el("label", {}, "Client ID ", this.clientId),
      el("div", { className: "pr-form-buttons" }, this.oauthButton, this.oauthCancel));
    // A note says how the last try with the form went: it goes once the form says something else.
    for (const node of [form, this.clientId]) {
      node.addEventListener("input", () => this.formChanged());
      node.addEventListener("change", () => this.formChanged());
    }
    this.device = el("div", { className: "pr-device" });
    this.diagnostics = el("div", { className: "pr-diagnostics" });
    this.root = el("div", { className: "pr-settings" },
      el("h4", {}, "Connected accounts"), this.list,
      el("h4", {}, "Sign in with a token"), form, this.oauthRow, this.device, this.note,
      el("h4", {}, "Diagnostics"),
      el("button", { type: "button", className: "secondary", onclick: () => this.diagnose() }, "Check sign-ins"), this.diagnostics);
    this.showFields();
  }

  showFields() {
    const fields = tokenFields(this.kind.value);
    this.hostRow.hidden = !fields.host;
    this.userRow.hidden = !fields.username;
    this.orgRow.hidden = !fields.org;
    this.host.placeholder = fields.placeholder;
    this.probeButton.hidden = !fields.host;
    this.oauthRow.hidden = !browserSignIn(this.kind.value);
  }

  formChanged() {
    if (!this.oauthHost && this.note.textContent) this.say("");
  }

  say(text, kind = "") { this.note.textContent = text; this.note.className = `pr-settings-note ${kind}`; }

  async loadAccounts() {
    let accounts;
    try { accounts = await this.pulls.accounts(); } catch (e) {
      replace(this.list, el("li", { className: "error" }, coreError(e).message));
      return;
    }
    const list = Array.isArray(accounts) ? accounts : [];
    replace(this.list, list.length === 0 ? el("li", { className: "hint" }, "No account is connected.")
      : list.map((a) => el("li", { dataset: { account: a.id } }, accountLine(a), " ",
        needsBrowserSignIn(a) ? el("button", { type: "button", className: "link", dataset: { signIn: "browser" },
          onclick: () => this.signInAgain(a) }, "Sign in with the browser") : null,
        el("button", { type: "button", className: "link", onclick: () => this.check(a) }, "Check"),
        el("button", { type: "button", className: "link", onclick: (e) => this.askRemove(a, e.target.parentNode) }, "Disconnect"))));
  }

  async connect() {
    const args = tokenArgs({ kind: this.kind.value, host: this.host.value, token: this.token.value,
      username: this.username.value, org: this.org.value });
    this.say("Checking the token with the code host…");
    try {
      const account = await this.pulls.addTokenAccount(args);
      this.token.value = "";
      const kept = await this.tokenStore(account);
      this.say(`Connected: ${accountLine(account)}. ${kept?.note ?? ""}`.trim(), kept?.store === "file" ? "warning" : "");
      this.model.changed?.("pulls-accounts");
    } catch (e) {
      this.say(coreError(e).message, "error");
    }
    await this.loadAccounts();
  }

  /// Where the core keeps the account's token (the keyring or q7's sealed file), in words; none when unknown.
  async tokenStore(account) {
    if (!account?.id) return null;
    return this.secrets.holder(`forge.${account.id}`).catch(() => null);
  }

  async probe() {
    this.say("Checking the server…");
    try {
      const answer = await this.pulls.probeServer(this.kind.value, serverOf(this.kind.value, this.host.value));
      const version = answer?.version ? ` (version ${answer.version})` : "";
      this.say(`The server answers as ${HOST_KINDS.find(([k]) => k === this.kind.value)?.[1] ?? this.kind.value}${version}.`);
    } catch (e) {
      this.say(coreError(e).message, "error");
    }
  }

  async check(account) {
    this.say(`Checking ${account.login} on ${account.host}…`);
    try {
      const checked = await this.pulls.checkAccount(account.id);
      this.say(`${accountLine(checked ?? account)}: the sign-in works.`);
    } catch (e) { this.say(coreError(e).message, "error"); }
    await this.loadAccounts();
  }

  askRemove(account, row) {
    row.replaceChildren(el("span", {}, `Disconnect ${account.login} on ${account.host}? Its unsent comments are dropped. `),
      el("button", { type: "button", dataset: { answer: "remove" }, onclick: async () => {
        try { await this.pulls.removeAccount(account.id); this.say("Disconnected."); } catch (e) { this.say(coreError(e).message, "error"); }
        await this.loadAccounts();
      } }, "Disconnect"),
      el("button", { type: "button", className: "secondary", onclick: () => this.loadAccounts() }, "Keep"));
  }

  async diagnose() {
    replace(this.diagnostics, el("p", { className: "hint" }, "Checking…"));
    let report;
    try { report = await this.pulls.authDiagnostics(); } catch (e) {
      replace(this.diagnostics, el("p", { className: "error" }, coreError(e).message)); return;
    }
    replace(this.diagnostics,
      el("p", {}, report.ghPath ? `GitHub CLI: ${report.ghPath}` : "GitHub CLI: not found"),
      el("ul", { className: "plain" }, (report.accounts ?? []).map((a) => el("li", {},
        `${accountLine(a)} · ${a.authMethod}: `, a.tokenOk ? "the credential is usable" : el("span", { className: "error" }, a.tokenError ?? "not usable")))));
  }

  /// The browser sign-in of the form's Gitea or Forgejo server: the core opens the browser and waits for the
  /// server to send it back (up to five minutes), then checks and stores the account.
  async browserSignIn() {
    const args = oauthStartArgs({ kind: this.kind.value, host: this.host.value, clientId: this.clientId.value });
    if (args.problem) {
      this.say(args.problem, "error");
      (serverOf(this.kind.value, this.host.value) ? this.clientId : this.host).focus();
      return;
    }
    this.oauthHost = args.host;
    this.oauthButton.disabled = true;
    this.oauthCancel.hidden = false;
    this.say(oauthWaitText(args.host));
    try {
      const account = await this.pulls.startOAuth(args);
      this.say(`Connected: ${accountLine(account)}.`);
      this.model.changed?.("pulls-accounts");
    } catch (e) {
      const outcome = oauthOutcome(e);
      this.say(outcome.text, outcome.kind);
    } finally {
      this.oauthHost = null;
      this.oauthButton.disabled = false;
      this.oauthCancel.hidden = true;
    }
    await this.loadAccounts();
  }

  async cancelBrowserSignIn() {
    if (this.oauthHost) await this.pulls.cancelOAuth(this.oauthHost).catch(() => {});
  }

  // An account whose renewal was refused: the form is set for its server, and the browser sign-in starts once a
  // Client ID is there.
  signInAgain(account) {
    this.kind.value = account.kind;
    this.showFields();
    this.host.value = account.host;
    if (this.clientId.value.trim()) { this.browserSignIn(); return; }
    this.say(`The sign-in of ${account.login} on ${account.host} can no longer be renewed. Enter the Client ID of the OAuth2 application and sign in with the browser again.`, "warning");
    this.clientId.focus();
  }

  // Device sign-in buttons: only for the hosts whose client id this build carries.
  async loadDeviceHosts() {
    let hosts = [];
    try { hosts = await this.pulls.deviceHosts(); } catch { hosts = []; }
    replace(this.device, (Array.isArray(hosts) ? hosts : []).map((h) => el("button", { type: "button", className: "secondary",
      dataset: { device: h.kind }, onclick: () => this.deviceSignIn(h) },
    `Sign in to ${HOST_KINDS.find(([k]) => k === h.kind)?.[1] ?? h.kind} in the browser`)));
  }

  async deviceSignIn(host) {
    if (this.flow) await this.pulls.cancelDeviceFlow(this.flow.flowId).catch(() => {});
    const channel = this.pulls.deviceChannel((event) => {
      if (event?.type === "done") { this.say("Signed in."); this.flow = null; this.loadAccounts(); }
      else if (event?.type === "error") { this.say(coreError(event.message).message, "error"); this.flow = null; }
      else if (event?.type) this.say(`Sign-in: ${event.type}`);
    });
    const args = { kind: host.kind, host: host.host, onEvent: channel };
    if (host.kind === "azure") args.org = this.org.value.trim();
    try {
      const start = await this.pulls.startDeviceFlow(args);
      this.flow = { flowId: start.flowId, channel };
      this.say(`Open ${start.verificationUri} and enter the code ${start.userCode}.`);
    } catch (e) { this.say(coreError(e).message, "error"); }
  }
}
