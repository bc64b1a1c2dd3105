// The real ALSA layer. Each test process has its own HOME, so an .asoundrc there defines the devices: a `file`
// PCM that plays espeak-ng speech into the capture side, a default that does not exist, and a PulseAudio null
// sink's monitor with a daemon started (and killed) by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "pulse_daemon.h"
#include "support/test_env.h"
#include "voice/dsp.h"

namespace q7::voice {
namespace {

void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// espeak-ng speech as raw 32-bit floats at 48 kHz (and as the WAV it came from); answers the frame count.
size_t make_speech(const std::filesystem::path& dir) {
  run("espeak-ng -w " + (dir / "speech.wav").string() + " 'The quick brown fox jumps over the lazy dog'");
  run("sox " + (dir / "speech.wav").string() + " -r 48000 -c 1 -e floating-point -b 32 -t raw " +
      (dir / "speech.raw").string());
  return std::filesystem::file_size(dir / "speech.raw") / 4;
}

std::string file_pcm(const std::string& name, const std::filesystem::path& raw, const std::string& description) {
  return "pcm." + name + " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" + raw.string() +
         "\"\n  format \"raw\"\n  hint { show on description \"" + description + "\" }\n}\n";
}

void write_asoundrc(const std::string& text) {
  test::write_text(std::filesystem::path(std::getenv("HOME")) / ".asoundrc", text);
}

double rms(std::span<const float> samples) {
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(AlsaCapture, FilePcmIsListedAndRecordedAtSixteenKilohertz) {
  test::TempDir dir;
  size_t frames = make_speech(dir.path());
  write_asoundrc(file_pcm("q7test", dir / "speech.raw", "q7 test speech\nsecond line") +
                 "pcm.!default { type hw card 99 }\n");
  auto host = alsa_audio_host();
  auto list = host->list_microphones();
  ASSERT_TRUE(list) << list.error();
  auto it = std::ranges::find(*list, "alsa:q7test", &Microphone::id);
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->name, "q7 test speech");
  EXPECT_FALSE(it->is_default);

  auto recorder = start_recorder(host, "alsa:q7test");
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_EQ((*recorder)->device_name(), "q7 test speech");
  EXPECT_EQ((*recorder)->device_rate(), 48000u);
  auto shared = (*recorder)->shared();
  while (shared->frame_count.load() < frames) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto audio = finish_recorder(std::move(*recorder));
  uint64_t recorded = shared->frame_count.load();
  EXPECT_EQ(audio.size(), recorded / 3);
  // The speech is there: the first two seconds are loud, and the peak says the samples were read as floats.
  EXPECT_GT(rms(std::span<const float>(audio).subspan(0, 32000)), 0.02);
  EXPECT_LE(shared->peak.load(), 1.5f);

  // Nothing usable at all: neither the asked device nor a default.
  EXPECT_EQ(start_recorder(host, "alsa:nothing-here").error(), "no microphone found");
  EXPECT_EQ(start_recorder(host, std::nullopt).error(), "no microphone found");
}

TEST(AlsaCapture, MissingDeviceRecordsFromTheDefault) {
  test::TempDir dir;
  make_speech(dir.path());
  write_asoundrc(file_pcm("!default", dir / "speech.raw", "Default speech"));
  auto host = alsa_audio_host();
  auto list = host->list_microphones();
  ASSERT_TRUE(list) << list.error();
  auto it = std::ranges::find(*list, "alsa:default", &Microphone::id);
  ASSERT_NE(it, list->end());
  EXPECT_TRUE(it->is_default);
  EXPECT_EQ(it->name, "Default speech");
  EXPECT_EQ(std::ranges::count(*list, true, &Microphone::is_default), 1);
  for (const auto& id : {std::string("alsa:gone"), std::string("not-alsa"), std::string("alsa:")}) {
    auto recorder = start_recorder(host, id);
    ASSERT_TRUE(recorder) << id << ": " << recorder.error();
    while ((*recorder)->shared()->frame_count.load() < 48000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto audio = finish_recorder(std::move(*recorder));
    EXPECT_GT(rms(audio), 0.01) << id;
  }
}

TEST(AlsaCapture, SoundServerMonitorDeliversInRealTimeUntilTheServerStops) {
  test::TempDir dir;
  make_speech(dir.path());
  PulseDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.running());
  write_asoundrc("pcm.q7monitor { type pulse device \"q7sink.monitor\" hint { show on description \"Monitor\" } }\n");
  // The speech played into the sink a bounded number of times; the player goes with the test whatever happens.
  struct Player {
    pid_t pid = -1;
    void stop() {
      if (pid <= 0) return;
      ::kill(-pid, SIGKILL);  // the shell and the paplay it runs
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Player() { stop(); }
  } player;
  player.pid = fork();
  if (player.pid == 0) {
    setpgid(0, 0);
    execlp("sh", "sh", "-c",
           ("for i in 1 2 3 4 5 6 7 8; do paplay --device=q7sink " + (dir / "speech.wav").string() + "; done").c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  auto recorder = start_recorder(alsa_audio_host(), "alsa:q7monitor");
  ASSERT_TRUE(recorder) << recorder.error();
  auto shared = (*recorder)->shared();
  // A fresh server takes a moment before the first block; from then on blocks come at the pace of the clock.
  for (int i = 0; i < 400 && shared->frame_count.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto started = std::chrono::steady_clock::now();
  uint64_t first = shared->frame_count.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  double captured = static_cast<double>(shared->frame_count.load() - first) / (*recorder)->device_rate();
  EXPECT_GT(captured, 0.5);
  EXPECT_LT(captured, seconds + 0.5);  // real time, not as fast as it can read
  EXPECT_GT(shared->peak.load(), 0.01f);

  daemon.kill();
  player.stop();
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(shared->error_lock);
      if (shared->first_error) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard lock(shared->error_lock);
    ASSERT_TRUE(shared->first_error);
    EXPECT_EQ(shared->first_error->code, "device");
    EXPECT_EQ(shared->first_error->message, "The system audio service stopped. Stop to transcribe what was recorded.");
  }
  auto audio = finish_recorder(std::move(*recorder));
  EXPECT_GT(audio.size(), 8000u);  // what came before the stop is kept
}

}  // namespace
}  // namespace q7::voice
