// The frames of another site in tabs' pages (and their pop-ups' pages): the numbers agents name them by, the
// chains up to the page's own document, probing an iframe into the table and waiting for its frame to name
// itself. Built by the engine and reached as `engine.frames()`; it reaches the pages only through `FrameHost`.
// The table's rules are in frame_table.h.
//
// Threads: the tables are guarded by the browser state's mutex, held for table steps only, never across a page
// call or the wait for a frame. Probing and waiting block and must run off the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser/data/state.h"
#include "browser/engine/frame_table.h"
#include "browser/engine/page_calls.h"

namespace q7::browser {

/// How long a call waits for a frame that has not named itself yet (it may still be loading).
inline constexpr auto kFrameAnswerWait = std::chrono::milliseconds(800);

/// What the frame tables ask of the pages; the engine implements it.
class FrameHost {
 public:
  virtual ~FrameHost() = default;
  /// A call into a page's helper (`page_call_in_frame`); waits for its answer.
  virtual std::expected<Json, std::string> call_frame_helper(const PageCallRequest& request) = 0;
  /// Asks on the main thread whether the frame probed with `probe` has named itself; does not wait.
  virtual void ask_frame_answered(const std::string& tab, const std::string& probe, std::function<void(bool)> done) = 0;
};

class Frames {
 public:
  /// `reachable`: the host's `frames` capability; without it no frame ever names itself.
  Frames(BrowserState& state, FrameHost& host, bool reachable) : state_(state), host_(host), reachable_(reachable) {}

  /// Numbers the frames of another site that a page answer of the tab (or of its pop-up) lists, so that agents
  /// can name them; a new document starts a new list.
  std::vector<ReportedFrame> record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                    const Json& answer);
  /// The same for the answer of frame `answering` (its refs written for it): the frames listed are its children.
  std::vector<ReportedFrame> record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                    const Json& answer, std::optional<uint32_t> answering);
  /// The probe of frame `number` in the frame table of the tab (or its pop-up); none once it is gone.
  std::optional<std::string> frame_probe(const std::string& tab, std::optional<uint64_t> popup, uint32_t number);
  /// The chain of frame `number` up to the page's own document in the tab's (or its pop-up's) frame table; why
  /// not when a frame on the way is gone or the chain is too deep.
  std::expected<std::vector<FramePathStep>, std::string> frame_path(const std::string& tab,
                                                                    std::optional<uint64_t> popup,
                                                                    std::optional<uint32_t> number);
  /// Frame `number`'s entry in the frame table of the tab (or its pop-up); none once it is gone.
  std::optional<FrameEntry> frame_entry(const std::string& tab, std::optional<uint64_t> popup, uint32_t number);
  /// The numbers of the frames in the frame table of the tab (or its pop-up), in table order.
  std::vector<uint32_t> frame_numbers(const std::string& tab, std::optional<uint64_t> popup);
  /// Probes the iframe `ref` (a ref of the document of `parent`, none for the page's own) and enters it in the
  /// frame table; its number once the frame named itself within 800 ms, else why not.
  std::expected<uint32_t, std::string> probe_frame(const std::string& tab, std::optional<uint64_t> popup,
                                                   std::optional<uint32_t> parent, const std::string& ref);
  /// Waits, asking the host every 30 ms, until the frame probed with `probe` has named itself or `deadline`
  /// passes; whether it did.
  bool wait_frame_answer(const std::string& tab, const std::string& probe,
                         std::chrono::steady_clock::time_point deadline);
  /// The tab closed: its table and its pop-ups' go. REQUIRES: the state's lock.
  void drop_tab(const std::string& tab);

 private:
  BrowserState& state_;
  FrameHost& host_;
  bool reachable_;
  std::map<std::string, TabFrames> tables_ Q7_GUARDED_BY(state_.mutex());  // by tab id, or "<tab>.popup<n>"
};

}  // namespace q7::browser
