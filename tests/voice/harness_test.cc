// The voice_ commands through the real q7-harness: the catalogue follows the processors this process may use,
// deletion refuses unknown ids, the microphone list and a download of an unknown model answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/app_dirs.h"
#include "fake_transcriber.h"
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
  auto run =
      test::run_harness({call(1, "voice_delete", {{"model", "x"}}), call(2, "voice_delete", {{"model", "base-q5_1"}}),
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

// A microphone that speaks at the pace of a real one: ALSA's `file` PCM over the `null` PCM reads its input file
// as fast as it is asked, so a plain file would hand over fifteen minutes of audio in a few seconds. Here the
// file is a FIFO fed 20 ms at a time: the speech, then silence until the test ends or the reader goes.
class RealTimeMicrophone {
 public:
  RealTimeMicrophone(std::filesystem::path fifo, std::string speech)
      : fifo_(std::move(fifo)), speech_(std::move(speech)) {
    if (::mkfifo(fifo_.c_str(), 0600) == 0) feeder_ = std::thread([this] { feed(); });
  }
  ~RealTimeMicrophone() {
    done_ = true;
    if (feeder_.joinable()) feeder_.join();
  }
  RealTimeMicrophone(const RealTimeMicrophone&) = delete;
  RealTimeMicrophone& operator=(const RealTimeMicrophone&) = delete;

  bool ready() const { return feeder_.joinable(); }

 private:
  static constexpr size_t kChunk = 48000 * 4 / 50;  // 20 ms of 32-bit floats at 48 kHz

  void feed() {
    using namespace std::chrono_literals;
    int fd = -1;
    // A writer's open fails until the device has the FIFO open for reading.
    while (!done_ && (fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    const std::string silence(kChunk, '\0');
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; !done_; at += kChunk) {
      std::string_view chunk = at < speech_.size() ? std::string_view(speech_).substr(at, kChunk) : silence;
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;  // the reader closed it
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  }

  std::filesystem::path fifo_;
  std::string speech_;
  std::atomic<bool> done_{false};
  std::thread feeder_;
};

// A whole cloud dictation through the real router and ALSA: espeak-ng speech at 48 kHz comes from a `file` PCM
// that is the default microphone (fed in real time), the loopback service receives the 16 kHz WAV, and voice_stop
// answers its text.
TEST(VoiceHarness, CloudDictationFromTheDefaultMicrophone) {
  test::TempDir dir;
  auto sh = [](const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; };
  ASSERT_TRUE(sh("espeak-ng -w " + (dir / "speech.wav").string() + " 'The quick brown fox jumps over the lazy dog'"));
  ASSERT_TRUE(sh("sox " + (dir / "speech.wav").string() + " -r 48000 -c 1 -e floating-point -b 32 -t raw " +
                 (dir / "speech.raw").string()));
  std::ifstream raw(dir / "speech.raw", std::ios::binary);
  RealTimeMicrophone microphone(dir / "microphone", std::string(std::istreambuf_iterator<char>(raw), {}));
  ASSERT_TRUE(microphone.ready());
  test::write_text(std::filesystem::path(std::getenv("HOME")) / ".asoundrc",
                   "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
                       (dir / "microphone").string() + "\"\n  format \"raw\"\n}\n");
  size_t wav_bytes = 0;
  voice::FakeTranscriber service([&](const voice::ServiceRequest& request) {
    if (request.parts.size() == 3) wav_bytes = request.parts[2].content.size();
    return voice::ServiceAnswer{200, R"({"text":"The quick brown fox jumps over the lazy dog."})"};
  });
  json config = {{"engine", "cloud"}, {"cloudProvider", "custom"}, {"cloudBaseUrl", service.base() + "/v1"}};
  auto run = test::run_harness({call(1, "voice_start", {{"config", config}, {"onEvent", {{"$chan", 7}}}}),
                                R"({"id":2,"ctl":"wait","ms":1500})", call(3, "voice_stop", {{"id", 1}}),
                                call(4, "voice_stop", {{"id", 1}}), call(5, "voice_cancel", {{"id", 1}})});
  auto started = test::answer_of(run, 1);
  ASSERT_TRUE(started && started->contains("ok")) << run.err << run.out;
  EXPECT_EQ((*started)["ok"]["id"], 1);
  auto stopped = test::answer_of(run, 3);
  ASSERT_TRUE(stopped && stopped->contains("ok")) << run.err << run.out;
  const json& result = (*stopped)["ok"];
  EXPECT_EQ(result["text"], "The quick brown fox jumps over the lazy dog.");
  EXPECT_EQ(result["engine"], "cloud:custom");
  EXPECT_TRUE(result["language"].is_null());
  EXPECT_GT(result["audioMs"].get<int>(), 1000);
  // The speech's silent ends are trimmed away, so the file is at most the recording.
  EXPECT_GT(wav_bytes, 44u + 16000u);
  EXPECT_LE(wav_bytes, 44u + 32u * result["audioMs"].get<size_t>());
  EXPECT_EQ((*test::answer_of(run, 4))["err"], "this dictation already ended");
  EXPECT_TRUE((*test::answer_of(run, 5))["ok"].is_null());
  size_t levels = 0;
  for (const auto& line : run.lines) {
    if (line.contains("chan") && line["chan"] == 7 && line["data"]["type"] == "level") ++levels;
  }
  EXPECT_GE(levels, 5u);  // one every 60 ms while recording
}

}  // namespace
}  // namespace q7
