// Quick open's ranking away from the page: the list of files comes once per listing, then one query per key;
// each answer carries the query's number, so the page keeps only the newest.
import { FileRanker } from "./quick_open.js";

let ranker = new FileRanker([]);

self.onmessage = (event) => {
  const message = event.data;
  if (message?.type === "files") {
    ranker = new FileRanker(Array.isArray(message.paths) ? message.paths : []);
  } else if (message?.type === "rank") {
    const { results, total } = ranker.rank(message.query, { recent: message.recent, limit: message.limit });
    self.postMessage({ seq: message.seq, results, total });
  }
};
