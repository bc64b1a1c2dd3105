// The interface page's own scripts (not the npm packages nor the bundle built from them), as paths under ui/.
import { readdirSync } from "node:fs";
import { join } from "node:path";

export const UI = new URL("../../ui/", import.meta.url).pathname;

export function pageScripts(dir = UI) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    if (entry.name === "node_modules" || entry.name === "bundle") return [];
    const path = join(dir, entry.name);
    return entry.isDirectory() ? pageScripts(path) : entry.name.endsWith(".js") ? [path] : [];
  });
}
