// The frames of another site in an agent's find and wait: a page answers for its own document (same-site frames
// included) and lists the frames it could not enter; those are asked one by one through their own helpers.
//
// Threads: runs on the action's worker thread; each frame is asked on a thread of its own, joined before return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "browser/engine/engine.h"
#include "util/json.h"

namespace q7::browser {

/// Frames searched by one find at most, nested ones included.
inline constexpr size_t kMostFramesSearched = 12;

/// The limit of a find: a whole number of 0 or more counts (0 as 1, at most 200), anything else as 20.
size_t find_match_limit(const Json& args);

/// The matches of the frames of another site that `answer` (of frame `from`, none for the page's own document)
/// lists, and of frames nested in them, frame after frame, until `wanted` matches are found or 12 frames were
/// asked. The frames share one deadline per level to name themselves; a frame that does not answer adds nothing.
Json find_in_frames(BrowserEngine& engine, const std::string& tab, std::optional<uint64_t> popup,
                    std::optional<uint32_t> from, const Json& answer, const Json& args, size_t wanted);

/// The marks the frames of another site drew over a screenshot: their boxes in the page's viewport, and the
/// frames asked to draw (whose marks go once the picture is taken).
struct FrameMarks {
  Json marks = Json::array();
  std::vector<uint32_t> asked;
};
/// Asks the frames of another site that the page's `annotate` answer lists (those in view), and the frames in
/// view inside them, level by level up to 12 frames (5 s each), to draw their marks with refs written for
/// them ("f2e5"); each frame's boxes are carried up into the page's viewport through the iframes on the way.
FrameMarks annotate_frames(BrowserEngine& engine, const std::string& tab, const Json& answer);
/// Takes the marks of those frames away.
void clear_frame_marks(BrowserEngine& engine, const std::string& tab, const std::vector<uint32_t>& asked);

/// One check of a page-condition wait in every frame of the tab's frame table at once (3 s each); the answer
/// of the first frame, in table order, that meets it, with `frame` set to its ref.
std::optional<Json> wait_in_frames(BrowserEngine& engine, const std::string& tab, std::optional<uint64_t> popup,
                                   const Json& args);

}  // namespace q7::browser
