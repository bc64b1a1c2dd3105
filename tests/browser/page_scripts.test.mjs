// The scripts the browser puts into pages, as the build joins them: each must compile as the page gets it, and
// the page model's parts must join into one closure that names each page operation once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

const browser = join(import.meta.dirname, '..', '..', 'src', 'browser');
const modelDir = join(browser, 'agent', 'model');
const modelParts = readdirSync(modelDir).filter((f) => f.endsWith('.js')).sort();
const model = modelParts.map((f) => readFileSync(join(modelDir, f), 'utf8')).join('');
const compiles = (text, name) => new vm.Script(text, { filename: name });

test('the page model joins into one script, wrapped as the page helper wraps it', () => {
  assert.ok(modelParts.length > 1);
  compiles('var Q7_AGENT = (function () { var __q7host = { listen: hearFromStart };\n' + model + '\nreturn __q7host.api; })();', 'model');
  compiles(model, 'model alone');
  // Each middle part is whole statements of the closure: no cut falls inside one.
  for (const part of modelParts.slice(1, -1)) {
    assert.doesNotThrow(() => compiles('(function () {\n' + readFileSync(join(modelDir, part), 'utf8') + '\n})', part));
  }
});

test('each page operation is defined by one part only', () => {
  const owner = new Map();
  for (const part of modelParts) {
    const text = readFileSync(join(modelDir, part), 'utf8');
    for (const [, op] of text.matchAll(/^ {2}ops\.([A-Za-z]+) = /gm)) {
      assert.equal(owner.get(op), undefined, `ops.${op} in ${part} and ${owner.get(op)}`);
      owner.set(op, part);
    }
  }
  for (const op of ['snapshot', 'click', 'type', 'press', 'wait', 'scroll', 'read', 'framePoint', 'focusInfo']) {
    assert.ok(owner.has(op), `ops.${op} is missing`);
  }
});

test('the page-world scripts compile as they stand', () => {
  for (const name of ['page_capture.js', 'page_passkeys.js', 'page_keys.js', 'password_guard.js']) {
    compiles(readFileSync(join(browser, 'page', name), 'utf8'), name);
  }
});

// The other scripts q7 puts into pages are files too, compiled in as text: each compiles as the page gets it,
// once the C++ side has filled its spots.
const src = join(import.meta.dirname, '..', '..', 'src');
const read = (...parts) => readFileSync(join(src, ...parts), 'utf8');
const framePath = read('browser', 'page', 'frame_path.js');
const fill = (text, spots) => Object.entries(spots).reduce((t, [spot, value]) => t.split(spot).join(value), text);

test('the page helper compiles for the top frame and for sub-frames', () => {
  const template = read('browser', 'page', 'page_helper.js');
  const agent = 'var Q7_AGENT = (function () { var __q7host = { listen: hearFromStart };\n' + model + '\nreturn __q7host.api; })();';
  const common = { '/*__Q7_AGENT_JS__*/': agent, '/*__Q7_FRAME_PATH__*/': framePath };
  const spot = '/*__Q7_FRAME_PART__*/\n';
  assert.ok(template.includes(spot));
  const top = fill(template, {
    ...common, [spot]: '  if (window.top !== window) return;\n', __Q7_NONCE__: 'n1', "'__Q7_SCOPE__'": 'null',
    __Q7_BROWSER_TAB__: 'true', __Q7_PASSKEYS__: 'observe',
  });
  compiles(top, 'page_helper.js');
  const frame = fill(template.slice(0, template.indexOf(spot)) + '  if (window.top === window) return;\n' +
    read('browser', 'page', 'page_helper_frame.js') + '})();\n', { ...common, __Q7_FRAME_SECRET__: 's1' });
  compiles(frame, 'page_helper_frame.js');
});

test('the frame path names each window by its index under its parent', () => {
  const top = { frames: [] };
  top.top = top;
  const child = (parent) => {
    const w = { parent, top, frames: [] };
    parent.frames.push(w);
    return w;
  };
  const a = child(top), b = child(top), b0 = child(b);
  const pathOf = (window) => vm.runInNewContext('(' + framePath + ')()', { window });
  assert.equal(pathOf(top), '');
  assert.equal(pathOf(a), '0');
  assert.equal(pathOf(b0), '1.0');
  const stray = { parent: top, top, frames: [] };
  assert.equal(pathOf(stray), null);
});

test('the bridge, web-app, camera-hint, guarded-eval, find and audit scripts compile once filled', () => {
  compiles(fill(read('shell', 'gtk', 'page_bridge.js'), { '%ORIGIN%': 'q7app://app', '%TOKEN%': 't', '%LABEL%': '"main"' }),
    'page_bridge.js');
  compiles(fill(read('webapps', 'page_script.js'), { __Q7_NONCE__: 'n', __Q7_APP__: '{"notifications":false}' }),
    'page_script.js');
  compiles(read('browser', 'page', 'permission_hint.js'), 'permission_hint.js');
  compiles(fill(read('browser', 'page', 'guarded_eval.js'), { '/*__Q7_EXPRESSION__*/': 'document.title' }),
    'guarded_eval.js');
  compiles(read('browser', 'page', 'find_in_page.js') + '("a \\"quoted\\" query",false)', 'find_in_page.js');
  // The audit runs as the body of an async function, after its request line.
  compiles('(async function () { const request = {"rules":[],"tags":[]}' + read('browser', 'agent', 'audit_page.js') +
    '\n})', 'audit_page.js');
});

// A script kept in a C++ string is outside the linters and these tests: longer ones live in .js files.
test('no C++ raw string of more than five lines holds JavaScript', () => {
  const sources = readdirSync(src, { recursive: true }).filter((f) => /\.(cc|h)$/.test(f));
  const literal = /R"([^(\s]{0,16})\(([\s\S]*?)\)\1"/g;
  const looksLikeScript = (delim, body) =>
    delim === 'JS' || /<script[\s>]/i.test(body) ||
    /\b(function\s*\(|=>|var |const |let |document\.|window\.)/.test(body) && !/^\s*[[{]/.test(body);
  const found = [];
  for (const file of sources) {
    const text = readFileSync(join(src, file), 'utf8');
    for (const m of text.matchAll(literal)) {
      const lines = m[2].split('\n').length - 1;
      if (lines > 5 && looksLikeScript(m[1], m[2])) {
        found.push(`${file}:${text.slice(0, m.index).split('\n').length} (${lines} lines)`);
      }
    }
  }
  assert.deepEqual(found, []);
});
