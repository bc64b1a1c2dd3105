import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { printfPieces, runForm, runMarkPattern, shellFamily } from "../../ui/lib/run_forms.js";

test("a shell's family comes from its program's file name; an unknown shell is plain", () => {
  const cases = [
    ["/bin/bash", "sh"], ["/bin/sh", "sh"], ["/usr/bin/dash", "sh"], ["/bin/ksh93", "sh"], ["/bin/mksh", "sh"],
    ["/usr/bin/busybox", "plain"], ["/usr/bin/zsh", "zsh"], ["/usr/local/bin/zsh-5.9", "zsh"],
    ["/usr/bin/fish", "fish"], ["/bin/tcsh", "csh"], ["/bin/csh", "csh"], ["/usr/bin/bsd-csh", "csh"],
    ["/usr/bin/nu", "plain"], ["/usr/bin/python3", "plain"], [null, "plain"], ["", "plain"],
  ];
  for (const [shell, family] of cases) assert.equal(shellFamily(shell), family, String(shell));
});

test("each family's form: start mark, the command as printf data evaluated with its input closed, end mark", () => {
  const start = "printf '\\033]777;q7-run;n1\\007'";
  const end = "printf '\\033]777;q7-run;n1;%d\\007'";
  // sh: no history, and a prompt that prints the end mark of a line the shell abandoned.
  const sh = ` unset PROMPT_COMMAND HISTFILE; [ -z "$BASH_VERSION" ] || set +o history; ` +
    `PS1="$(printf '\\033]777;q7-run;n1;')"'$?'"$(printf '\\007')"; ${start}`;
  const csh = ' set histchars=""; unset savehist histfile; unalias precmd postcmd cwdcmd jobcmd periodic; ' +
    "set _q7_run=`mktemp`";
  const cases = [
    ["/bin/bash", "echo 'a' 50%!",
      `${sh}; command eval "$(printf 'echo \\047a\\047 50%%\\041')" </dev/null; ${end} "$?"\r`],
    ["/usr/bin/zsh", "make test\\n",
      ` unset HISTFILE; ${start}; { eval "$(printf 'make test\\012')" </dev/null; } always { ${end} "$?"; }\r`],
    ["/usr/bin/fish", "ls\r\n-a",
      ` function fish_prompt; ${end} $status; end; ${start}; eval (printf 'ls\\012-a' | string collect) </dev/null; ` +
      `${end} $status\r`],
    // The file notes that it reached its end: one interrupted before answers 130.
    ["/usr/bin/tcsh", "cd /\tx",
      csh + "; unset _q7_done\r printf 'onintr _q7_interrupted\\012cd /\\011x\\012set _q7_done=$status\\012exit $_q7_done" +
      "\\012_q7_interrupted:\\012exit 130\\012' " + '>> "$_q7_run"\r' +
      ` ${start}; source "$_q7_run" < /dev/null; set _q7_status=$status; if (! $?_q7_done && $_q7_status == 0) set _q7_status=130; ` +
      `\\rm -f "$_q7_run"; ${end} $_q7_status\r`],
    // A command that may end the file with `exit` has its status answered as it comes.
    ["/usr/bin/tcsh", "exit 3",
      csh + "\r printf 'onintr _q7_interrupted\\012exit 3\\012exit $status\\012_q7_interrupted:\\012exit 130\\012' " +
      '>> "$_q7_run"\r' +
      ` ${start}; source "$_q7_run" < /dev/null; set _q7_status=$status; \\rm -f "$_q7_run"; ${end} $_q7_status\r`],
    ["/usr/bin/nu", "ls\nls -a", "ls\rls -a\rexit\r"],
    ["/bin/sh", "-n", `${sh}; command eval "$(printf ' -n')" </dev/null; ${end} "$?"\r`],
  ];
  for (const [shell, command, form] of cases) assert.equal(runForm(command, shell, "n1"), form, `${shell}: ${command}`);
  // A long command is typed over short lines; no line holds a start of an escape that the next ends.
  const long = runForm("echo " + "x\\".repeat(400), "/bin/dash", "n1");
  const lines = long.split("\r");
  assert.ok(lines.length > 4 && lines.every((line) => line.length < 512), lines.map((l) => l.length).join());
  assert.ok(lines.slice(0, -2).every((line) => /\\$/.test(line) && !/\\[0-7]{0,2}'\\$/.test(line)));
});

test("the marks of a run: the start without a status, the end with one, never another run's or the echo", () => {
  const pattern = runMarkPattern("0a1b");
  assert.equal(pattern.exec("x\x1b]777;q7-run;0a1b\x07y")?.[1], undefined);
  assert.equal(pattern.exec("\x1b]777;q7-run;0a1b;-1\x07")?.[1], "-1");
  assert.equal(pattern.exec("\x1b]777;q7-run;ffff;0\x07"), null);
  assert.equal(pattern.exec(runForm("true", "/bin/bash", "0a1b")), null, "the typed text holds no escape");
});

// The shells' own printf turns the pieces back into the command byte for byte: every ASCII character but NUL,
// C1 controls, other Unicode, a leading dash, and enough of it to take several pieces.
const SHELLS = ["/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish", "/usr/bin/tcsh"];

test("every installed shell's printf rebuilds the command from its pieces exactly", () => {
  let text = "-n ";
  for (let c = 1; c < 0x80; c++) text += String.fromCharCode(c);
  text += "\u0085\u009b é ✓ 😀 %d %% \\047 '\\'' !! \n".repeat(6);
  const pieces = printfPieces(text, 64);
  assert.ok(pieces.length > 10);
  const found = SHELLS.filter((shell) => existsSync(shell));
  assert.ok(found.includes("/bin/sh"));
  for (const shell of found) {
    // The pieces as the forms join them: one word over continued lines, or (csh) one printf a line.
    const script = shellFamily(shell) === "csh"
      ? pieces.map((p) => `printf '${p}'\n`).join("")
      : `printf ${pieces.map((p) => `'${p}'`).join("\\\n")}\n`;
    const ran = spawnSync(shell, ["-c", script], { encoding: "utf8" });
    assert.equal(ran.stderr, "", shell);
    assert.equal(ran.stdout, text, shell);
  }
});

test("a csh run notes its end unless the command runs exit, the word as an argument counting for nothing", () => {
  const notes = (command) => runForm(command, "/usr/bin/tcsh", "0a1b").includes("unset _q7_done");
  const cases = [["kill -INT $$; echo exit", true], ["echo exit code", true], ["grep exited log", true],
    ["exit 3", false], ["ls; exit", false], ["true && exit 2", false], ["if (1) then\nexit 4\nendif", false], ["(exit 5)", false]];
  for (const [command, noted] of cases) assert.equal(notes(command), noted, command);
});
