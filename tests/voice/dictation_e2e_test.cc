// A whole dictation in the real q7-desktop under xvfb-run, with nothing faked between the speaker and the
// service: a PulseAudio daemon of the test's own has a null sink whose monitor is ALSA's default device in the
// desktop's HOME; espeak-ng speaks one of four sentences into the sink at 48 kHz while the page dictates with the
// "custom" service on 127.0.0.1. The test's service checks the form, decodes the WAV with pocketsphinx against a
// grammar of the four sentences and answers what it heard, so the text that comes back proves the recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>

#include "desktop_process.h"
#include "fake_transcriber.h"
#include "pulse_daemon.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSentences[] = {"please open the project folder", "send the message to the team",
                                      "save the changes and close the window", "start the build again"};
constexpr const char* kAcousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
constexpr const char* kDictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

bool have(const std::string& program) {
  auto found = run_process(ProcessSpec{.argv = {"sh", "-c", "command -v " + program}});
  return found && found->success();
}

// What this test needs from the machine (scripts/deps/voice.txt installs all of it); empty when all is there.
std::string missing_tools() {
  std::string missing;
  for (const char* program : {"pulseaudio", "pactl", "paplay", "espeak-ng", "sox", "pocketsphinx_continuous"}) {
    if (!have(program)) missing += std::string(" ") + program;
  }
  if (!fs::exists(kAcousticModel) || !fs::exists(kDictionary)) missing += " pocketsphinx-en-us";
  if (!test::have_xvfb()) missing += " xvfb-run";
  return missing;
}

uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8);
}
uint32_t le32(const std::string& bytes, size_t at) {
  return le16(bytes, at) | static_cast<uint32_t>(le16(bytes, at + 2)) << 16;
}

// The service's answer: the form checked part by part, then the sentence pocketsphinx hears in the WAV.
voice::ServiceAnswer recognise(const voice::ServiceRequest& request, const fs::path& dir, std::string& problem) {
  static const std::regex kType("multipart/form-data; boundary=q7voice[0-9a-f]{16}");
  auto fail = [&](std::string why) {
    problem = std::move(why);
    return voice::ServiceAnswer{400, R"({"error":{"message":"bad form"}})"};
  };
  auto type = request.headers.find("content-type");
  if (type == request.headers.end() || !std::regex_match(type->second, kType)) return fail("content type");
  if (request.parts.size() < 3 || request.parts[0].name != "model" || request.parts[1].name != "response_format" ||
      request.parts[1].content != "json" || request.parts.back().filename != "dictation.wav") {
    return fail("form parts");
  }
  const std::string& wav = request.parts.back().content;
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || le16(wav, 20) != 1 || le16(wav, 22) != 1 ||
      le32(wav, 24) != 16000 || le16(wav, 34) != 16) {
    return fail("not 16 kHz mono 16-bit PCM");
  }
  test::write_text(dir / "heard.wav", wav);
  // Beams wider than pocketsphinx's own: with those, one recording in a few dozen of a whole sentence lost its path
  // through the grammar and came back as no text, depending on where the 16 kHz samples fell. Silence, noise and
  // half a sentence still decode to nothing.
  auto decoded =
      run_process(ProcessSpec{.argv = {"pocketsphinx_continuous", "-infile", (dir / "heard.wav").string(), "-jsgf",
                                       (dir / "q7.jsgf").string(), "-hmm", kAcousticModel, "-dict", kDictionary,
                                       "-beam", "1e-80", "-wbeam", "1e-60", "-pbeam", "1e-80", "-logfn", "/dev/null"},
                              .timeout = std::chrono::seconds(60)});
  if (!decoded || !decoded->success()) return fail("pocketsphinx failed");
  std::string text = decoded->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return {200, json{{"text", text}}.dump()};
}

TEST(DictationE2E, SpokenSentenceComesBackThroughTheCloudRoad) {
  if (auto missing = missing_tools(); !missing.empty()) GTEST_SKIP() << "not installed:" << missing;
  test::TempDir dir;
  std::string grammar = "#JSGF V1.0;\ngrammar q7;\npublic <sentence> = ";
  for (const char* sentence : kSentences) grammar += std::string(sentence == kSentences[0] ? "" : " | ") + sentence;
  test::write_text(dir / "q7.jsgf", grammar + " ;\n");
  const std::string spoken = kSentences[std::random_device()() % std::size(kSentences)];
  auto made = voice::speak_into_files(dir.path(), spoken);
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().text());

  voice::PulseDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.running()) << "the test's PulseAudio daemon did not start";
  auto env = test::private_desktop_env();
  voice::hear_the_sink(env);

  std::string problem;
  voice::FakeTranscriber service(
      [&](const voice::ServiceRequest& request) { return recognise(request, dir.path(), problem); });

  test::DesktopProcess app({}, env);
  ASSERT_TRUE(app.wait_event("q7:page-loaded", json("q7app://app/index.html"))) << app.stderr_text();
  json config = {{"engine", "cloud"}, {"cloudProvider", "custom"}, {"cloudBaseUrl", service.base() + "/v1"}};
  auto started = app.eval(R"(
    const run = { levels: [] };
    window.__dictation = run;
    const channel = new window.__q7.Channel((event) => {
      if (event.type === "level") run.levels.push([performance.now(), event.seconds]);
    });
    const answer = await window.__q7.invoke("voice_start", { config: )" +
                          config.dump() + R"(, onEvent: channel });
    run.started = performance.now();
    run.id = answer.id;
    return answer;)");
  ASSERT_TRUE(started && started->contains("ok")) << (started ? started->dump() : "no answer") << app.stderr_text();

  // A fresh sound server takes a moment (seconds on a busy machine) before its first block: the sentence plays
  // into the sink once audio flows, with some quiet around it.
  auto flowing = app.eval(R"(
    const run = window.__dictation;
    const deadline = performance.now() + 60000;
    while (performance.now() < deadline && !run.levels.some(([, seconds]) => seconds >= 0.3)) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return run.levels.some(([, seconds]) => seconds >= 0.3);)");
  ASSERT_TRUE(flowing && flowing->value("ok", false)) << "no audio from the sink's monitor" << app.stderr_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto heard_before = app.eval(R"(
    const levels = window.__dictation.levels;
    return levels.length ? levels[levels.length - 1][1] : 0;)");
  ASSERT_TRUE(heard_before && heard_before->contains("ok"));
  auto played = voice::play_into_sink(dir.path());
  ASSERT_TRUE(played && played->success()) << (played ? played->err : played.error().text());
  // The microphone may deliver behind the player on a busy machine: wait until it has heard the whole sentence
  // (16-bit mono at 48 kHz) and some quiet after it.
  const double sentence_seconds = static_cast<double>(fs::file_size(dir / "speech48k.wav") - 44) / (48000 * 2);
  const double heard_until = (*heard_before)["ok"].get<double>() + sentence_seconds + 0.7;
  auto caught_up = app.eval(R"(
    const levels = window.__dictation.levels;
    const deadline = performance.now() + 30000;
    const heard = () => (levels.length ? levels[levels.length - 1][1] : 0);
    while (performance.now() < deadline && heard() < )" +
                            std::to_string(heard_until) + R"() {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return heard();)");
  ASSERT_TRUE(caught_up && caught_up->contains("ok")) << app.stderr_text();

  auto stopped = app.eval(R"(
    const run = window.__dictation;
    const stopping = performance.now();
    const result = await window.__q7.invoke("voice_stop", { id: run.id });
    const during = run.levels.filter(([t]) => t >= run.started && t <= stopping);
    const heard = during.length ? during[during.length - 1][1] : 0;
    return { result, recordedMs: stopping - run.started, levels: during.length, heardMs: heard * 1000 };)");
  ASSERT_TRUE(stopped && stopped->contains("ok")) << (stopped ? stopped->dump() : "no answer") << app.stderr_text();
  const json& out = (*stopped)["ok"];
  const json& result = out["result"];
  EXPECT_EQ(problem, "");
  EXPECT_EQ(result["text"], spoken) << result.dump();
  EXPECT_EQ(result["engine"], "cloud:custom");
  EXPECT_TRUE(result["language"].is_null());
  EXPECT_FALSE(result.contains("reason"));
  // audioMs is what the microphone delivered up to the stop: the last level before it told nearly as much (at
  // most a 60 ms tick and the 200 ms device buffer behind). The page's own clock is no measure of it: the stream
  // starts before voice_start's answer reaches the page, and a sound server sends its first blocks in a burst.
  const double recorded_ms = out["recordedMs"].get<double>();
  const double audio_ms = result["audioMs"].get<double>();
  EXPECT_NEAR(audio_ms, out["heardMs"].get<double>(), 300.0) << out.dump();
  EXPECT_GT(audio_ms, 1000.0) << out.dump();
  // The ticker sends a level every 60 ms: about 16 a second while recording (counted as they reach the page,
  // which may take a few together).
  const double per_second = out["levels"].get<double>() * 1000.0 / recorded_ms;
  EXPECT_GE(per_second, 11.0) << out.dump();
  EXPECT_LE(per_second, 19.0) << out.dump();
  ASSERT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace q7
