import { test } from "node:test";
import assert from "node:assert/strict";
import { TerminalColours, colourOf } from "../../ui/lib/terminal_colours.js";

test("colours as programs write them become the theme's, and anything else is none", () => {
  for (const [spec, want] of [
    ["rgb:ff/00/00", "#ff0000"], ["rgb:f/0/8", "#ff0088"], ["rgb:ffff/8080/0000", "#ff8000"], ["RGB:AB/cd/EF", "#abcdef"],
    ["#0f8", "#00ff88"], ["#12ab34", "#12ab34"], ["#fff000000", "#ff0000"], ["red", null], ["?", null], ["rgb:ff/00", null],
    ["rgb:fffff/0/0", null], ["", null],
  ]) assert.equal(colourOf(spec), want, spec);
});

test("each setting lands in the theme, the last one for a colour wins, resets put the defaults back, queries are left to xterm.js", () => {
  const colours = new TerminalColours();
  const cases = [
    [4, "1;rgb:ff/00/00", true], [4, "1;rgb:00/ff/00;200;#0000ff", true], [11, "rgb:10/20/30", true],
    [10, "#ffffff;#000000", true], [12, "rgb:ff/ff/00", true], [4, "300;#ffffff", true], [4, "2;?", false],
    [11, "?", false], [4, "3", false],
  ];
  for (const [code, data, taken] of cases) assert.equal(colours.take(code, data), taken, `${code};${data}`);
  const theme = colours.theme();
  assert.equal(theme.red, "#00ff00");
  assert.equal(theme.foreground, "#ffffff");
  assert.equal(theme.background, "#000000", "OSC 10 with two colours sets the background after the foreground");
  assert.equal(theme.cursor, "#ffff00");
  assert.equal(theme.extendedAnsi.length, 185);
  assert.equal(theme.extendedAnsi[184], "#0000ff");
  assert.equal(theme.extendedAnsi[0], undefined);
  colours.take(104, "1");
  colours.take(111, "");
  assert.deepEqual(colours.theme(), { foreground: "#ffffff", cursor: "#ffff00", extendedAnsi: colours.theme().extendedAnsi });
  colours.take(104, "");
  colours.take(110, "");
  colours.take(112, "");
  assert.deepEqual(colours.theme(), {});
});
