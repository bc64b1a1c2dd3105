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
  compiles('var Q7_AGENT = (function () { var __q7host = {};\n' + model + '\nreturn __q7host.api; })();', 'model');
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
  for (const name of ['page_capture.js', 'page_passkeys.js', 'password_guard.js']) {
    compiles(readFileSync(join(browser, 'page', name), 'utf8'), name);
  }
});
