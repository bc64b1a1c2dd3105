// The local speech engine with two tiny random-weight models made by make_tiny_model.py: loading and its cache,
// the file check, transcription and its failures, the transcription job's lock, and the idle release.
#include "voice/engine.h"

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "util/files.h"
#include "voice/models.h"
#include "voice/voice.h"

namespace q7::voice {
namespace {

const std::filesystem::path kModels = Q7_TINY_MODEL_DIR;

// A catalogue whose two entries are the tiny models, copied into a models folder with their true digests.
struct Engine {
  test::TempDir data;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  std::unique_ptr<LocalEngine> engine;
  std::filesystem::path speaking;  // decodes random words
  std::filesystem::path quiet;     // ends its text at once

  Engine() {
    ModelCatalog catalog;
    for (auto [id, file] : {std::pair{"speaking", "tiny-speech.bin"}, std::pair{"quiet", "tiny-speech-stop.bin"}}) {
      auto target = models_dir(data.path()) / file;
      std::filesystem::create_directories(target.parent_path());
      std::filesystem::copy_file(kModels / file, target);
      catalog.entries.push_back(SpeechModel{id, std::string("Tiny ") + id, file, *sha256_file_hex(target), "",
                                            "https://127.0.0.1", std::filesystem::file_size(target), 8,
                                            ModelTier::kFast});
    }
    speaking = models_dir(data.path()) / "tiny-speech.bin";
    quiet = models_dir(data.path()) / "tiny-speech-stop.bin";
    engine = std::make_unique<LocalEngine>(catalog, [this] { return clock; });
    engine->processors = [] { return 2u; };
  }
  bool cached(const std::filesystem::path& path) {
    MutexLock lock(engine->model_load_lock);
    return engine->loaded_model && engine->loaded_model->path == path;
  }
};

std::vector<float> tone(size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440 / 16000));
  return out;
}

TEST(SpeechEngine, PaddingAndThreadCounts) {
  EXPECT_EQ(pad_for_recognizer({}).size(), 17600u);
  auto padded = pad_for_recognizer(std::vector<float>(17599, 1.0f));
  ASSERT_EQ(padded.size(), 17600u);
  EXPECT_EQ(padded.back(), 0.0f);
  EXPECT_EQ(padded[17598], 1.0f);
  EXPECT_EQ(pad_for_recognizer(std::vector<float>(20000, 1.0f)).size(), 20000u);
  for (auto [cpus, threads] : {std::pair{0u, 4}, {1u, 1}, {6u, 6}, {8u, 8}, {16u, 8}}) {
    EXPECT_EQ(transcription_threads(cpus), threads) << cpus;
  }
}

TEST(SpeechEngine, LoadsOnceAndKeepsTheCachedModelWhenAnotherFailsItsCheck) {
  Engine e;
  auto first = load_speech_model_locked(*e.engine, e.quiet);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(std::filesystem::exists(model_marker_path(e.quiet)));

  // The same path again answers the cached context without looking at the file.
  std::filesystem::remove(e.quiet);
  auto same = load_speech_model_locked(*e.engine, e.quiet);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), first->get());

  // A damaged other model fails its check and leaves the cached one in place.
  test::write_text(e.speaking, "not a model");
  auto broken = load_speech_model_locked(*e.engine, e.speaking);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kDamagedModelText);
  EXPECT_FALSE(std::filesystem::exists(e.speaking)) << "the damaged model was left where the loader reads it";
  EXPECT_TRUE(std::filesystem::exists(e.speaking.string() + ".damaged"));
  EXPECT_TRUE(model_was_set_aside(*e.engine, e.speaking));
  EXPECT_FALSE(model_was_set_aside(*e.engine, e.quiet));
  EXPECT_TRUE(e.cached(e.quiet));

  // Eviction of another path leaves it; of its own path empties the cache, while the holder keeps its context.
  evict_loaded_model(*e.engine, e.speaking);
  EXPECT_TRUE(e.cached(e.quiet));
  evict_loaded_model(*e.engine, e.quiet);
  EXPECT_FALSE(e.cached(e.quiet));
  EXPECT_EQ(first->use_count(), 2);  // `first` and `same`: the cache let go

  // A processor without the instructions of the build is refused before anything is read.
  e.engine->processor_supported = [] { return false; };
  EXPECT_EQ(
      load_speech_model_locked(*e.engine, e.speaking).error(),
      "this processor cannot run local dictation (AVX2 needed) — use a transcription service in Settings › Dictation");
  e.engine->quitting = true;
  EXPECT_EQ(load_speech_model_locked(*e.engine, e.quiet).error(), "q7 is quitting");
}

TEST(SpeechEngine, OnlyVerifiedCatalogueFilesReachTheLibrary) {
  Engine e;
  ASSERT_TRUE(load_speech_model_locked(*e.engine, e.quiet));
  // A file outside the catalogue is refused before the library sees it; the cached model stays.
  auto stranger = e.data / "stranger.bin";
  test::write_text(stranger, "garbage");
  EXPECT_EQ(load_speech_model_locked(*e.engine, stranger).error(),
            "cannot load speech model: stranger.bin is not one of the catalogue's models");
  EXPECT_TRUE(e.cached(e.quiet));

  // A catalogue file that passes its digest but is no model: the library's refusal, and the cache is empty.
  auto garbage = models_dir(e.data.path()) / "garbage.bin";
  test::write_text(garbage, "garbage");
  e.engine->catalog.entries.push_back(SpeechModel{"garbage", "Garbage", "garbage.bin", *sha256_file_hex(garbage), "",
                                                  "https://127.0.0.1", 7, 1, ModelTier::kFast});
  auto failed = load_speech_model_locked(*e.engine, garbage);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot load speech model: Failed to create a new whisper context.");
  EXPECT_FALSE(e.cached(e.quiet));
}

TEST(SpeechEngine, TranscribesDetectsLanguagesAndReportsAborts) {
  Engine e;
  auto context = load_speech_model_locked(*e.engine, e.speaking);
  ASSERT_TRUE(context) << context.error();
  std::atomic<bool> cancel{false};
  auto audio = tone(16000 * 3);

  LocalOptions quick{.quick = true};
  auto spoken = transcribe_local(*e.engine, **context, audio, quick, cancel);
  ASSERT_TRUE(spoken) << spoken.error();
  EXPECT_TRUE(spoken->language.has_value());  // detected freely
  EXPECT_EQ(spoken->text, spoken->text.empty() ? "" : spoken->text.substr(spoken->text.find_first_not_of(' ')));

  // Two candidates: the engine picks one of them; one candidate is taken as it is.
  LocalOptions two{.languages = {"de", "fr"}, .quick = true};
  auto picked = transcribe_local(*e.engine, **context, audio, two, cancel);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(picked->language == "de" || picked->language == "fr") << picked->language.value_or("none");
  LocalOptions unknown{.languages = {"xx", "yy"}, .quick = true};
  EXPECT_TRUE(transcribe_local(*e.engine, **context, audio, unknown, cancel)->language.has_value());
  LocalOptions one{.languages = {"ru"}, .quick = true};
  EXPECT_EQ(transcribe_local(*e.engine, **context, audio, one, cancel)->language, "ru");

  LocalOptions nul{.prompt = std::string("a\0b", 3)};
  EXPECT_EQ(transcribe_local(*e.engine, **context, audio, nul, cancel).error(), "Initial prompt contains null byte");
  LocalOptions nul_language{.language = std::string("e\0n", 3)};
  EXPECT_EQ(transcribe_local(*e.engine, **context, audio, nul_language, cancel).error(), "Language contains null byte");

  // The abort flag stops the recognizer: the library's failure, not "cancelled".
  cancel = true;
  auto aborted = transcribe_local(*e.engine, **context, audio, quick, cancel);
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().starts_with(
      "transcription failed: Generic whisper error. Varies depending on the function. Error code: -"))
      << aborted.error();
}

TEST(SpeechEngine, FinalPassWithBeamSearchAndTheQuietModel) {
  Engine e;
  std::atomic<bool> cancel{false};
  LocalOptions final_pass{.language = "en"};
  auto result = local_transcription_job(*e.engine, e.quiet, tone(16000), final_pass, cancel);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "w1");
  EXPECT_EQ(result->language, "en");
  EXPECT_TRUE(e.cached(e.quiet));
}

TEST(SpeechEngine, JobsTakeTheEngineInTurnAndALoadFailureBlocksNothing) {
  Engine e;
  std::atomic<bool> cancel{false};
  auto missing = local_transcription_job(*e.engine, e.data / "voice/models/absent.bin", {}, {}, cancel);
  ASSERT_FALSE(missing);
  std::filesystem::remove(e.speaking);
  auto unreadable = local_transcription_job(*e.engine, e.speaking, {}, {}, cancel);
  EXPECT_EQ(unreadable.error(), "cannot read Tiny speaking: No such file or directory (os error 2)");
  // The engine lock is free again: a job right after runs.
  auto a = std::async(std::launch::async,
                      [&] { return local_transcription_job(*e.engine, e.quiet, tone(8000), {.quick = true}, cancel); });
  auto b = std::async(std::launch::async,
                      [&] { return local_transcription_job(*e.engine, e.quiet, tone(8000), {.quick = true}, cancel); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // An aborted job answers "cancelled" (not the library's failure), and the engine is free again.
  std::atomic<bool> abort{true};
  EXPECT_EQ(local_transcription_job(*e.engine, e.quiet, tone(16000), {.quick = true}, abort).error(), "cancelled");
  EXPECT_TRUE(local_transcription_job(*e.engine, e.quiet, tone(8000), {.quick = true}, cancel));
  e.engine->quitting = true;
  EXPECT_EQ(local_transcription_job(*e.engine, e.quiet, {}, {}, cancel).error(), "q7 is quitting");
}

TEST(SpeechEngine, IdleReleaseDropsOnlyAModelUnusedFor600Seconds) {
  using std::chrono::seconds;
  Engine e;
  auto load = [&] { ASSERT_TRUE(load_speech_model_locked(*e.engine, e.quiet)); };
  load();  // used at 0

  // At 600 s with a dictation running: kept.
  e.clock += seconds(600);
  release_idle_speech_model(*e.engine, true);
  EXPECT_TRUE(e.cached(e.quiet));

  // Used again at 500 s of the next round: at 600 s it is only 100 s idle.
  e.clock += seconds(500);
  load();
  e.clock += seconds(100);
  release_idle_speech_model(*e.engine, false);
  EXPECT_TRUE(e.cached(e.quiet));

  // A transcription holding the engine: the release does not wait and does nothing.
  e.clock += seconds(600);
  {
    std::lock_guard busy(e.engine->engine_lock);
    std::thread([&] { release_idle_speech_model(*e.engine, false); }).join();
  }
  EXPECT_TRUE(e.cached(e.quiet));
  {
    MutexLock busy(e.engine->model_load_lock);
    std::thread([&] { release_idle_speech_model(*e.engine, false); }).join();
  }
  EXPECT_TRUE(e.cached(e.quiet));

  // Idle for 600 s and nothing else going on: dropped.
  release_idle_speech_model(*e.engine, false);
  EXPECT_FALSE(e.cached(e.quiet));
  release_idle_speech_model(*e.engine, false);  // nothing cached: nothing happens
}

TEST(SpeechEngine, OneIdleReleaseTimerLooksAtTheDictationSlot) {
  Engine e;
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(e.clock);
  VoiceEnvironment env;
  env.catalog = e.engine->catalog;
  env.now = [clock] { return *clock; };
  struct Armed {
    std::chrono::seconds delay;
    std::function<void()> task;
  };
  auto armed = std::make_shared<std::vector<Armed>>();
  env.after = [armed](std::chrono::seconds delay, std::function<void()> task) {
    armed->push_back({delay, std::move(task)});
    return TimerHandle();
  };
  auto state = std::make_shared<VoiceState>(env);
  auto cached = [&] {
    MutexLock lock(state->engine->model_load_lock);
    return state->engine->loaded_model.has_value();
  };
  auto fire_last = [&] {
    *clock += armed->back().delay;
    armed->back().task();
  };
  ASSERT_TRUE(load_speech_model_locked(*state->engine, e.quiet));
  for (int dictation = 0; dictation < 3; ++dictation) schedule_model_unload(state);
  ASSERT_EQ(armed->size(), 3u);
  EXPECT_EQ(armed->back().delay, std::chrono::seconds(600));
  {
    MutexLock lock(state->active_mutex);
    state->active = ActiveDictation{.id = 1};
  }
  fire_last();  // a dictation runs at 600 s: kept
  EXPECT_TRUE(cached());
  {
    MutexLock lock(state->active_mutex);
    state->active.reset();
  }
  schedule_model_unload(state);
  fire_last();
  EXPECT_FALSE(cached());
  // A timer that outlives its state does nothing.
  schedule_model_unload(state);
  auto orphan = armed->back().task;
  armed->clear();
  state.reset();
  orphan();
}

// Real timers: any number of dictations add no thread to the process.
TEST(SpeechEngine, IdleReleasesAddNoThreads) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  auto state = std::make_shared<VoiceState>(VoiceEnvironment{});
  schedule_model_unload(state);  // the runtime's workers start
  auto before = threads();
  for (int dictation = 0; dictation < 20; ++dictation) schedule_model_unload(state);
  EXPECT_EQ(threads(), before);
}

TEST(SpeechEngine, DeletingTheLoadedModelReleasesItFirst) {
  Engine e;
  VoiceEnvironment env;
  env.catalog = e.engine->catalog;
  env.data_dir = [dir = e.data.path()]() -> std::expected<std::filesystem::path, std::string> { return dir; };
  auto state = std::make_shared<VoiceState>(env);
  ASSERT_TRUE(load_speech_model_locked(*state->engine, e.quiet));
  auto commands = voice_commands(state);
  auto command = std::ranges::find(commands, "voice_delete", &Command::name);
  ASSERT_NE(command, commands.end());
  auto answer = command->body(CallContext{}, Json{{"model", "quiet"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(std::filesystem::exists(e.quiet));
  EXPECT_FALSE(std::filesystem::exists(model_marker_path(e.quiet)));
  MutexLock lock(state->engine->model_load_lock);
  EXPECT_FALSE(state->engine->loaded_model.has_value());
}

}  // namespace
}  // namespace q7::voice
