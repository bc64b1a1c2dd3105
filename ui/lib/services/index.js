// The window's services: the core's commands grouped by area, each call built once, shared by the views
// (ui/view/) and the agents' actions (ui/lib/actions.js). The page's modules reach the core only through these.
import { BrowserService } from "./browser.js";
import { ControlService } from "./control.js";
import { FilesService } from "./files.js";
import { GitService } from "./git.js";
import { ProjectsService } from "./projects.js";
import { PtyService } from "./pty.js";
import { PullsService } from "./pulls.js";
import { SecretsService } from "./secrets.js";
import { SettingsService } from "./settings.js";
import { UpdatesService } from "./updates.js";
import { VoiceService } from "./voice.js";
import { WebAppsService } from "./webapps.js";
import { WindowsService } from "./windows.js";
import { WorkspaceService } from "./workspace.js";

/// The page's bridge to the core, which only the services (and the model they are built into) are handed.
export function pageBridge() { return globalThis.__q7 ?? null; }

export function makeServices(q7) {
  return {
    browser: new BrowserService(q7),
    control: new ControlService(q7),
    files: new FilesService(q7),
    git: new GitService(q7),
    projects: new ProjectsService(q7),
    pty: new PtyService(q7),
    pulls: new PullsService(q7),
    secrets: new SecretsService(q7),
    settings: new SettingsService(q7),
    updates: new UpdatesService(q7),
    voice: new VoiceService(q7),
    webapps: new WebAppsService(q7),
    windows: new WindowsService(q7),
    workspace: new WorkspaceService(q7),
  };
}
