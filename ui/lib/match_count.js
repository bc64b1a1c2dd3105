// The words a find panel shows for its matches: "3 of 17" when the selection is on the third, "17 results"
// when it is on none, "No results", and "1000+" once counting stopped at its limit.

/// `count`: the matches counted; `current`: the 1-based one selected, or 0; `capped`: counting stopped early.
export function matchCountText({ count, current = 0, capped = false }) {
  if (!count) return "No results";
  const total = capped ? `${count}+` : String(count);
  if (current > 0) return `${current} of ${total}`;
  return count === 1 && !capped ? "1 result" : `${total} results`;
}

/// The 1-based number of the match that starts at `from` and ends at `to` among `starts`/`ends` (sorted), or 0.
export function matchIndex(starts, ends, from, to) {
  let low = 0;
  let high = starts.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (starts[mid] < from) low = mid + 1;
    else high = mid;
  }
  return low < starts.length && starts[low] === from && ends[low] === to ? low + 1 : 0;
}
