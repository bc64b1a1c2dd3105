// Where a window sits under the top one, in the form the page helper reports a frame's place and the web process
// finds the frame again by it: the index of each window among its parent's frames, top down ("0.1"). Both run
// this one script, so the two always agree.
#pragma once

#include <string_view>

namespace q7::browser {

/// A JavaScript function expression of no arguments: the path of the window it runs in, "" for the top window,
/// null deeper than 16 windows or when a window is not among its parent's frames.
inline constexpr std::string_view kFramePathFunction = R"JS(function () {
  var path = [], w = window;
  for (var d = 0; d < 16 && w !== w.top; d++) {
    var up = w.parent, n = up.frames.length, i = 0;
    for (; i < n; i++) if (up.frames[i] === w) break;
    if (i === n) return null;
    path.unshift(i);
    w = up;
  }
  return path.join('.');
})JS";

}  // namespace q7::browser
