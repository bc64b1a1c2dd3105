// The web-app commands (`webapps_*`): the installed apps, installing one from a page, opening an app's page.

export class WebAppsService {
  constructor(q7) { this.q7 = q7; }
  list() { return this.q7.invoke("webapps_list", {}); }
  install(args) { return this.q7.invoke("webapps_install", { args }); }
  /// What a page offers to install as an app.
  inspect(url, tab) { return this.q7.invoke("webapps_inspect", { url, tab }); }
  /// Opens the app's page; `take`: this window shows it.
  open(id, take) { return this.q7.invoke("webapps_open", { id, take }); }
  clear(id) { return this.q7.invoke("webapps_clear", { id }); }
  uninstall(id) { return this.q7.invoke("webapps_uninstall", { id }); }

  /// The web-app actions agents may call, where this build has them.
  agentSchema() { return this.q7.invoke("webapps_agent_schema", {}); }
  /// What one call of a web-app action does, {effect, destructive}, as for the browser's.
  agentEffect(action) { return this.q7.invoke("webapps_agent_effect", { action }); }
  /// An agent's web-app action, run as `by` (the agent's label, or null).
  agent(action, by) { return this.q7.invoke("webapps_agent", { action, by }); }
}
