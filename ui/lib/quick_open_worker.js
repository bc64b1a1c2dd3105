// Quick open's ranking away from the page: the list of files comes once per listing, then one query per key.
// A ranking runs in steps of STEP files with a turn of the event loop between them, so that the next key's query is heard and
// the older ranking dropped; one that takes a while sends what it has after FIRST_ANSWER_MS, then its whole
// answer. Each answer carries its query's number, and the page keeps only the newest.
import { FileRanker } from "./quick_open.js";

const FIRST_ANSWER_MS = 4;
const STEP = 5000;

let paths = [];
let ranker = new FileRanker([]);
let newest = 0;

self.onmessage = (event) => {
  const message = event.data;
  if (message?.type === "files") {
    paths = Array.isArray(message.paths) ? message.paths : [];
    ranker = new FileRanker(paths);
  } else if (message?.type === "warm") {
    // A ranker of its own: the one of the files keeps what its last query matched.
    const sample = new FileRanker(paths.slice(0, Number(message.files) || 0));
    for (const query of Array.isArray(message.queries) ? message.queries : []) sample.rank(String(query));
  } else if (message?.type === "rank") {
    newest = message.seq;
    const steps = ranker.steps(message.query, { recent: message.recent, limit: message.limit, step: STEP });
    run(message.seq, steps, performance.now(), false);
  }
};

function run(seq, steps, started, toldFirst) {
  if (seq !== newest) return;  // a later key asked again
  const { value } = steps.next();
  const { results, total, done } = value;
  if (done) {
    self.postMessage({ seq, results, total });
    return;
  }
  if (!toldFirst && performance.now() - started >= FIRST_ANSWER_MS) {
    self.postMessage({ seq, results, total, partial: true });
    toldFirst = true;
  }
  nextTurn(() => run(seq, steps, started, toldFirst));
}

// A turn of the event loop without the clamp that nested timers get.
const turns = new MessageChannel();
const waiting = [];
turns.port1.onmessage = () => waiting.shift()?.();
function nextTurn(fn) {
  waiting.push(fn);
  turns.port2.postMessage(null);
}
