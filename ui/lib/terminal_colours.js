// The colours a terminal's program sets (OSC 4: palette entries; 10, 11, 12: foreground, background, cursor; 104
// and 110 to 112 put them back) kept as a theme for xterm.js, which the view applies at most once a frame.
// xterm.js carried each such sequence out on its own by restyling every row, so that a program writing thousands
// of them (a theme script, a `cat` of a colour test) held the page for seconds and grew it by hundreds of MB.

export const COLOUR_CODES = [4, 10, 11, 12, 104, 110, 111, 112];
const NAMES = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white", "brightBlack", "brightRed",
  "brightGreen", "brightYellow", "brightBlue", "brightMagenta", "brightCyan", "brightWhite"];
const SPECIAL = { 10: "foreground", 11: "background", 12: "cursor" };

/// A colour as programs write it ("rgb:f/ff/fff", 1 to 4 hex digits a channel, or "#rgb", "#rrggbb", "#rrrgggbbb",
/// "#rrrrggggbbbb") as "#rrggbb"; null for anything else (a name, a query).
export function colourOf(spec) {
  const text = String(spec ?? "").trim();
  let channels = null;
  const rgb = /^rgb:([0-9a-f]{1,4})\/([0-9a-f]{1,4})\/([0-9a-f]{1,4})$/i.exec(text);
  if (rgb) channels = rgb.slice(1);
  const hash = /^#((?:[0-9a-f]{3}){1,4})$/i.exec(text);
  if (hash) {
    const width = hash[1].length / 3;
    channels = [0, 1, 2].map((i) => hash[1].slice(i * width, (i + 1) * width));
  }
  if (!channels) return null;
  // Each channel scaled to 8 bits from its own width, as X11 reads them.
  return `#${channels.map((c) => Math.round((parseInt(c, 16) * 255) / (16 ** c.length - 1)).toString(16).padStart(2, "0")).join("")}`;
}

export class TerminalColours {
  constructor() {
    this.palette = new Map();  // index 0–255 → "#rrggbb"
    this.special = new Map();  // "foreground", "background", "cursor" → "#rrggbb"
  }

  /// Takes OSC `code` with its text after the code; false when xterm.js must carry it out itself (a query, which
  /// it answers from the theme: apply the theme first).
  take(code, data) {
    const parts = String(data ?? "").split(";");
    if (code === 4) {
      if (parts.length % 2 !== 0 || parts.some((p, i) => i % 2 === 1 && p.trim() === "?")) return false;
      for (let i = 0; i < parts.length; i += 2) {
        const index = Number(parts[i]);
        const colour = colourOf(parts[i + 1]);
        if (Number.isInteger(index) && index >= 0 && index < 256 && colour) this.palette.set(index, colour);
      }
      return true;
    }
    if (SPECIAL[code]) {
      // Several colours set the ones after it in turn (OSC 10 ; fg ; bg).
      if (parts.some((p) => p.trim() === "?")) return false;
      parts.forEach((spec, i) => {
        const name = SPECIAL[code + i];
        const colour = colourOf(spec);
        if (name && colour) this.special.set(name, colour);
      });
      return true;
    }
    if (code === 104) {
      const indexes = parts.filter((p) => p.trim() !== "").map(Number);
      if (indexes.length === 0) this.palette.clear();
      for (const index of indexes) this.palette.delete(index);
      return true;
    }
    if (code >= 110 && code <= 112) {
      this.special.delete(SPECIAL[code - 100]);
      return true;
    }
    return false;
  }

  /// The theme for xterm.js: what was set over its defaults.
  theme() {
    const theme = Object.fromEntries(this.special);
    for (const [index, colour] of this.palette) if (index < 16) theme[NAMES[index]] = colour;
    const extended = [...this.palette.keys()].filter((i) => i >= 16);
    if (extended.length) {
      theme.extendedAnsi = Array.from({ length: Math.max(...extended) - 15 }, (_, i) => this.palette.get(i + 16));
    }
    return theme;
  }
}
