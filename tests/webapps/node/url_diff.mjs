// Differential check of our address parsing against Node's WHATWG URL parser, over a generated corpus of
// absolute addresses (special schemes) and relative references against a few bases.
// Usage: node url_diff.mjs <path to webapps_url_probe>. Exits 1 and lists the differences when there are any.
import { spawnSync } from 'node:child_process';

const schemes = ['http://', 'https://', 'HTTP://', 'hTTps://', 'http:', 'https:/', 'https:\\\\', 'ws://', 'wss://', 'ftp://'];
const hosts = ['example.com', 'EXAMPLE.com', 'xn--nxasmq6b.com', 'ünïcode.test', 'faß.de', 'Ｅｘａｍｐｌｅ.com',
  '127.0.0.1', '0x7f.1', '0177.0.0.1', '192.168.0.257', '4294967295', '4294967296', '1.2.3', '1.2.3.4.5',
  '999999999999', '[::1]', '[0:0::1]', '[::ffff:1.2.3.4]', '[1:2:3:4:5:6:7:8]', '[1::2::3]', '[::1', 'a..b', 'h.test.',
  '%41.com', '%zz.com', 'exa mple.com', 'user:pass@h.test', '@h.test', 'u@h.test', ':@h.test', 'a<b.test', 'a^b.test',
  'xn--a.com', 'a.b.c.d.e', '', '0', '1.2.3.4.', '.example.com'];
const ports = ['', ':80', ':443', ':0', ':21', ':65535', ':65536', ':8080x', ':', ':0008080'];
const paths = ['', '/', '/a/../b', '/a/./b/', '/%2e%2E/c', '/a b', '/ä', '/a\\b', '/./', '/..', '/a/..', '/%zz',
  '/a?b#c', '/?q=a b&x=\'"<>`', '#frag ment<>`', '/a{}|^', '/a/%2e', '/.%2e/', '?', '#', '/a?%zz#%zz',
  '/a\tb\nc', '/é?é#é', '/a/b/c/../../..', '/%2F'];
const rel = ['', 'a', './a', '../a', '../../../a', '/a', '//other.test/x', '?q', '#f', '\\a', 'http:rel',
  'https://abs.test/p', 'a?b#c', ' a ', 'data:image/png;base64,AA', 'javascript:x', '%2e%2e/a', '.', '..', 'a/..',
  '//', '///x', 'https:/x', 'HTTPS:x', 'ftp:x', '//[::1]:8080/x', 'a b', '?', '#', 'icon.png?v=1#x', '/a/../../b',
  'https:\\\\other.test/p', 'https:/\\x', 'http:?q', 'http:#f', 'http:', 'a\tb\n', '\u0001/a ', 'https:a:b'];
const bases = ['https://h.test/dir/page.html?x#y', 'https://h.test', 'http://h.test:8080/a/b/', 'https://h.test/a/b/c',
  'http://[::1]/x'];

const cases = [];
for (const s of schemes) for (const h of hosts) cases.push([s + h]);
for (const h of hosts) for (const p of ports) cases.push(['https://' + h + p + '/']);
for (const h of ['example.com', '127.0.0.1', '[::1]']) for (const p of paths) {
  cases.push(['http://' + h + p]);
  cases.push(['https://' + h + ':8443' + p]);
}
const odd = ['http://a:b@c:d@e/', 'https://u%20s:p@ss@h.test/', 'http://%31.2.3.4/', 'http://1.0x100.3/',
  'http://[1:0:0:2::3:0]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[1:2::7:8]/', 'http://[::127.0.0.1]/',
  'http://[1:2:3:4:5:6:1.2.3.4]/', 'http://[FFFF::]/', 'http://h.test/%7e%7E?%7e#%7E', 'http://h.test/?a=%%20&b',
  'http://h.test/#a#b', 'http://h.test/\u007f\u0080', 'http://h.test?a\'b', 'ws://h.test/?\'', 'http://H.TEST:0080/',
  'https://h.test:443', 'http://h.test:/x', 'http://h.test/a/%2e%2e/b', 'http://xn--ls8h.la/', 'http://💩.la/',
  'http://a.b/\u2028', 'http:////h.test/x', 'http:/\\h.test', 'https://h.test/a/b/.', 'https://h.test/a/b/..',
  'http://h.test/%C3%A4%c3%a4', 'http://0x100000000/', 'http://0xffffffff/', 'http://09/', 'http://0x/',
  'http://1.2.3.09/', 'http://a.09/', 'http://foo.0x4/', 'http://xn--/', 'http://ab--c.test/', 'http://a\u00adb.test/',
  'ftp://h.test:21/', 'wss://h.test:443/', 'ws://h.test:80/', 'http://[::1]:65535/',
  'http://user@/', 'http://:@h.test/', 'http://h.test#\u0000'];
for (const o of odd) cases.push([o]);
for (const r of rel) for (const b of bases) cases.push([r, b]);

const probe = process.argv[2];
const run = spawnSync(probe, [], { input: cases.map((c) => JSON.stringify(c)).join('\n') + '\n', maxBuffer: 64 << 20 });
if (run.status !== 0) {
  console.error(`${probe} failed: ${run.stderr}`);
  process.exit(2);
}
const answers = run.stdout.toString().trimEnd().split('\n').map((l) => JSON.parse(l));

const differences = [];
cases.forEach((c, i) => {
  let expected = null;
  try {
    expected = (c.length > 1 ? new URL(c[0], c[1]) : new URL(c[0])).href;
  } catch {
    expected = null;
  }
  if (answers[i] !== expected) differences.push({ input: c, ours: answers[i], node: expected });
});
for (const d of differences) console.log(JSON.stringify(d));
console.log(`${cases.length - differences.length} passed, ${differences.length} failed`);
process.exit(differences.length ? 1 : 0);
