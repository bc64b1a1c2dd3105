// Where a window sits under the top one, in the form the page helper reports a frame's place and the web process
// finds the frame again by it: the index of each window among its parent's frames, top down ("0.1"). Both run
// this one script (frame_path.js, compiled into both), so the two always agree.
#pragma once

#include <string_view>

namespace q7::browser {

/// A JavaScript function expression of no arguments: the path of the window it runs in, "" for the top window,
/// null deeper than 16 windows or when a window is not among its parent's frames.
std::string_view frame_path_function();

}  // namespace q7::browser
