// The update state in words (`updates_status` and the "updates:state" event), the steps the user can take in
// each phase, and the What's New note.
import { sizeText } from "./dictation.js";

/// A sentence for the state.
export function updateStateText(status) {
  if (!status) return "The update state is not known.";
  if (!status.active) {
    return status.inactiveReason ? `q7 does not update itself here: ${status.inactiveReason}` : "q7 does not update itself here.";
  }
  const offered = status.available?.version ? `q7 ${status.available.version}` : "A new version";
  switch (status.phase) {
    case "checking": return "Looking for a new version…";
    case "upToDate": return `q7 ${status.version} is the newest version.`;
    case "available": return `${offered} is available.`;
    case "downloading": {
      const p = status.progress ?? {};
      const part = p.total ? `${Math.min(100, Math.floor(((p.done ?? 0) / p.total) * 100))}% of ${sizeText(p.total)}` : sizeText(p.done ?? 0);
      return `Downloading ${offered}: ${part}.`;
    }
    case "ready": return status.whenIdle ? `${offered} installs once no terminal runs a program.`
      : `${offered} is ready: restart q7 to use it.`;
    case "installing": return `Installing ${offered}…`;
    case "error": return `The update failed: ${status.error ?? "no reason was given"}`;
    default: return `q7 ${status.version}.`;
  }
}

/// The buttons of a phase: ids among "check", "download", "restart", "whenIdle", "cancelIdle".
export function updateSteps(status) {
  if (!status?.active) return [];
  switch (status.phase) {
    case "checking": case "downloading": case "installing": return [];
    case "available": return ["download", "check"];
    case "ready": return status.whenIdle ? ["restart", "cancelIdle"] : ["restart", "whenIdle"];
    default: return ["check"];
  }
}

export const STEP_WORDS = {
  check: "Check for updates", download: "Download", restart: "Restart to update", whenIdle: "Install when terminals are idle",
  cancelIdle: "Do not wait for the terminals",
};

/// What `updates_install` answered, in words: why it did not go ahead now.
export function installAnswerText(answer) {
  if (!answer || !answer.busy) return null;
  const programs = (answer.programs ?? []).map((p) => p || "a program").join(", ");
  const running = `${answer.busy} terminal${answer.busy === 1 ? " runs" : "s run"} ${programs}`;
  return answer.scheduled ? `${running}: q7 updates once they are done.` : `${running}: end ${answer.busy === 1 ? "it" : "them"} first, or install when they are idle.`;
}

/// The What's New note: {title, notes} of the version just installed, or null.
export function whatsNewNote(status) {
  const notes = status?.whatsNew;
  if (!notes?.version) return null;
  return { title: `What’s new in q7 ${notes.version}`, notes: String(notes.notes ?? "").trim() };
}
