// The voice_ commands through the real q7-harness: the catalogue follows the processors this process may use,
// deletion refuses unknown ids, the microphone list and a download of an unknown model answer.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app_dirs.h"
#include "support/harness_client.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using nlohmann::json;

std::string call(int id, const std::string& cmd, const json& args = json::object()) {
  return json{{"id", id}, {"win", "main"}, {"cmd", cmd}, {"args", args}}.dump();
}

// The harness inherits this process's affinity mask.
bool limit_processors(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sysconf(_SC_NPROCESSORS_ONLN) < count) return false;
  for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

TEST(VoiceHarness, CatalogueRecommendsByTheAffinityMask) {
  struct Case {
    int processors;
    const char* recommended;
  };
  for (Case c : {Case{8, "large-v3-turbo-q5_0"}, Case{7, "small-q5_1"}, Case{1, "small-q5_1"}}) {
    if (!limit_processors(c.processors)) continue;  // a smaller machine cannot show this case
    auto run = test::run_harness({call(1, "voice_catalog")});
    auto answer = test::answer_of(run, 1);
    ASSERT_TRUE(answer && answer->contains("ok")) << run.err;
    const json& catalogue = (*answer)["ok"];
    EXPECT_EQ(catalogue["recommended"], c.recommended) << c.processors;
    EXPECT_EQ(catalogue["models"].size(), 5u);
    EXPECT_EQ(catalogue["dir"], (*app_data_dir() / "voice" / "models").string());
  }
  // Keys in their written order.
  auto run = test::run_harness({call(1, "voice_catalog")});
  EXPECT_NE(run.out.find(R"j({"id":"large-v3-turbo-q5_0","label":"Whisper large-v3 turbo (q5)","file":)j"),
            std::string::npos);
  EXPECT_NE(run.out.find(R"(],"dir":")"), std::string::npos);
}

TEST(VoiceHarness, DeleteDownloadAndDevicesAnswer) {
  auto run = test::run_harness({call(1, "voice_delete", {{"model", "x"}}), call(2, "voice_delete", {{"model", "base-q5_1"}}),
                                call(3, "voice_delete", json::object()), call(4, "voice_download", {{"model", "x"}}),
                                call(5, "voice_download_cancel", {{"model", "x"}}), call(6, "voice_devices")});
  EXPECT_EQ(test::answer_of(run, 1)->dump(), R"({"err":"unknown model: x","id":1})");
  EXPECT_EQ(test::answer_of(run, 2)->dump(), R"({"id":2,"ok":null})");
  EXPECT_EQ((*test::answer_of(run, 3))["err"],
            "invalid args `model` for command `voice_delete`: command voice_delete missing required key model");
  EXPECT_EQ((*test::answer_of(run, 4))["err"], "unknown model: x");
  EXPECT_TRUE(test::events_named(run, "voice:download").empty());
  EXPECT_EQ(test::answer_of(run, 5)->dump(), R"({"id":5,"ok":null})");
  auto devices = test::answer_of(run, 6);
  ASSERT_TRUE(devices && devices->contains("ok")) << run.err;
  EXPECT_TRUE((*devices)["ok"].is_array());
}

}  // namespace
}  // namespace q7
