function () {
  var path = [], w = window;
  for (var d = 0; d < 16 && w !== w.top; d++) {
    var up = w.parent, n = up.frames.length, i = 0;
    for (; i < n; i++) if (up.frames[i] === w) break;
    if (i === n) return null;
    path.unshift(i);
    w = up;
  }
  return path.join('.');
}