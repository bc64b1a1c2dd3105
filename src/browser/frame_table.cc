/*
 * Keeps a tab's list of reported frames and gives each a number that holds while its parent and
 * ref stay the same. An answer from a page first lets a changed document id empty the list, then
 * each well-formed frame in it is added or updated. The counter is not reset with the list, so a
 * number from an earlier document is not handed to a new frame.
 */
#include "browser/frame_table.h"

#include <algorithm>

namespace q7::browser {

uint32_t upsert_tab_frame(TabFrames& frames, std::optional<uint32_t> parent, std::string ref, std::string probe,
                          std::string src) {
  auto same = std::ranges::find_if(frames.frames, [&](const FrameEntry& e) { return e.parent == parent && e.ref == ref; });
  if (same != frames.frames.end()) {
    same->probe = std::move(probe);
    same->src = std::move(src);
    return same->number;
  }
  // Entries leave in order of first insertion, as an update does not move one. A dropped frame
  // that is reported again gets a new number.
  if (frames.frames.size() >= kMaxTabFrames) frames.frames.pop_front();
  frames.frames.push_back({std::move(ref), std::move(probe), std::move(src), parent, ++frames.counter});
  return frames.counter;
}

void set_frames_document(TabFrames& frames, std::string_view doc) {
  if (doc.empty() || doc == frames.doc) return;
  frames.doc = std::string(doc);
  frames.frames.clear();
}

std::vector<ReportedFrame> record_frames_of_answer(TabFrames& frames, std::optional<uint32_t> answering, const Json& answer) {
  std::vector<ReportedFrame> out;
  if (!answer.is_object()) return out;
  // Only an answer without an answering frame may empty the list.
  if (!answering && answer.contains("doc") && answer["doc"].is_string()) set_frames_document(frames, answer["doc"].get<std::string>());
  if (!answer.contains("frames") || !answer["frames"].is_array()) return out;
  for (const auto& frame : answer["frames"]) {
    if (!frame.is_object() || !frame.contains("ref") || !frame["ref"].is_string() || !frame.contains("probe") ||
        !frame["probe"].is_string()) {
      continue;
    }
    std::string src = frame.contains("src") && frame["src"].is_string() ? frame["src"].get<std::string>() : "";
    auto probe = frame["probe"].get<std::string>();
    auto number = upsert_tab_frame(frames, answering, frame["ref"].get<std::string>(), probe, std::move(src));
    out.push_back({std::move(probe), number, frame});
  }
  return out;
}

bool tab_frame_known(const TabFrames& frames, uint32_t number) {
  return std::ranges::any_of(frames.frames, [&](const FrameEntry& e) { return e.number == number; });
}

}  // namespace q7::browser
