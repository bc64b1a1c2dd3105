// The end of the process: exit signals heard through the pipe, and the ordered steps after the event loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "app/exit_signals.h"
#include "app/exit_steps.h"
#include "browser/data/state.h"
#include "support/test_env.h"
#include "updates/release_fixture.h"
#include "updates/updates.h"
#include "voice/voice.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;

TEST(ExitSignals, EachSignalReachesTheHandlerAndTheOldDispositionComesBack) {
  for (int signal : ExitSignals::kSignals) {
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    auto heard = std::make_shared<std::promise<int>>();
    auto future = heard->get_future();
    {
      auto signals = ExitSignals::install([heard](int number) { heard->set_value(number); });
      ASSERT_TRUE(signals) << signals.error().text();
      EXPECT_FALSE(ExitSignals::install([](int) {})) << "one listener at a time";
      ::raise(signal);
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << strsignal(signal);
      EXPECT_EQ(future.get(), signal);
    }
    struct sigaction after {};
    ::sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << strsignal(signal);
  }
}

TEST(ExitSteps, RunInTheirOrder) {
  std::vector<std::string_view> names;
  for (const auto& step : exit_steps()) names.push_back(step.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "install a kept update", "save the browser's history", "stop the control endpoint",
                       "end the dictation", "release the speech engine", "end every terminal", "stop the runtime"}));
}

// A downloaded package from the loopback release service is put in place at exit, without the windows'
// flush and without a restart.
TEST(ExitSteps, AKeptUpdateIsInstalledWithoutRestarting) {
  updates::SigningKey key;
  updates::ReleaseServer release;
  release.signature = key.sign(release.package, "version:1.2.0");
  test::TempDir dir;
  test::write_text(dir / "q7.AppImage", "old");
  updates::UpdaterConfig config;
  config.endpoint = release.server.base_url() + "/{{current_version}}";
  config.pubkey = key.public_key;
  config.current_version = "1.1.3";
  config.arch = "x86_64";
  config.ca_file = release.server.ca_file().string();
  config.install_path = dir / "q7.AppImage";
  int flushes = 0;
  int relaunches = 0;
  updates::UpdatesHooks hooks;
  hooks.flush_windows = [&] {
    ++flushes;
    return std::optional<std::vector<std::string>>(std::vector<std::string>{});
  };
  hooks.relaunch = [&] { ++relaunches; };
  auto state = updates::apply_update_policy({"1.1.3", updates::PackageKind::kAppImage, nullptr},
                                            updates::make_http_updater(config), std::move(hooks), nullptr);
  StateRegistry states;
  auto area = std::make_shared<updates::UpdatesArea>();
  area->set(state);
  states.add("UpdatesArea", area);
  const auto& install = exit_steps().front();

  install.run(StateRegistry{});  // no update area: nothing to do
  install.run(states);           // nothing downloaded yet
  EXPECT_EQ(test::read_text(dir / "q7.AppImage"), "old");

  updates::check_for_update(*state);
  ASSERT_TRUE(state->package) << "downloaded and kept";
  install.run(states);
  EXPECT_EQ(test::read_text(dir / "q7.AppImage"), "the new q7");
  EXPECT_EQ(flushes, 0);
  EXPECT_EQ(relaunches, 0);
  EXPECT_FALSE(state->package);
  EXPECT_EQ(state->memo.installed_notes->version, "1.2.0") << "the next launch shows what is new";
}

// However the app ends (the last window closed included, which takes no quit round), the history changes still
// waiting for their delayed save reach the disk.
TEST(ExitSteps, TheBrowserHistoryWaitingForItsSaveIsWritten) {
  test::TempDir dir;
  auto browser = std::make_shared<browser::BrowserState>(browser::BrowserStateOptions{
      .app_data_dir = [root = dir.path()]() -> std::expected<std::filesystem::path, std::string> { return root; }});
  ASSERT_TRUE(browser->ensure_loaded());
  const uint64_t now = 1'700'000'000'000;
  {
    auto guard = browser->lock();
    auto& stores = browser->stores();
    auto& history = browser::get_profile_history(stores.history, stores.data_dir / "history", "default", now);
    browser::add_history_visit(history, "https://visited.test/", "Visited", false, now);
    stores.history.dirty.insert("default");
    stores.history.save_pending = true;  // the delayed save that the ending process never runs
  }
  StateRegistry states;
  states.add("BrowserState", browser);
  for (const auto& step : exit_steps()) {
    if (step.name != "save the browser's history") continue;
    step.run(StateRegistry{});  // no browser area: nothing to do
    step.run(states);
  }
  auto saved = browser::load_history_file(dir / "browser/history", "default", now);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved.begin()->first, "https://visited.test/");
}

// The voice steps: the recognition in progress is told to abort, and no model loads after them.
TEST(ExitSteps, TheDictationStepsAbortTheRecognitionAndCloseTheEngine) {
  auto voice = std::make_shared<voice::VoiceState>(voice::VoiceEnvironment{});
  auto abort = std::make_shared<std::atomic<bool>>(false);
  voice->transcribing = voice::Transcribing{3, abort};
  StateRegistry states;
  states.add("VoiceState", voice);
  for (const auto& step : exit_steps()) {
    if (step.name == "end the dictation" || step.name == "release the speech engine") {
      step.run(StateRegistry{});  // no voice area: nothing to do
      step.run(states);
    }
  }
  EXPECT_TRUE(abort->load());
  EXPECT_TRUE(voice->engine->quitting.load());
  EXPECT_EQ(voice::load_speech_model_locked(*voice->engine, "/nowhere/ggml-base-q5_1.bin").error(), "q7 is quitting");
}

}  // namespace
}  // namespace q7
