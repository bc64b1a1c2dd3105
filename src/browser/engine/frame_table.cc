/*
 * Keeps the numbered list of a tab's frames and translates between a frame's own element refs and
 * tab-wide ones. An answer from the page or one of its frames is recorded first, which gives each
 * listed frame a number. That number later resolves to the chain of iframes leading to the frame,
 * and is written into the refs of the frame's own answers. The functions work on the `TabFrames`
 * they are given and take no lock.
 */
#include "browser/engine/frame_table.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace q7::browser {

uint32_t upsert_tab_frame(TabFrames& frames, std::optional<uint32_t> parent, std::string ref, std::string probe,
                          std::string src) {
  // The pair (`parent`, `ref`) identifies a frame, because two documents can both have an "e3". A
  // match is updated in place, so it keeps its number and its position in the queue.
  auto same =
      std::ranges::find_if(frames.frames, [&](const FrameEntry& e) { return e.parent == parent && e.ref == ref; });
  if (same != frames.frames.end()) {
    same->probe = std::move(probe);
    same->src = std::move(src);
    return same->number;
  }
  // Children of a dropped frame stay listed with its number as their parent, so resolving them
  // ends in the "is gone" error. The counter starts at 0 and is raised before use, so the first
  // frame is 1 and 0 is never given.
  if (frames.frames.size() >= kMaxTabFrames) frames.frames.pop_front();
  frames.frames.push_back({std::move(ref), std::move(probe), std::move(src), parent, ++frames.counter});
  return frames.counter;
}

void set_frames_document(TabFrames& frames, std::string_view doc) {
  if (doc.empty() || doc == frames.doc) return;
  frames.doc = std::string(doc);
  frames.frames.clear();
}

std::vector<ReportedFrame> record_frames_of_answer(TabFrames& frames, std::optional<uint32_t> answering,
                                                   const Json& answer) {
  std::vector<ReportedFrame> out;
  if (!answer.is_object()) return out;
  // Must run before the frames are recorded: a changed document clears the list and would take the
  // new entries with it.
  if (!answering && answer.contains("doc") && answer["doc"].is_string())
    set_frames_document(frames, answer["doc"].get<std::string>());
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

std::expected<std::vector<FramePathStep>, std::string> resolve_frame_path(const TabFrames* frames,
                                                                          std::optional<uint32_t> number) {
  std::vector<FramePathStep> path;
  // For frame 5 inside frame 2 of the page, the path is {2, ref of 5}, {none, ref of 2}. The walk
  // ends when an entry has no parent.
  for (auto at = number; at;) {
    auto gone = [&] { return "frame f" + std::to_string(*at) + " is gone — take a new snapshot"; };
    if (frames == nullptr) return std::unexpected(gone());
    auto it = std::ranges::find_if(frames->frames, [&](const FrameEntry& e) { return e.number == *at; });
    if (it == frames->frames.end()) return std::unexpected(gone());
    // A parent link that loops back comes here too: it never reaches the page's own document.
    if (path.size() == kMaxFramePathSteps) return std::unexpected(std::string("the frames are nested too deep"));
    path.push_back({it->parent, it->ref});
    at = it->parent;
  }
  return path;
}

std::optional<std::string> tab_frame_probe(const TabFrames& frames, uint32_t number) {
  auto it = std::ranges::find_if(frames.frames, [&](const FrameEntry& e) { return e.number == number; });
  if (it == frames.frames.end()) return std::nullopt;
  return it->probe;
}

std::string frame_helper_secret(std::string_view nonce) {
  static constexpr std::string_view kPurpose = "q7 sub-frame helper";
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(kPurpose.data()),
                     kPurpose.size(), reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  // 16 bytes give 32 hex digits, and `sodium_bin2hex` also writes a terminating zero, hence 33;
  // the returned string leaves it out.
  std::array<char, 33> hex{};
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), 32);
}

std::string prefix_frame_refs_in_text(std::string_view text, uint32_t number) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string prefix = "f" + std::to_string(number);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    bool candidate = text[i] == 'e' && (i == 0 || text[i - 1] == '=' || text[i - 1] == '[');
    if (candidate) {
      size_t end = i + 1;
      while (end < text.size() && digit(text[end])) ++end;
      // With number 2, "[ref=e5]" becomes "[ref=f2e5]" and "e5" alone becomes "f2e5", while "e5
      // apples" stays, being more likely prose than a ref.
      bool closes = end == text.size() ||
                    (i > 0 && (text[end] == ' ' || text[end] == ',' || text[end] == ']' || text[end] == '\n'));
      if (end > i + 1 && closes) out += prefix;
    }
    out += text[i];
  }
  return out;
}

Json frame_answer_refs(const Json& value, uint32_t number) {
  static constexpr std::array<std::string_view, 9> kPageTexts = {"title", "value", "probe", "href", "text",
                                                                 "name",  "url",   "src",   "doc"};
  if (value.is_string()) return prefix_frame_refs_in_text(value.get_ref<const std::string&>(), number);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(frame_answer_refs(item, number));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      // Only the value under such a key is copied whole, with anything nested in it; keys
      // themselves are never rewritten.
      out[key] = std::ranges::find(kPageTexts, key) != kPageTexts.end() ? item : frame_answer_refs(item, number);
    }
    return out;
  }
  return value;
}

}  // namespace q7::browser
