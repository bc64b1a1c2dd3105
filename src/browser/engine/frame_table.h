// The frames of a tab's page that the page model reported and could not enter (another site's pages): each gets
// a number agents name it by ("f2", "f2e3"), kept while the document lives and never given to another frame.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::browser {

struct FrameEntry {
  std::string ref;    // the iframe's element ref in its parent document
  std::string probe;  // the locator the page gave for it
  std::string src;
  std::optional<uint32_t> parent;  // the frame holding the iframe; none for the page's own document
  uint32_t number = 0;
};

struct TabFrames {
  std::string doc;  // the document the frames belong to, as the page names it
  std::deque<FrameEntry> frames;
  uint32_t counter = 0;  // the last number given; not reset by a new document
};

struct ReportedFrame {
  std::string probe;
  uint32_t number = 0;
  Json frame;
};

inline constexpr size_t kMaxTabFrames = 64;
inline constexpr size_t kMaxFramePathSteps = 10;

/// One step from a frame up to the page's own document: the frame's iframe ref in the document of `parent`.
struct FramePathStep {
  std::optional<uint32_t> parent;
  std::string ref;
};

/// The number of the frame at (`parent`, `ref`), its probe and src brought up to date; a new frame takes the
/// next number and, past 64 frames, the oldest is forgotten.
uint32_t upsert_tab_frame(TabFrames& frames, std::optional<uint32_t> parent, std::string ref, std::string probe,
                          std::string src);
/// A new document (not empty, not the current one) empties the list; the counter stays.
void set_frames_document(TabFrames& frames, std::string_view doc);
/// Records the frames a page answer lists under `frames` ({ref, probe, src}; an element without a text ref or
/// probe is skipped). An answer of the page's own document (no `answering` frame) also names its document.
std::vector<ReportedFrame> record_frames_of_answer(TabFrames& frames, std::optional<uint32_t> answering,
                                                   const Json& answer);
/// The chain from frame `number` up to the page's own document, the frame itself first; empty for none. A frame
/// on the way that the list (or a missing list) no longer has is gone; more than 10 steps are nested too deep.
std::expected<std::vector<FramePathStep>, std::string> resolve_frame_path(const TabFrames* frames,
                                                                          std::optional<uint32_t> number);
/// The probe of frame `number`, none when the list no longer has it.
std::optional<std::string> tab_frame_probe(const TabFrames& frames, uint32_t number);

/// The secret of a tab's sub-frame helpers, for a tab with `nonce`: derived one way (keyed BLAKE2b), so that the
/// nonce cannot be worked back from it; the host takes sub-frame messages only with it.
std::string frame_helper_secret(std::string_view nonce);

/// A text with its element refs written for frame `number`: an "e" and digits at the start of the text, or
/// after "=" or "[", become "f<number>e<digits>" when the digits end the text or (past the start) a space,
/// ",", "]" or a line break follows. A ref already written for a frame is left alone.
std::string prefix_frame_refs_in_text(std::string_view text, uint32_t number);
/// Every string of an answer from frame `number` written so, except the values of page texts and addresses
/// (title, value, probe, href, text, name, url, src, doc).
Json frame_answer_refs(const Json& value, uint32_t number);

}  // namespace q7::browser
