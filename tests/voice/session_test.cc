// Dictation sessions through the voice_ commands, over a fake microphone (its prepared signal goes through the
// real capture callbacks and resampler), a loopback transcription service and the tiny generated speech models:
// start, stop, cancel, retry, the cloud road's answers and failures, the local road, and the voice part of exit.
#include <gtest/gtest.h>

#include <regex>

#include "fake_transcriber.h"
#include "support/test_env.h"
#include "voice/dsp.h"
#include "voice/fake_audio.h"
#include "voice/transcript.h"
#include "voice/voice.h"
#include "voice_fixtures.h"

namespace q7::voice {
namespace {

using namespace std::chrono_literals;

// Discards events. The call context has to carry a sink, but these tests watch a dictation through
// its channel instead.
class NoEvents : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// 48 kHz mono: quiet, then a tone, then quiet (seconds each).
std::vector<int16_t> speech_like(double quiet_before, double loud, double quiet_after, int16_t amplitude = 8000) {
  std::vector<int16_t> out;
  // Turns seconds into samples at 48 kHz: 0.5 s is 24,000. The default signal of Session, 0.5 +
  // 1.0 + 0.5 s, is therefore 96,000 samples, which the tests see again as 2000 ms.
  auto n = [](double s) { return static_cast<size_t>(s * 48000); };
  out.resize(n(quiet_before), 0);
  for (size_t i = 0; i < n(loud); ++i) {
    // A 440 Hz sine whose phase starts at zero. The amplitude must stay within the range of
    // int16_t, or the cast no longer gives the intended wave.
    out.push_back(static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 48000)));
  }
  // Grows from the current size, so the silence is added after the tone and nothing already
  // written changes.
  out.resize(out.size() + n(quiet_after), 0);
  return out;
}

// One complete dictation setup per test: a fake microphone, the voice state built on it, the
// commands over that state and a channel that records what they send. The key lookup and the
// channel lookup capture `this`, so a Session must stay where it was built. `data` is declared
// first and therefore destroyed last, after the members that use its folder.
struct Session {
  test::TempDir data;
  // Shared with the FakeHost, so a test can add, slow down or remove devices after construction
  // and the next start sees the change.
  std::shared_ptr<FakeState> audio = std::make_shared<FakeState>();
  std::shared_ptr<VoiceState> state;
  CommandTable commands;
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  // Looked up at the time of each request. It starts empty, which is enough for the "custom"
  // provider.
  std::map<std::string, std::string> keys;  // provider → API key

  explicit Session(std::vector<int16_t> signal = speech_like(0.5, 1.0, 0.5)) {
    FakeDevice& mic = audio->devices["fake:default"];
    mic.config = StreamConfig{48000, 1, SampleFormat::kI16};
    mic.signal = std::move(signal);
    audio->default_id = "fake:default";
    VoiceEnvironment env;
    env.data_dir = [dir = data.path()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
    env.audio = std::make_shared<FakeHost>(audio);
#ifdef Q7_TINY_MODEL_DIR
    // With the generated models available their catalogue replaces the default one; the local
    // tests at the end of the file are compiled under the same condition.
    env.catalog = tiny_catalog(data.path());
#endif
    env.after = [](std::chrono::seconds, std::function<void()> task) {  // the idle release acts at once
      return spawn_after(std::chrono::milliseconds(0), std::move(task));
    };
    env.api_key = [this](std::string_view provider) -> std::expected<std::optional<std::string>, std::string> {
      auto it = keys.find(std::string(provider));
      // No key is a successful answer with an empty optional; the error side is left for a lookup
      // that itself fails.
      if (it == keys.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    state = std::make_shared<VoiceState>(env);
    // Fixed at two, so the engine does not behave differently from one test machine to another.
    state->engine->processors = [] { return 2u; };
    commands = voice_commands(state);
  }

  // Runs a command's body directly on the calling thread, without the application's own dispatch.
  // A call that blocks, such as a stop waiting for its recognition, therefore blocks the test
  // unless it is made from another thread.
  CommandResult call(std::string_view name, const Json& args) {
    auto command = std::ranges::find(commands, name, &Command::name);
    EXPECT_NE(command, commands.end()) << name;
    CallContext context{"main", std::make_shared<NoEvents>(),
                        [this](const Json& value) -> std::shared_ptr<Channel> {
                          // Only the reference {"$chan": 1} leads to the recording channel, so a
                          // start must pass exactly that as onEvent.
                          return value == Json{{"$chan", 1}} ? channel : nullptr;
                        },
                        nullptr};
    return command->body(context, args);
  }
  /// Starts a dictation and waits until the microphone delivered its whole signal.
  uint64_t start(const Json& config, const std::string& device = "fake:default") {
    auto started = call("voice_start", {{"config", config}, {"onEvent", {{"$chan", 1}}}});
    EXPECT_TRUE(started) << started.error();
    // 0 stands for a failed start; the first real id is 1.
    if (!started) return 0;
    // `device` only tells whose signal length to wait for. The microphone that is opened is the
    // one named in `config`, so a test using another device has to give both.
    size_t frames = audio->devices[device].signal.size();
    auto shared = active_recorder_shared();
    // Waits at most 3000 × 10 ms, or 30 s, and then goes on regardless. Without this wait a stop
    // could cut the signal short and the expected audioMs would vary. Frames compare directly with
    // the signal's size because the fake microphone is mono.
    for (int i = 0; i < 3000 && shared && shared->frame_count.load() < frames; ++i) std::this_thread::sleep_for(10ms);
    return (*started)["id"].get<uint64_t>();
  }
  std::shared_ptr<CaptureShared> active_recorder_shared() {
    MutexLock lock(state->active_mutex);
    // The pointer is taken under the lock and returned by value, so the caller can poll the frame
    // count without holding active_mutex against the commands.
    return state->active ? state->active->recorder->shared() : nullptr;
  }
  CommandResult stop(uint64_t id) { return call("voice_stop", {{"id", id}}); }
};

Json cloud_config(const std::string& base, const std::string& provider = "custom") {
  // The "/v1" is added after `base`, so a base ending in "/bad" gives a request path starting with
  // "/bad/v1". The fake services choose their answer by that prefix.
  return {{"engine", "cloud"}, {"cloudProvider", provider}, {"cloudBaseUrl", base + "/v1"}};
}

TEST(DictationSession, CloudDictationSendsTheTrimmedRecordingAndAnswersTheText) {
  FakeTranscriber service([](const ServiceRequest&) {
    // The bracketed tag and the outer spaces must be gone from the result, which leaves "Hello
    // there".
    return ServiceAnswer{200, R"({"text":" [Music] Hello there "})"};
  });
  Session s;
  auto config = cloud_config(service.base());
  config["vocabulary"] = {"Kubernetes"};
  // Spaces and capitals are deliberate: both the request and the result must carry "de".
  config["language"] = " DE ";
  uint64_t id = s.start(config);
  EXPECT_EQ(id, 1u);
  // Levels arrive on their own schedule, so the test waits for the first one before stopping;
  // otherwise the count checked at the end could be zero.
  for (int i = 0; i < 3000 && s.channel->count("level") == 0; ++i) std::this_thread::sleep_for(10ms);
  auto result = s.stop(id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["text"], "Hello there");
  EXPECT_EQ((*result)["language"], "de");
  // This is the length of the whole recording, 96,000 samples at 48 kHz, and not of the trimmed
  // part that is sent.
  EXPECT_EQ((*result)["audioMs"], 2000);
  EXPECT_EQ((*result)["engine"], "cloud:custom");
  EXPECT_FALSE(result->contains("reason"));

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_FALSE(requests[0].headers.contains("authorization"));  // "custom" needs no key
  std::string type = requests[0].headers["content-type"];
  std::smatch match;
  // The last 16 hex digits differ between requests, so only the shape of the boundary can be
  // checked.
  EXPECT_TRUE(std::regex_match(type, match, std::regex("multipart/form-data; boundary=q7voice[0-9a-f]{16}"))) << type;
  const auto& parts = requests[0].parts;
  ASSERT_EQ(parts.size(), 5u);
  std::vector<std::pair<std::string, std::string>> fields;
  // The first four parts are text fields, compared in the order they were sent; the fifth is the
  // audio and is checked on its own.
  for (size_t i = 0; i < 4; ++i) fields.emplace_back(parts[i].name, parts[i].content);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"model", "whisper-1"},
                                                                      {"response_format", "json"},
                                                                      {"language", "de"},
                                                                      {"prompt", "Glossary: Kubernetes."}}));
  EXPECT_EQ(parts[4].name, "file");
  EXPECT_EQ(parts[4].filename, "dictation.wav");
  EXPECT_EQ(parts[4].content_type, "audio/wav");
  const std::string& wav = parts[4].content;
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The explicit length matters: the bytes include zeros, and a string built from the literal
  // alone would end at the first one. WAV numbers are little-endian, so 80 3e 00 00 is 0x3e80, or
  // 16,000.
  EXPECT_EQ(wav.substr(22, 2), std::string("\x01\x00", 2));          // mono
  EXPECT_EQ(wav.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));  // 16,000 Hz
  EXPECT_EQ(wav.substr(34, 2), std::string("\x10\x00", 2));          // 16 bits
  // The tone's second with 250 ms on each side, give or take the resampler's edges.
  size_t samples = (wav.size() - 44) / 2;
  // 0.25 + 1.0 + 0.25 s at 16,000 Hz is 24,000 samples. Sending the untrimmed 2 s would give
  // 32,000, far outside the tolerance of 700.
  EXPECT_NEAR(static_cast<double>(samples), 24000.0, 700.0);

  // The levels streamed while recording, and stopped with it.
  size_t levels = s.channel->count("level");
  EXPECT_GT(levels, 0u);
  // Long enough for a level still on its way after the stop to show up as a higher count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.channel->count("level"), levels);
  EXPECT_EQ(s.stop(id).error(), "this dictation already ended");
}

TEST(DictationSession, QuietRecordingIsSilenceWithoutRecognition) {
  FakeTranscriber service([](const ServiceRequest&) { return ServiceAnswer{}; });
  // A tone of zero seconds leaves 1.5 s of plain zeros, which explains the 1500 ms below.
  Session s(speech_like(1.0, 0.0, 0.5));
  uint64_t id = s.start(cloud_config(service.base()));
  auto result = s.stop(id);
  ASSERT_TRUE(result) << result.error();
  // The two fields are copied into one ordered object so that a single comparison shows both.
  // Silence is a success with an empty text and a reason, not an error.
  EXPECT_EQ(to_compact(OrderedJson{{"text", (*result)["text"]}, {"reason", (*result)["reason"]}}),
            R"({"text":"","reason":"silence"})");
  EXPECT_TRUE((*result)["language"].is_null());
  EXPECT_EQ((*result)["audioMs"], 1500);
  // Silence is decided before the cloud road is taken, so the service is never contacted.
  EXPECT_TRUE(service.requests().empty());
}

TEST(DictationSession, AFailedRecognitionIsKeptForARetryWithAnotherConfiguration) {
  FakeTranscriber service([](const ServiceRequest& r) {
    if (r.path.starts_with("/bad/")) return ServiceAnswer{500, R"({"error":{"message":"m"}})"};
    return ServiceAnswer{200, R"({"text":"second try"})"};
  });
  Session s;
  // The base ends in "/bad", so this dictation's own configuration leads to the 500 answer each
  // time it is used.
  uint64_t first = s.start(cloud_config(service.base() + "/bad"));
  EXPECT_EQ(s.stop(first).error(), "transcription failed (HTTP 500 Internal Server Error): m");
  uint64_t second = s.start(cloud_config(service.base() + "/bad"));
  EXPECT_EQ(s.stop(second).error(), "transcription failed (HTTP 500 Internal Server Error): m");

  // Only the latest failed recording is kept. The second failure replaced the first, and the older
  // id gets a message saying so.
  EXPECT_EQ(s.call("voice_retry", {{"id", first}}).error(),
            "nothing to retry: a newer dictation replaced this recording");
  // The same configuration fails again and keeps the recording; another one succeeds.
  EXPECT_EQ(s.call("voice_retry", {{"id", second}, {"config", nullptr}}).error(),
            "transcription failed (HTTP 500 Internal Server Error): m");
  auto retried = s.call("voice_retry", {{"id", second}, {"config", cloud_config(service.base() + "/good")}});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["text"], "second try");
  EXPECT_EQ((*retried)["audioMs"], 2000);
  // A successful retry uses the recording up.
  EXPECT_EQ(s.call("voice_retry", {{"id", second}}).error(), "nothing to retry");
  // Two stops, the retry that failed and the one that succeeded make four. The two refused retries
  // sent nothing.
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(s.call("voice_retry", {{"config", nullptr}}).error(),
            "invalid args `id` for command `voice_retry`: command voice_retry missing required key id");
}

TEST(DictationSession, CancelAbortsTheRecognitionItsStopWaitsFor) {
  // With `hold` the service takes the request but does not answer, so the recognition can only end
  // through the cancel.
  FakeTranscriber service([](const ServiceRequest&) { return ServiceAnswer{.hold = true}; });
  Session s;
  uint64_t id = s.start(cloud_config(service.base()));
  // The stop waits for its recognition, so it needs a thread of its own while this one cancels.
  auto stopped = std::async(std::launch::async, [&] { return s.stop(id); });
  // Once the request has arrived the recording is over, so the cancel is sure to meet the
  // recognition and not the microphone.
  ASSERT_TRUE(service.wait_for_requests(1));
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.call("voice_cancel", {{"id", id}}));
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(stopped.get().error(), "cancelled");
  EXPECT_LT(waited, 5s);  // about 100 ms; generous for a loaded machine
  // Unlike a failure, a cancelled dictation leaves no recording behind for a retry.
  EXPECT_EQ(s.call("voice_retry", {{"id", id}}).error(), "nothing to retry");
  // Cancelling an id that is not known is a success that answers null.
  EXPECT_EQ(s.call("voice_cancel", {{"id", 77}}).value(), nullptr);
}

TEST(DictationSession, ANewerStartRetiresTheOlderAndTheSlowerOfTwoOverlappingStartsLoses) {
  FakeTranscriber service([](const ServiceRequest&) { return ServiceAnswer{}; });
  Session s;
  // The slow device is a copy of the default one, signal included; only its opening delay and name
  // differ.
  s.audio->devices["fake:slow"] = s.audio->devices["fake:default"];
  s.audio->devices["fake:slow"].config_delay = 800ms;
  s.audio->devices["fake:slow"].name = "Slow mic";
  uint64_t first = s.start(cloud_config(service.base()));
  uint64_t second = s.start(cloud_config(service.base()));
  // The second start ended the first dictation, so its stop has nothing left to transcribe.
  EXPECT_EQ(s.stop(first).error(), "this dictation already ended");

  auto slow_config = cloud_config(service.base());
  slow_config["device"] = "fake:slow";
  // The slow start blocks while its microphone opens, so it runs beside the fast one.
  auto slow = std::async(std::launch::async, [&] {
    return s.call("voice_start", {{"config", slow_config}, {"onEvent", {{"$chan", 1}}}});
  });
  std::this_thread::sleep_for(300ms);  // the slow start has its id and waits for its microphone
  auto fast = s.call("voice_start", {{"config", cloud_config(service.base())}, {"onEvent", {{"$chan", 1}}}});
  ASSERT_TRUE(fast) << fast.error();
  // The slow start finds out that it lost only after its 800 ms, when a higher id has already been
  // taken. It must then give up and not replace the active dictation.
  EXPECT_EQ(slow.get().error(), "superseded by a newer dictation");
  uint64_t winner = (*fast)["id"].get<uint64_t>();
  // The slow start took the id after `second`, so the winner must lie above that: with 1 and 2
  // used first, the slow start has 3 and the fast one 4.
  EXPECT_GT(winner, second + 1);
  {
    // The inner scope gives the lock back before the stop below, which has to end this same active
    // dictation.
    MutexLock lock(s.state->active_mutex);
    ASSERT_TRUE(s.state->active);
    EXPECT_EQ(s.state->active->id, winner);
  }
  EXPECT_TRUE(s.stop(winner));
}

TEST(DictationSession, StartRefusalsAndTheMicrophoneSettings) {
  Session s;
  auto start = [&](const Json& config) {
    return s.call("voice_start", {{"config", config}, {"onEvent", {{"$chan", 1}}}});
  };
  // An empty config takes the local road with an empty model name, hence the message that ends
  // after the colon.
  EXPECT_EQ(start(Json::object()).error(), "unknown speech model: ");
  // The voice-activity model is not one that can be chosen for dictation.
  EXPECT_EQ(start({{"model", "silero-vad"}}).error(), "unknown speech model: silero-vad");
  // A config given as an array is read by position: "cloud" is accepted as the first field, and
  // the number fails where the second expects a string.
  EXPECT_EQ(start(Json::array({"cloud", 1})).error(),
            "invalid args `config` for command `voice_start`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(s.call("voice_start", {{"config", Json::object()}}).error(),
            "invalid args `onEvent` for command `voice_start`: command voice_start missing required key onEvent");
  // Four starts were refused above, yet the counter reads 2: not every refusal takes an id, so
  // moving a check before or after the id is taken can change this number.
  EXPECT_EQ(s.state->next_id.load(), 2u) << "failed starts use up their ids";

  s.audio->default_id.reset();
  s.audio->devices.clear();
  // The cloud engine needs no model file, and no key is set here, yet the microphone is what the
  // message names. The start looks for it without asking for the key first.
  EXPECT_EQ(start({{"engine", "cloud"}}).error(), "no microphone found");

  EXPECT_EQ(s.call("voice_open_mic_settings", Json::object()).error(),
            "q7 cannot open the microphone settings here — open your desktop's Sound settings");
  // Set on the running state, which shows that the mode is asked for at each call and not fixed at
  // construction.
  s.state->env.headless = [] { return true; };
  testing::internal::CaptureStderr();
  // The devices are still gone, but the message is about background mode: that check comes before
  // the search for a microphone.
  EXPECT_EQ(start({{"engine", "cloud"}}).error(), "q7 runs in background mode (Q7_HEADLESS): no microphone");
  // In background mode opening the settings is skipped and counts as a success, while a start is
  // an error, since its caller needs a recording.
  EXPECT_EQ(s.call("voice_open_mic_settings", Json::object()).value(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "q7 headless: not doing using the microphone\nq7 headless: not doing opening System Settings\n");
}

TEST(CloudTranscription, ServiceFailuresKeysAndAbort) {
  FakeTranscriber service([](const ServiceRequest& r) {
    if (r.path.starts_with("/401/")) return ServiceAnswer{401, R"({"error":{"message":"bad key"}})"};
    if (r.path.starts_with("/403/")) return ServiceAnswer{403, "no"};
    if (r.path.starts_with("/500/")) return ServiceAnswer{500, R"({"error":{"message":"m"}})"};
    // The body is 1000 characters long, 6 for "<html>" and 994 x's. The message keeps the first
    // 200, so 194 x's are expected below.
    if (r.path.starts_with("/502/")) return ServiceAnswer{502, "<html>" + std::string(994, 'x'), "text/html"};
    if (r.path.starts_with("/599/")) return ServiceAnswer{599, R"({"error":{"message":""}})"};
    // The redirect is reported as a failure and not followed.
    if (r.path.starts_with("/302/")) return ServiceAnswer{302, ""};
    if (r.path.starts_with("/html/")) return ServiceAnswer{200, "<html>", "text/html"};
    if (r.path.starts_with("/hold/")) return ServiceAnswer{.hold = true};
    return ServiceAnswer{200, R"({"text":"  fine  "})"};
  });
  std::map<std::string, std::string> keys = {{"custom", "sk-custom-secret"}};
  ApiKeyLookup lookup = [&](std::string_view provider) -> std::expected<std::optional<std::string>, std::string> {
    if (auto it = keys.find(std::string(provider)); it != keys.end()) return std::optional<std::string>(it->second);
    return std::optional<std::string>();
  };
  auto samples = tone16k(16000);
  std::atomic<bool> abort{false};
  // Folds both outcomes into one string. The "text: " prefix keeps a recognised text from being
  // mistaken for an error message. `keys` and `abort` are captured by reference, so later changes
  // to them affect later runs.
  auto run = [&](const Json& config) {
    auto read = read_voice_config(config);
    EXPECT_TRUE(read);
    auto text = transcribe_cloud(samples, *read, "", abort, lookup);
    return text ? "text: " + text->text : text.error();
  };
  struct Case {
    std::string path;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"/401", "the API key was rejected — check it in Settings › Dictation"},
           {"/403", "the API key was rejected — check it in Settings › Dictation"},
           {"/500", "transcription failed (HTTP 500 Internal Server Error): m"},
           {"/502", "transcription failed (HTTP 502 Bad Gateway): <html>" + std::string(194, 'x')},
           {"/599", "transcription failed (HTTP 599 <unknown status code>): "},
           {"/302", "transcription failed (HTTP 302 Found): "},
           {"/html", "unexpected response from the server"},
           {"/ok", "text: fine"},
       }) {
    EXPECT_EQ(run(cloud_config(service.base() + c.path)), c.answer) << c.path;
  }
  for (const auto& request : service.requests()) {
    // "custom" works without a key but sends one when it is set. `at` throws if the header is
    // missing, so no request can slip through unchecked.
    EXPECT_EQ(request.headers.at("authorization"), "Bearer sk-custom-secret");
  }
  // A missing key is reported before any connection; an unknown provider before that.
  size_t sent = service.requests().size();
  EXPECT_EQ(run({{"engine", "cloud"}, {"cloudProvider", "groq"}}), "add your Groq API key in Settings › Dictation");
  EXPECT_EQ(run({{"engine", "cloud"}, {"cloudProvider", "openai"}}), "add your OpenAI API key in Settings › Dictation");
  // Provider names are case-sensitive: "groq" is known and gets as far as the missing key, "Groq"
  // does not.
  EXPECT_EQ(run({{"engine", "cloud"}, {"cloudProvider", "Groq"}}), "unknown provider: Groq");
  EXPECT_EQ(service.requests().size(), sent);
  // Nobody listening.
  auto refused = run(cloud_config("http://127.0.0.1:1"));
  // Only the start is compared, because the rest depends on how the system words the refused
  // connection.
  EXPECT_TRUE(refused.starts_with("transcription request failed: ")) << refused;
  // The key was looked up for this request, and it must not appear in the text shown to the user.
  EXPECT_EQ(refused.find("sk-custom"), std::string::npos);

  // Abort while the service holds the request; and an abort set before the request starts.
  auto held = std::async(std::launch::async, [&] { return run(cloud_config(service.base() + "/hold")); });
  // The expected count is one above `sent`: none of the runs in between reached the service.
  ASSERT_TRUE(service.wait_for_requests(sent + 1));
  // Set only after the request has arrived, so it interrupts a request in progress and not one
  // that has yet to start.
  abort = true;
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(held.get(), "cancelled");
  // The flag is still set, so this run ends before it connects, and the count below stays the
  // same.
  EXPECT_EQ(run(cloud_config(service.base() + "/ok")), "cancelled");
  EXPECT_EQ(service.requests().size(), sent + 1);
}

#ifdef Q7_TINY_MODEL_DIR
TEST(DictationSession, LocalDictationEndToEndWithTheTinyModel) {
  Session s;
  uint64_t id = s.start({{"model", "quiet"}, {"language", "en"}});
  auto result = s.stop(id);
  ASSERT_TRUE(result) << result.error();
  // The generated model answers with this fixed word, so the test covers the path from microphone
  // to text and not the quality of recognition.
  EXPECT_EQ((*result)["text"], "w1");
  EXPECT_EQ((*result)["language"], "en");
  EXPECT_EQ((*result)["engine"], "local:quiet");
  EXPECT_EQ((*result)["audioMs"], 2000);
  // A model that is not there yet.
  std::filesystem::remove(models_dir(s.data.path()) / "tiny-speech.bin");
  EXPECT_EQ(s.call("voice_start", {{"config", {{"model", "speaking"}}}, {"onEvent", {{"$chan", 1}}}}).error(),
            "Tiny speaking is not downloaded yet — download it in Settings › Dictation");
}

// A model damaged in place: the dictation's preload finds it and sets it aside, and at the stop the user is told
// so, and what became of what they said, not that the model was never downloaded.
TEST(DictationSession, AModelDamagedInPlaceIsSaidToBeDamagedAtTheStop) {
  Session s;
  const auto model = models_dir(s.data.path()) / "tiny-speech.bin";
  const auto size = std::filesystem::file_size(model);
  // The same size but wrong bytes: a check of the size cannot notice it, so the start still
  // succeeds and only reading the content reveals the damage.
  test::write_text(model, std::string(size, 'z'));
  uint64_t id = s.start({{"model", "speaking"}, {"language", "en"}});
  // The preload runs beside the recording, so its result is waited for, at most 20 s. Stopping
  // earlier would leave open which of the two finds the damage.
  for (int i = 0; i < 2000 && std::filesystem::exists(model); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(std::filesystem::exists(model)) << "the preload never set the damaged model aside";
  auto result = s.stop(id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(kDamagedModelText) + " (what was said could not be transcribed)");
  // The damaged file is renamed and not deleted, and its old name is free for a new download.
  EXPECT_TRUE(std::filesystem::exists(model.string() + ".damaged"));
}

TEST(DictationExit, EndsTheDictationAbortsItsRecognitionAndReleasesTheEngine) {
  Session s;
  s.start({{"model", "quiet"}});
  auto abort = std::make_shared<std::atomic<bool>>(false);
  {
    MutexLock lock(s.state->transcribing_mutex);
    // This entry is put in by hand with no recognition behind it, so the raised flag can only come
    // from the exit.
    s.state->transcribing = Transcribing{9, abort};
  }
  // Loaded here so that the release has a model to let go of.
  ASSERT_TRUE(load_speech_model_locked(*s.state->engine, models_dir(s.data.path()) / "tiny-speech-stop.bin"));
  // The dictation ends and its recognition is told to abort before the engine is released; in the
  // other order the release could find the engine still in use.
  end_dictation_at_exit(*s.state);
  EXPECT_TRUE(abort->load());
  {
    MutexLock lock(s.state->active_mutex);
    EXPECT_FALSE(s.state->active);
  }
  // Nothing holds the engine: released at once, nothing written.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(release_engine_at_exit(*s.state->engine));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    // `loaded_model` is read under the lock that guards loading.
    MutexLock cache(s.state->engine->model_load_lock);
    EXPECT_FALSE(s.state->engine->loaded_model);
  }
  // After the release a load is refused, so a late preload cannot bring a model back while the
  // process is ending.
  EXPECT_EQ(load_speech_model_locked(*s.state->engine, models_dir(s.data.path()) / "tiny-speech-stop.bin").error(),
            "q7 is quitting");
}

TEST(DictationExit, ATranscriptionThatIgnoresItsAbortIsWaitedForThreeSeconds) {
  LocalEngine engine;
  // `holding` makes sure the thread has the engine before the release is tried; `given_up` lets it
  // go once the release has returned.
  std::promise<void> holding;
  std::promise<void> given_up;
  std::thread transcription([&] {
    std::lock_guard gate(engine.engine_lock);
    holding.set_value();
    // Holds the engine until the exit has given up on it (at most a minute), not a fixed time beyond it.
    given_up.get_future().wait_for(60s);
  });
  holding.get_future().wait();
  testing::internal::CaptureStderr();
  auto began = std::chrono::steady_clock::now();
  // False means that the engine was still in use when the wait ran out, so its model was not
  // released.
  EXPECT_FALSE(release_engine_at_exit(engine));
  auto waited = std::chrono::steady_clock::now() - began;
  // Fulfilled before the checks, so that the thread can finish whatever they find.
  given_up.set_value();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "q7: dictation still running at exit; its model may stay loaded\n");
  // Only the lower limit is checked, since a loaded machine may take longer than three seconds.
  EXPECT_GE(waited, 3s);
  // The thread uses the engine and both promises by reference, so it has to end before they are
  // destroyed.
  transcription.join();
}
#endif

}  // namespace
}  // namespace q7::voice
