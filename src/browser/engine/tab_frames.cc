/*
 * Keeps one table of frames for each tab page and each pop-up page, and turns page answers and
 * probes into the numbers that name those frames. Answers that list frames go straight into a
 * table; a single iframe is first probed through the host, then entered, then waited for until its
 * frame names itself. The lookups read the same tables under the browser state's lock, which is
 * released before any page call or wait.
 */
#include "browser/engine/tab_frames.h"

#include <future>
#include <memory>
#include <thread>

namespace q7::browser {
namespace {

constexpr auto kFrameAnswerPoll = std::chrono::milliseconds(30);

// Pop-up 2 of tab "t1" gets the key "t1.popup2", the tab's own page just "t1". `drop_tab` relies
// on this form.
std::string frames_key(const std::string& tab, std::optional<uint64_t> popup) {
  return popup ? tab + ".popup" + std::to_string(*popup) : tab;
}

}  // namespace

std::vector<ReportedFrame> Frames::record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                          const Json& answer) {
  return record_reported_frames(tab, popup, answer, std::nullopt);
}

// Writes through `tables_[key]`, which creates the table on first use; the lookups below use
// `find`, so asking about an unknown page leaves no empty table behind.
std::vector<ReportedFrame> Frames::record_reported_frames(const std::string& tab, std::optional<uint64_t> popup,
                                                          const Json& answer, std::optional<uint32_t> answering) {
  auto guard = state_.lock();
  auto key = frames_key(tab, popup);
  if (!answering) return record_frames_of_answer(tables_[key], std::nullopt, answer);
  // A frame's answer had its refs written for it; the table keeps each iframe's ref in its own document.
  Json own = answer;
  if (own.is_object() && own["frames"].is_array()) {
    // For answering frame 3, "f3e12" is stored as "e12". The "e" in the test keeps frame 3 from
    // matching "f31e2", which belongs to frame 31.
    auto prefix = "f" + std::to_string(*answering);
    for (auto& frame : own["frames"]) {
      if (!frame.is_object() || !frame["ref"].is_string()) continue;
      auto ref = frame["ref"].get<std::string>();
      if (ref.starts_with(prefix + "e")) frame["ref"] = ref.substr(prefix.size());
    }
  }
  return record_frames_of_answer(tables_[key], answering, own);
}

std::optional<std::string> Frames::frame_probe(const std::string& tab, std::optional<uint64_t> popup, uint32_t number) {
  auto guard = state_.lock();
  auto known = tables_.find(frames_key(tab, popup));
  if (known == tables_.end()) return std::nullopt;
  return tab_frame_probe(known->second, number);
}

// A page without a table is passed on as null, leaving `resolve_frame_path` to decide the answer,
// also when no number is given.
std::expected<std::vector<FramePathStep>, std::string> Frames::frame_path(const std::string& tab,
                                                                          std::optional<uint64_t> popup,
                                                                          std::optional<uint32_t> number) {
  auto guard = state_.lock();
  auto known = tables_.find(frames_key(tab, popup));
  return resolve_frame_path(known == tables_.end() ? nullptr : &known->second, number);
}

// Returns a copy, which stays valid after the lock is released and the table changes.
std::optional<FrameEntry> Frames::frame_entry(const std::string& tab, std::optional<uint64_t> popup, uint32_t number) {
  auto guard = state_.lock();
  auto known = tables_.find(frames_key(tab, popup));
  if (known == tables_.end()) return std::nullopt;
  for (const auto& entry : known->second.frames) {
    if (entry.number == number) return entry;
  }
  return std::nullopt;
}

std::vector<uint32_t> Frames::frame_numbers(const std::string& tab, std::optional<uint64_t> popup) {
  auto guard = state_.lock();
  std::vector<uint32_t> numbers;
  auto known = tables_.find(frames_key(tab, popup));
  if (known == tables_.end()) return numbers;
  for (const auto& entry : known->second.frames) numbers.push_back(entry.number);
  return numbers;
}

// The frame is numbered before it has answered, so a failed wait returns an error but leaves its
// entry in the table.
std::expected<uint32_t, std::string> Frames::probe_frame(const std::string& tab, std::optional<uint64_t> popup,
                                                         std::optional<uint32_t> parent, const std::string& ref) {
  auto probed = host_.call_frame_helper(
      agent_op_request(tab, popup, parent, "probe", Json{{"ref", ref}}, std::chrono::seconds(10)));
  if (!probed) return std::unexpected(probed.error());
  if (!probed->is_object() || !(*probed)["probe"].is_string()) {
    return std::unexpected(std::string("the frame could not be probed"));
  }
  auto probe = (*probed)["probe"].get<std::string>();
  auto src = (*probed)["src"].is_string() ? (*probed)["src"].get<std::string>() : std::string();
  uint32_t number = 0;
  {
    auto guard = state_.lock();
    auto& table = tables_[frames_key(tab, popup)];
    // Only a probe from the page's own document may set the table's document; a parent frame's
    // `doc` would name the wrong one. It is set before the entry is added, so the entry joins the
    // current document's list.
    if (!parent && (*probed)["doc"].is_string()) set_frames_document(table, (*probed)["doc"].get<std::string>());
    number = upsert_tab_frame(table, parent, ref, probe, src);
  }
  if (!wait_frame_answer(tab, probe, std::chrono::steady_clock::now() + kFrameAnswerWait)) {
    // Puts back the prefix that stored refs lack: parent 3 and ref "e12" are shown as "f3e12".
    auto shown = parent ? "f" + std::to_string(*parent) + ref : ref;
    return std::unexpected("the frame in iframe " + shown + " (" + src +
                           ") did not answer — it may still be loading, or block scripts");
  }
  return number;
}

bool Frames::wait_frame_answer(const std::string& tab, const std::string& probe,
                               std::chrono::steady_clock::time_point deadline) {
  // No answer can come in these cases, yet the call still lasts until the deadline.
  if (!reachable_ || probe.empty()) {
    std::this_thread::sleep_until(deadline);
    return false;
  }
  for (;;) {
    // Each round has its own promise, shared with the callback, so an answer that comes after this
    // round stopped waiting still has somewhere to go.
    auto asked = std::make_shared<std::promise<bool>>();
    auto answer = asked->get_future();
    host_.ask_frame_answered(tab, probe, [asked](bool named) { asked->set_value(named); });
    auto now = std::chrono::steady_clock::now();
    // An answer gets until the deadline, but at least 30 ms: asked 5 ms before the deadline, it
    // may arrive up to 25 ms after it. `get` is reached only when the future is ready, so it
    // cannot block.
    if (answer.wait_until(std::max(deadline, now + kFrameAnswerPoll)) == std::future_status::ready && answer.get()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kFrameAnswerPoll);
  }
}

void Frames::drop_tab(const std::string& tab) {
  state_.assert_held();  // the engine's lock
  // The ".popup" in the prefix matters: dropping "t1" takes "t1.popup2" but leaves "t10" and its
  // pop-ups.
  std::erase_if(tables_,
                [&](const auto& entry) { return entry.first == tab || entry.first.starts_with(tab + ".popup"); });
}

}  // namespace q7::browser
