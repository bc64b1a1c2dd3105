// What `terminal.run` types into its hidden terminal, in the syntax of the terminal's shell. The command runs in the
// interactive shell itself (a `cd` holds for the rest of it, `exit` ends it), with its input on /dev/null, between
// two marks the shell prints: a start mark just before the command runs and an end mark with its status. Both are
// OSC 777 with a nonce, which no echo of the typed text can hold (the text shows `\033`, not the escape), so the
// output between them is what the command printed and nothing of q7's typing, prompts or continuation prompts.
//
// The command reaches the shell as data, not as typed lines: the shell's printf rebuilds it from a format in which
// every character a line editor or the shell's quoting would act on (quotes, backslashes, `!`, tabs, line ends,
// control characters) is an octal escape, and the shell evaluates it. A command with a syntax error, or one whose
// expansion fails, then fails inside that evaluation and the line goes on to print the end mark with the shell's
// status, where a discarded command line would have taken the mark with it.
//
// A command that dies of SIGINT (or sends it to the shell) makes bash, dash and fish abandon the rest of the typed
// line, end mark and all, as after a Ctrl+C: the shell's next prompt then prints the end mark with the status (130).
//
// q7's lines stay out of the user's shell history: each starts with a space (which bash's ignorespace, zsh's
// HIST_IGNORE_SPACE and fish leave out), and the first turns the hidden shell's history off before anything could
// write it: no history file to save at an exit, and no prompt hook (bash's PROMPT_COMMAND, csh's precmd) that
// runs `history -a` or `history -S`. Never /dev/null as the file: a shell that saves by writing a new file and
// renaming it over the old one would replace the device.
// zsh writes a line as it reads it under INC_APPEND_HISTORY or SHARE_HISTORY: q7's start-up hook leaves out
// every line that holds a run mark.

/// The longest piece of the format on one typed line: a line editor stays quick, and a shell that reads its input
/// a line at a time from the terminal (dash) stays far below the terminal's line limit.
const PIECE = 256;

const FAMILIES = new Map([
  ...["sh", "bash", "rbash", "dash", "ash", "ksh", "mksh", "lksh", "pdksh", "oksh", "loksh", "yash", "posh"].map(
    (name) => [name, "sh"]),
  ["zsh", "zsh"],
  ["fish", "fish"],
  ...["csh", "tcsh", "bsd-csh"].map((name) => [name, "csh"]),
]);

/// The syntax family of a shell program, from its file name ("/usr/bin/zsh-5.9" → "zsh"): "sh" (POSIX shells),
/// "zsh", "fish", "csh" (csh and tcsh), or "plain" for a shell this page does not know.
export function shellFamily(shell) {
  const name = String(shell ?? "").replace(/\/+$/, "").split("/").pop().toLowerCase();
  return FAMILIES.get(name) ?? FAMILIES.get(name.replace(/[-.\d]+$/, "")) ?? "plain";
}

/// A final "\n" written as two characters counts as a line end (a shell word like command="make\n" arrives that
/// way); an escaped backslash before it does not.
export function finalNewline(text) {
  const t = String(text);
  return t.endsWith("\\n") && !t.endsWith("\\\\n") ? t.slice(0, -2) + "\n" : t;
}

/// The command as printf format pieces: `%` doubled, and quotes, backslashes, `!`, control characters (C0, DEL and
/// C1, the last as their UTF-8 bytes) and a `-` that starts a piece (printf would take it for an option) as
/// three-digit octal escapes. A piece never splits an escape.
export function printfPieces(command, width = PIECE) {
  const pieces = [];
  let piece = "";
  for (const ch of command) {
    const code = ch.codePointAt(0);
    let unit = ch;
    if (ch === "%") unit = "%%";
    else if (ch === "'" || ch === "\\" || ch === "!" || code < 0x20 || code === 0x7f) unit = octal(code);
    else if (code >= 0x80 && code < 0xa0) unit = octal(0xc2) + octal(code);
    if (piece.length + unit.length > width && piece) {
      pieces.push(piece);
      piece = "";
    }
    piece += piece === "" && ch === "-" ? octal(code) : unit;
  }
  pieces.push(piece);
  return pieces;
}

const octal = (code) => "\\" + code.toString(8).padStart(3, "0");

/// The pieces as one quoted word of a POSIX or fish shell, continued over typed lines by backslash-newline.
const quotedPieces = (pieces) => pieces.map((p) => `'${p}'`).join("\\\r");

/// The text `run` types for `command` in the terminal of `shell`, with the marks of `nonce`.
export function runForm(command, shell, nonce) {
  // A command that starts with "-" would be an option of eval: a space before it changes nothing else.
  const text = finalNewline(command).replace(/\r\n?/g, "\n").replace(/^-/, " -");
  const start = `printf '\\033]777;q7-run;${nonce}\\007'`;
  const end = `printf '\\033]777;q7-run;${nonce};%d\\007'`;
  const format = () => `printf ${quotedPieces(printfPieces(text))}`;
  switch (shellFamily(shell)) {
    case "sh": {
      // The prompt carries the end mark, its status expanded when shown (bash and dash both expand $? there);
      // PROMPT_COMMAND goes, as it may set the prompt or write the history. `command` takes away eval's
      // special-builtin rule under which dash abandons the whole line on its error.
      const prompt = `PS1="$(printf '\\033]777;q7-run;${nonce};')"'$?'"$(printf '\\007')"`;
      const quiet = `unset PROMPT_COMMAND HISTFILE; [ -z "$BASH_VERSION" ] || set +o history`;
      return ` ${quiet}; ${prompt}; ${start}; command eval "$(${format()})" </dev/null; ${end} "$?"\r`;
    }
    case "zsh":
      // zsh's `command` runs only programs, not eval. An expansion error (an unset ${x?}) ends the whole line even
      // inside eval; `always` still prints the mark, after a SIGINT too.
      return ` unset HISTFILE; ${start}; { eval "$(${format()})" </dev/null; } always { ${end} "$?"; }\r`;
    case "fish":
      // A command substitution splits at line ends unless collected. The prompt prints the end mark of a line
      // abandoned.
      return ` function fish_prompt; ${end} $status; end; ${start}; eval (${format()} | string collect) </dev/null; ` +
        `${end} $status\r`;
    case "csh":
      return cshForm(text, start, end);
    default:
      // A shell of unknown syntax: the command as typed, then `exit`; the run ends when the shell does.
      return `${text.replace(/\n/g, "\r")}\rexit\r`;
  }
}

// csh has no command substitution that keeps line ends, and its eval takes no redirection, so the command goes
// into a private file that the shell sources (errors in a sourced file end that file, not the typed line).
// `exit` in a sourced file ends that file with its status, which the end mark answers; a command that dies of
// SIGINT interrupts the file, which then ends with 130. History substitution is off, so that a `!` in the command
// means itself and never one of q7's own typed lines.
// A SIGINT to the shell itself (`kill -INT $$`) abandons the sourced file at once, its onintr label unreached, and
// leaves $status 0: the file notes that it reached its end, and one that stopped short with status 0 (an error
// stops it with 1) answers 130, unless the command runs an `exit` that may have ended the file (the word as a
// command: at a line's start or after a separator, not an argument such as `echo exit`).
const CSH_EXIT = /(^|[;&|(){}]|\b(?:then|else)\b)\s*exit\b/m;
function cshForm(text, start, end) {
  const noted = !CSH_EXIT.test(text);
  const lines = ['set histchars=""; unset savehist histfile; unalias precmd postcmd cwdcmd jobcmd periodic; ' +
    `set _q7_run=\`mktemp\`${noted ? "; unset _q7_done" : ""}`];
  const ending = noted ? "set _q7_done=$status\nexit $_q7_done\n" : "exit $status\n";
  const file = `onintr _q7_interrupted\n${text}\n${ending}_q7_interrupted:\nexit 130\n`;
  for (const piece of printfPieces(file)) lines.push(`printf '${piece}' >> "$_q7_run"`);
  const status = `set _q7_status=$status${noted ? "; if (! $?_q7_done && $_q7_status == 0) set _q7_status=130" : ""}`;
  lines.push(`${start}; source "$_q7_run" < /dev/null; ${status}; \\rm -f "$_q7_run"; ${end} $_q7_status`);
  return lines.map((line) => ` ${line}\r`).join("");
}

/// Matches the start mark (no status) and the end mark (the status in group 1) of `nonce`.
export function runMarkPattern(nonce) {
  return new RegExp(`\\x1b\\]777;q7-run;${nonce}(?:;(-?\\d+))?\\x07`);
}
