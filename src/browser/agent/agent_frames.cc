#include "browser/agent/agent_frames.h"

#include <algorithm>
#include <future>
#include <type_traits>
#include <vector>

#include "browser/agent/agent_ops.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;

// How long the frames listed by one answer have, together, to name themselves.
constexpr auto kFramesNameThemselves = 800ms;

// Asks the frames of another site that `answer` (of frame `from`) lists, and the frames nested in them, level by
// level up to kMostFramesSearched frames. A level's frames are asked at once, each on a thread of its own, and share
// one deadline to name themselves. `ask` answers for a frame that named itself (nothing when it gave no answer);
// `take` gets every asked frame's answer in order, on this thread, and returns the reply whose nested frames are
// asked next (none to leave them out); the walk stops before a level once `done` says so.
template <typename Ask, typename Take, typename Done>
void walk_frames(BrowserEngine& engine, const std::string& tab, std::optional<uint64_t> popup,
                 std::optional<uint32_t> from, const Json& answer, Ask ask, Take take, Done done) {
  using Answer = std::invoke_result_t<Ask&, const ReportedFrame&>;
  auto level = engine.frames().record_reported_frames(tab, popup, answer, from);
  size_t asked = 0;
  while (!level.empty() && !done() && asked < kMostFramesSearched) {
    if (level.size() > kMostFramesSearched - asked) level.resize(kMostFramesSearched - asked);
    asked += level.size();
    auto deadline = std::chrono::steady_clock::now() + kFramesNameThemselves;
    std::vector<std::future<Answer>> asking;
    for (const auto& frame : level) {
      asking.push_back(std::async(std::launch::async, [&engine, &tab, &ask, frame, deadline]() -> Answer {
        if (!engine.frames().wait_frame_answer(tab, frame.probe, deadline)) return std::nullopt;
        return ask(frame);
      }));
    }
    std::vector<ReportedFrame> next;
    for (size_t i = 0; i < asking.size(); ++i) {
      auto reply = asking[i].get();
      const Json* nested_in = take(level[i], reply);
      if (!nested_in) continue;
      // Frames nested in this one are asked after every frame of this level, within the ten-deep limit.
      for (auto& nested : engine.frames().record_reported_frames(tab, popup, *nested_in, level[i].number)) {
        if (engine.frames().frame_path(tab, popup, nested.number)) next.push_back(std::move(nested));
      }
    }
    level = std::move(next);
  }
}

}  // namespace

size_t find_match_limit(const Json& args) {
  const auto& limit = args.is_object() ? args.value("limit", Json()) : Json();
  if (!limit.is_number_unsigned()) return 20;
  return std::clamp<size_t>(limit.get<uint64_t>(), 1, 200);
}

Json find_in_frames(BrowserEngine& engine, const std::string& tab, std::optional<uint64_t> popup,
                    std::optional<uint32_t> from, const Json& answer, const Json& args, size_t wanted) {
  Json found = Json::array();
  walk_frames(
      engine, tab, popup, from, answer,
      [&](const ReportedFrame& frame) -> std::optional<Json> {
        auto reply = engine.calls().page_call_in_frame(agent_op_request(tab, popup, frame.number, "find", args, 5s));
        if (!reply || !reply->is_object()) return std::nullopt;
        return std::move(*reply);
      },
      [&](const ReportedFrame&, std::optional<Json>& reply) -> const Json* {
        if (!reply) return nullptr;
        if ((*reply)["matches"].is_array()) {
          for (auto& match : (*reply)["matches"]) found.push_back(std::move(match));
        }
        return &*reply;
      },
      [&] { return found.size() >= wanted; });
  return found;
}

namespace {

// Where frame `number` shows in the page's viewport: the place of each iframe on the way up, the frame's own first.
std::expected<std::vector<FramePlace>, std::string> frame_places(BrowserEngine& engine, const std::string& tab,
                                                                 uint32_t number) {
  auto path = engine.frames().frame_path(tab, std::nullopt, number);
  if (!path) return std::unexpected(path.error());
  std::vector<FramePlace> places;
  for (const auto& step : *path) {
    auto placed = engine.calls().page_call_in_frame(
        agent_op_request(tab, std::nullopt, step.parent, "frameOrigin", Json{{"ref", step.ref}}, 5s));
    if (!placed) return std::unexpected(placed.error());
    const Json& clip = (*placed)["clip"];
    bool numbers = (*placed)["x"].is_number() && (*placed)["y"].is_number() && clip.is_array() && clip.size() == 4 &&
                   std::ranges::all_of(clip, [](const Json& n) { return n.is_number(); });
    if (!numbers) return std::unexpected(std::string("the frame's place on the page could not be read"));
    places.push_back({.x = (*placed)["x"].get<double>(),
                      .y = (*placed)["y"].get<double>(),
                      .left = clip[0].get<double>(),
                      .top = clip[1].get<double>(),
                      .width = clip[2].get<double>(),
                      .height = clip[3].get<double>()});
  }
  return places;
}

}  // namespace

FrameMarks annotate_frames(BrowserEngine& engine, const std::string& tab, const Json& answer) {
  FrameMarks out;
  using Drawn = std::pair<Json, std::vector<FramePlace>>;
  walk_frames(
      engine, tab, std::nullopt, std::nullopt, answer,
      [&](const ReportedFrame& frame) -> std::optional<Drawn> {
        auto prefix = "f" + std::to_string(frame.number);
        auto reply = engine.calls().page_call_in_frame(agent_op_request(tab, std::nullopt, frame.number, "annotate",
                                                                        Json{{"show", true}, {"prefix", prefix}}, 5s));
        if (!reply || !reply->is_object()) return std::nullopt;
        auto places = frame_places(engine, tab, frame.number);
        return Drawn{std::move(*reply), places ? std::move(*places) : std::vector<FramePlace>{}};
      },
      [&](const ReportedFrame& frame, std::optional<Drawn>& drawn) -> const Json* {
        out.asked.push_back(frame.number);
        // A frame whose place could not be read adds no marks (its own still go after the picture).
        if (!drawn || drawn->second.empty()) return nullptr;
        for (auto& mark : carry_marks_up(drawn->first["marks"], drawn->second)) out.marks.push_back(std::move(mark));
        return &drawn->first;
      },
      [] { return false; });
  return out;
}

void clear_frame_marks(BrowserEngine& engine, const std::string& tab, const std::vector<uint32_t>& asked) {
  std::vector<std::future<void>> clearing;
  for (auto number : asked) {
    clearing.push_back(std::async(std::launch::async, [&engine, &tab, number] {
      (void)engine.calls().page_call_in_frame(
          agent_op_request(tab, std::nullopt, number, "annotate", Json{{"show", false}}, 5s));
    }));
  }
  for (auto& done : clearing) done.get();
}

std::optional<Json> wait_in_frames(BrowserEngine& engine, const std::string& tab, std::optional<uint64_t> popup,
                                   const Json& args) {
  std::vector<std::pair<uint32_t, std::future<std::expected<Json, std::string>>>> asking;
  for (auto number : engine.frames().frame_numbers(tab, popup)) {
    asking.emplace_back(
        number, std::async(std::launch::async, [&engine, &tab, popup, &args, number] {
          return engine.calls().page_call_in_frame(agent_op_request(tab, popup, number, "wait", args, 3s));
        }));
  }
  std::optional<Json> met;
  for (auto& [number, reply] : asking) {
    auto answer = reply.get();
    if (met || !answer || !answer->is_object() || (*answer)["ok"] != true) continue;
    (*answer)["frame"] = "f" + std::to_string(number);
    met = std::move(*answer);
  }
  return met;
}

}  // namespace q7::browser
