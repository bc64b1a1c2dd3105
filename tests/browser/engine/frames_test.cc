// Frames of another site: refs written for a frame, and page calls into frames and worlds of their own on a
// host that reaches them (the recording fake with its `frames` flag on) and on one that does not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "browser/agent/agent_frames.h"
#include "browser/browser.h"
#include "browser/engine/frame_table.h"
#include "shell/fake_tab_host.h"
#include "support/main_loop.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each text is rewritten for frame 3. A ref counts only where it stands alone as the whole text,
// in brackets or after focused=, so "e5" becomes "f3e5" while "e5 is gone" stays. Addresses keep
// their e5 and q=e1, a ref that already names a frame (f2e5) is not prefixed twice, and a bracket
// cut off before its end is still rewritten.
TEST(FrameRefs, TextsAndAnswersAreWrittenForTheFrame) {
  struct Case {
    const char* text;
    const char* written;
  };
  for (const auto& [text, written] : std::initializer_list<Case>{
           {"e5", "f3e5"},
           {"- button \"Go\" [ref=e5]", "- button \"Go\" [ref=f3e5]"},
           {"- textbox [ref=e5", "- textbox [ref=f3e5"},
           {"e5 is gone", "e5 is gone"},
           {"type=e5x", "type=e5x"},
           {"f2e5", "f2e5"},
           {"- page url=http://a/e5 focused=e4\n- link [ref=e7] -> http://x/?q=e1&b",
            "- page url=http://a/e5 focused=f3e4\n- link [ref=f3e7] -> http://x/?q=e1&b"},
           {"button “Go” [e7]", "button “Go” [f3e7]"},
           {"near e12 and e", "near e12 and e"},
       }) {
    EXPECT_EQ(prefix_frame_refs_in_text(text, 3), written) << text;
  }
  // In a JSON answer the key decides, not the value: ref, name and href all hold "e5", but only
  // ref changes. The snapshot is rewritten as text and refs item by item.
  Json answer = {{"ref", "e5"},          {"name", "e5"}, {"href", "e5"}, {"snapshot", "- button [ref=e2]"},
                 {"refs", {"e1", "e2"}}, {"count", 2}};
  EXPECT_EQ(frame_answer_refs(answer, 3), (Json{{"ref", "f3e5"},
                                                {"name", "e5"},
                                                {"href", "e5"},
                                                {"snapshot", "- button [ref=f3e2]"},
                                                {"refs", {"f3e1", "f3e2"}},
                                                {"count", 2}}));
}

TEST(FramePaths, RunUpToThePagesOwnDocumentAndStopAtTenSteps) {
  // A chain of 11 frames: f1 in the page's own document, each next one inside the one before.
  TabFrames table;
  // Starts empty, so f1 lies in the page's own document; each round then passes the id it got back
  // as the parent of the next frame.
  std::optional<uint32_t> parent;
  for (int i = 1; i <= 11; ++i) parent = upsert_tab_frame(table, parent, fmt::format("e{}", i), "p", "");
  // No frame means the page's own document, which is a valid answer with no steps, not an error.
  EXPECT_EQ(resolve_frame_path(&table, std::nullopt)->size(), 0u);
  auto three = resolve_frame_path(&table, 3);
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  // The path runs from the inside out: the frame asked for comes first (e3, whose parent is f2)
  // and the one in the page's own document last (e1, with no parent).
  EXPECT_EQ((*three)[0].ref, "e3");
  EXPECT_EQ((*three)[0].parent, 2u);
  EXPECT_EQ((*three)[2].ref, "e1");
  EXPECT_EQ((*three)[2].parent, std::nullopt);
  // Ten steps are still allowed and the eleventh is refused. An id that was never listed, or a tab
  // with no table at all, gives the same "gone" answer as a dropped frame.
  EXPECT_EQ(resolve_frame_path(&table, 10)->size(), 10u);
  EXPECT_EQ(resolve_frame_path(&table, 11).error(), "the frames are nested too deep");
  EXPECT_EQ(resolve_frame_path(&table, 12).error(), "frame f12 is gone — take a new snapshot");
  EXPECT_EQ(resolve_frame_path(nullptr, 1).error(), "frame f1 is gone — take a new snapshot");
  // A parent dropped from the list takes its children's paths with it.
  table.frames.pop_front();
  // The walk goes from f3 to f2 and then misses f1, so the error names the missing ancestor and
  // not the frame asked for.
  EXPECT_EQ(resolve_frame_path(&table, 3).error(), "frame f1 is gone — take a new snapshot");
  // Parent links that loop never reach the page's own document.
  TabFrames looped;
  // The two entries name each other as parent, so only the step limit ends the walk; the answer is
  // the one a chain that is too long gets.
  looped.frames.push_back({"e1", "p", "", 2, 1});
  looped.frames.push_back({"e2", "p", "", 1, 2});
  EXPECT_EQ(resolve_frame_path(&looped, 1).error(), "the frames are nested too deep");
}

// Whole numbers are held between 1 and 200, so 0 gives 1 and 500 gives 200. A negative number is
// not raised to 1 but falls back to 20, as do 5.0, a string, a missing limit and arguments that
// are not an object.
TEST(FindLimit, WholeNumbersCountAndAnythingElseIsTwenty) {
  struct Case {
    const char* args;
    size_t limit;
  };
  for (const auto& [args, limit] : std::initializer_list<Case>{{"{}", 20},
                                                               {R"({"limit":0})", 1},
                                                               {R"({"limit":5})", 5},
                                                               {R"({"limit":500})", 200},
                                                               {R"({"limit":-3})", 20},
                                                               {R"({"limit":5.0})", 20},
                                                               {R"({"limit":"5"})", 20},
                                                               {"[]", 20}}) {
    EXPECT_EQ(find_match_limit(Json::parse(args)), limit) << args;
  }
}

TEST(FrameHelperSecret, IsTheTabsOwnAndGivesNothingOfTheNonce) {
  auto secret = frame_helper_secret("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same nonce must give the same secret each time, while a change in its last digit alone
  // must give another.
  EXPECT_EQ(secret, frame_helper_secret("0123456789abcdef0123456789abcdef"));
  EXPECT_NE(secret, frame_helper_secret("0123456789abcdef0123456789abcdee"));
  // The nonce is this run of 16 digits written twice, so the search finds a copy of either half.
  EXPECT_EQ(secret.find("0123456789abcdef"), std::string::npos);
}

class FramesTest : public ::testing::Test {
 protected:
  FramesTest()
      : host_([this](std::function<void()> task) { loop_.post(std::move(task)); },
              [](std::string_view w) { return w == "main"; }) {}
  // Kept apart from the constructor because each test picks the frames flag. The flag is set
  // before the area is built, so the engine cannot see the host without it.
  void start(bool frames) {
    EngineOptions engine{.post_main = [this](std::function<void()> task) { loop_.post(std::move(task)); },
                         .events = std::make_shared<NullEvents>(),
                         .settings = [] { return Json::object(); },
                         .pick_window = [](const std::optional<std::string>& w) { return w.value_or("main"); },
                         .cache_dir = base_ / "cache"};
    host_.TEST_set_capabilities({.frames = frames});
    area_ = make_browser_area(
        host_, {{[this]() -> std::expected<fs::path, std::string> { return base_.path(); }, {"q7app://app"}}, engine});
    loop_.sync([this] { host_.set_sink(area_.engine.get()); });
    auto opened = area_.engine->create_tab(TabOpenRequest{.url = "http://127.0.0.1:9/a.html"});
    ASSERT_TRUE(opened) << opened.error();
    tab_ = opened->id;
    // The page reported one frame of another site, under its iframe's ref e9.
    Json reported = Json::array({{{"ref", "e9"}, {"probe", "p1"}, {"src", "http://127.0.0.1:8/in.html"}}});
    // A report without a parent frame belongs to the page's own document. Its one frame becomes
    // f1, the number the tests below use.
    ASSERT_EQ(area_.engine->frames()
                  .record_reported_frames(tab_, std::nullopt, Json{{"doc", "d"}, {"frames", reported}})
                  .size(),
              1u);
  }
  // The host was given a bare pointer to the engine, so it is taken back on the main loop before
  // the area that owns the engine goes.
  ~FramesTest() override {
    loop_.sync([this] { host_.set_sink(nullptr); });
    area_ = {};
  }
  PageCallRequest in_frame(uint32_t frame, PageCallKind kind) {
    return {.tab = tab_, .frame = FrameSelector{frame}, .timeout = 5s, .kind = std::move(kind)};
  }
  // The empty task passes through the main loop first, so that host calls queued before it are in
  // the record when it is read.
  std::vector<std::string> host_calls(std::string_view start) {
    loop_.sync([] {});
    std::vector<std::string> out;
    for (auto& line : host_.calls()) {
      if (line.starts_with(start)) out.push_back(line);
    }
    return out;
  }

  struct NullEvents final : EventSink {
    void emit(std::string_view, const OrderedJson&) override {}
    void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  };

  // Members are destroyed in reverse order, so the loop outlives the host, whose callback posts to
  // it, and the directory outlives the area that keeps its cache there.
  test::TempDir base_;
  test::MainLoop loop_;
  FakeTabHost host_;
  BrowserArea area_;
  std::string tab_;
};

TEST_F(FramesTest, AHostThatReachesFramesTakesCallsAndExpressionsThere) {
  start(true);
  auto& engine = *area_.engine;
  // An agent op goes to the frame named by its probe; the refs of its answer are the frame's.
  auto clicked = engine.calls().page_call_in_frame(
      in_frame(1, {.kind = PageCallKind::Kind::kAgentOp, .op = "click", .args = {{"ref", "e2"}}}));
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_EQ((*clicked)["probe"], "p1");
  // The fake hands back the call it got, so the ref in it is rewritten like any other part of an
  // answer: e2 returns as f1e2.
  EXPECT_EQ((*clicked)["call"], Json::parse(R"({"op":"agent","args":{"op":"click","args":{"ref":"f1e2"}}})"));
  EXPECT_EQ(host_calls("frame ").size(), 1u);
  EXPECT_EQ(
      engine.calls().page_call_in_frame(in_frame(4, {.kind = PageCallKind::Kind::kAgentOp, .op = "click"})).error(),
      "frame f4 is gone — take a new snapshot");

  // Expressions: in the frame's page world through its password guard outside clean sessions, or in a world of
  // their own in the main frame; never through the helper's call line.
  auto port = engine.calls().page_call_in_frame(
      in_frame(1, {.kind = PageCallKind::Kind::kEval, .expression = "location.port", .guard = false}));
  ASSERT_TRUE(port) << port.error();
  // The fake answers with the expression itself as JSON text, hence the inner quotes. With guard
  // off it arrives unwrapped, whereas the guarded call below shows the wrapper's name in its
  // result.
  EXPECT_EQ(*port, (Json{{"result", "\"location.port\""}}));
  auto guarded = engine.calls().eval_in_world(tab_, 1, "location.port", true, true, 5s);
  ASSERT_TRUE(guarded) << guarded.error();
  EXPECT_NE((*guarded)["result"].get<std::string>().find("window.__q7pw"), std::string::npos);
  auto own = engine.calls().eval_in_world(tab_, std::nullopt, "1 + 1", false, false, 5s);
  ASSERT_TRUE(own) << own.error();
  auto evals = host_calls("eval ");
  // One line for each expression, in call order: unguarded, guarded, then the one in the main
  // frame.
  ASSERT_EQ(evals.size(), 3u);
  EXPECT_TRUE(evals[0].starts_with("eval " + tab_ + " p1 page location.port")) << evals[0];
  EXPECT_EQ(evals[2], "eval " + tab_ + " main own 1 + 1");
  EXPECT_TRUE(host_calls("script ").empty() || std::ranges::none_of(host_calls("script "), [](const std::string& l) {
                return l.find("1 + 1") != std::string::npos;
              }));
}

// Frame f1 is known here as well, so the refusals come from what the host can do and not from a
// missing frame.
TEST_F(FramesTest, AHostThatCannotReachFramesRefusesThem) {
  start(false);
  auto& engine = *area_.engine;
  EXPECT_EQ(
      engine.calls().page_call_in_frame(in_frame(1, {.kind = PageCallKind::Kind::kAgentOp, .op = "click"})).error(),
      "frames other than the page's own are not available in this version of q7");
  EXPECT_EQ(
      engine.calls().page_call_in_frame(in_frame(1, {.kind = PageCallKind::Kind::kEval, .expression = "1"})).error(),
      "frames other than the page's own are not available in this version of q7");
  // A world of its own is refused even in the main frame, where no other frame is involved.
  EXPECT_EQ(engine.calls().eval_in_world(tab_, std::nullopt, "1", false, false, 5s).error(),
            "isolated worlds are not available in this version of q7");
  // The refusal comes before the host is asked, so it records neither kind of call.
  EXPECT_TRUE(host_calls("frame ").empty());
  EXPECT_TRUE(host_calls("eval ").empty());
}

}  // namespace
}  // namespace q7::browser
