// Dictation from the window: q7-desktop under xvfb-run with a PulseAudio null sink of the test's own as its
// microphone and the "custom" transcription service on 127.0.0.1, chosen in Settings › Dictation. The dictation
// shortcut pressed in a field or a terminal, or the Dictate button clicked while the editor has the focus, starts and
// stops it (real X input); the service's text lands where the focus was, after what stands before the cursor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/app_dirs.h"
#include "desktop_process.h"
#include "display_env.h"
#include "support/test_env.h"
#include "util/process.h"
#include "voice/fake_transcriber.h"
#include "voice/pulse_daemon.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string env_value_of(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
  for (const auto& [key, value] : env) {
    if (key == name) return value;
  }
  return "";
}

bool have(const std::string& program) {
  auto found = run_process(ProcessSpec{.argv = {"sh", "-c", "command -v " + program}});
  return found && found->success();
}

// What a dictation in the real window needs that this machine lacks, or none.
std::optional<std::string> missing_for_dictation() {
  for (const char* program : {"pulseaudio", "pactl", "paplay", "espeak-ng", "sox", "xdotool"}) {
    if (!have(program)) return program;
  }
  if (!test::have_xvfb()) return "xvfb-run";
  return std::nullopt;
}

// A real window that hears the test's own microphone: a sentence spoken into files once, the test's PulseAudio
// daemon with its null sink as the microphone, and q7-desktop started on a private home, its window focused.
class UiDictationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_for_dictation()) GTEST_SKIP() << *missing << " is not installed";
  }
  // The sentence, and the sound server the desktop will hear it through.
  void hear(const std::string& sentence) {
    auto made = voice::speak_into_files(dir.path(), sentence);
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().text());
    daemon_.emplace(dir.path());
    ASSERT_TRUE(daemon_->running()) << "the test's PulseAudio daemon did not start";
    voice::hear_the_sink(env);
  }
  void start_desktop() {
    app_.emplace(std::vector<std::string>{}, env);
    ASSERT_TRUE(app_->wait_ready()) << app_->stderr_text();
    x_env = test::display_of(app_->process_group());
    ASSERT_FALSE(x_env.empty());
    window = test::window_titled(x_env, "^q7$");
    ASSERT_FALSE(window.empty());
    xdotool({"windowfocus", "--sync", window});
  }
  json page(const std::string& body) { return test::page_value(*app_, body); }
  bool until(const std::string& expression, std::chrono::milliseconds limit = 60s) {
    return test::page_until(*app_, expression, limit);
  }
  std::string xdotool(const std::vector<std::string>& args) { return test::xdotool_on(x_env, args); }

  test::TempDir dir;
  test::DisplayEnv env = test::private_desktop_env();
  test::DisplayEnv x_env;
  std::string window;

 private:
  std::optional<voice::PulseDaemon> daemon_;

 protected:
  std::optional<test::DesktopProcess> app_;  // last: it ends before the sound server
};

TEST_F(UiDictationE2E, TheTextGoesWhereTheFocusWas) {
  ASSERT_NO_FATAL_FAILURE(hear("open the project folder"));
  // What the service hears is the voice area's own test; here it answers one sentence for a WAV it was sent.
  voice::FakeTranscriber service([](const voice::ServiceRequest& request) {
    bool wav = !request.parts.empty() && request.parts.back().filename == "dictation.wav";
    return wav ? voice::ServiceAnswer{200, R"({"text":"open the project folder"})"}
               : voice::ServiceAnswer{400, R"({"error":{"message":"no recording"}})"};
  });

  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto& app = *app_;

  auto click = [&](const std::string& selector) {
    json at;
    for (int i = 0; i < 300 && !at.is_array(); ++i) {
      at = page("const n = document.querySelector(" + json(selector).dump() +
                "); if (!n) return null;"
                " const r = n.getBoundingClientRect(); if (!r.width) return null;"
                " return [Math.round(r.right - 3), Math.round(r.top + r.height / 2)];");
      if (!at.is_array()) std::this_thread::sleep_for(100ms);
    }
    if (!at.is_array()) return false;
    xdotool({"mousemove", "--window", window, std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()),
             "click", "1"});
    return true;
  };
  // The service, chosen in Settings › Dictation.
  const std::string base = service.base() + "/v1";
  ASSERT_TRUE(click("#open-settings"));
  ASSERT_TRUE(click("#settings-page .settings-nav button[data-section=voice]"));
  auto choose = [&](const std::string& control, const std::string& value) {
    return page("const s = document.querySelector(" + json(control).dump() + "); if (!s) return false; s.value = " +
                json(value).dump() + "; s.dispatchEvent(new Event('change')); return true;") == json(true);
  };
  ASSERT_TRUE(until("document.querySelector('#voice-engine')"));
  ASSERT_TRUE(choose("#voice-engine", "cloud"));
  ASSERT_TRUE(until("document.querySelector('#voice-provider')"));
  ASSERT_TRUE(choose("#voice-provider", "custom"));
  // Set as pasted: typing an address would make xdotool remap keys for ":" and leave them remapped.
  ASSERT_TRUE(until("document.querySelector('#voice-base-url')"));
  ASSERT_TRUE(choose("#voice-base-url", base));
  ASSERT_TRUE(until("(await window.__q7.invoke('settings_load', {})).voice?.cloudBaseUrl === " + json(base).dump()))
      << page("return JSON.stringify((await window.__q7.invoke('settings_load', {})).voice);").dump();
  EXPECT_EQ(page("return (await window.__q7.invoke('settings_load', {})).voice;"),
            (json{{"engine", "cloud"}, {"cloudProvider", "custom"}, {"cloudBaseUrl", base}}));
  ASSERT_TRUE(click("#settings-close"));
  ASSERT_TRUE(until("document.querySelector('#settings-page').hidden"));

  // Into the Projects field, with the keyboard: a word, then the shortcut.
  ASSERT_TRUE(click("#project-path"));
  xdotool({"type", "--delay", "30", "please"});
  ASSERT_TRUE(until("document.querySelector('#project-path').value === 'please'"));
  xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(until("document.querySelector('#dictate')?.getAttribute('aria-pressed') === 'true'"))
      << page("return document.querySelector('#dictate-note')?.textContent;").dump() << app.stderr_text();
  EXPECT_EQ(page("return document.activeElement?.id;"), json("project-path"))
      << "the field keeps the focus while recording";
  std::this_thread::sleep_for(1500ms);  // a fresh sound server takes a moment before its first block
  auto played = voice::play_into_sink(dir.path());
  ASSERT_TRUE(played && played->success()) << (played ? played->err : played.error().text());
  std::this_thread::sleep_for(500ms);
  xdotool({"key", "ctrl+shift+space"});
  EXPECT_TRUE(until("document.querySelector('#project-path').value === 'please open the project folder'"))
      << page(
             "return [document.querySelector('#project-path').value, "
             "document.querySelector('#dictate-note')?.textContent];")
             .dump()
      << app.stderr_text();
  EXPECT_EQ(page("return document.querySelector('#dictate').getAttribute('aria-pressed');"), json("false"));
  EXPECT_EQ(service.requests().size(), 1u);

  // Once the recording shows, the sentence into the microphone, with a moment of quiet around it.
  auto speak_while_recording = [&]() -> ::testing::AssertionResult {
    if (!until("document.querySelector('#dictate')?.getAttribute('aria-pressed') === 'true'")) {
      return ::testing::AssertionFailure()
             << "no recording: " << page("return document.querySelector('#dictate-note')?.textContent;").dump();
    }
    std::this_thread::sleep_for(500ms);
    auto spoken = voice::play_into_sink(dir.path());
    if (!spoken || !spoken->success()) return ::testing::AssertionFailure() << "paplay failed";
    std::this_thread::sleep_for(500ms);
    return ::testing::AssertionSuccess();
  };

  // Into the editor, at its cursor: the project opened, its file picked in the tree, the button this time.
  const fs::path project = dir.path() / "project";
  test::write_text(project / "notes.txt", "Remember to\n");
  xdotool({"key", "ctrl+a"});
  xdotool({"type", "--delay", "20", project.string()});
  xdotool({"key", "Return"});
  ASSERT_TRUE(click("#tree button.file[title='notes.txt']"));
  ASSERT_TRUE(until("document.querySelector('.q7-editor .cm-content')?.textContent.includes('Remember to')"));
  ASSERT_TRUE(click(".q7-editor .cm-line"));
  ASSERT_TRUE(until("document.activeElement?.closest('.cm-editor')"));
  ASSERT_TRUE(click("#dictate"));
  ASSERT_TRUE(speak_while_recording());
  ASSERT_TRUE(click("#dictate"));
  EXPECT_TRUE(
      until("document.querySelector('.q7-editor .cm-content')?.textContent === 'Remember to open the project folder'"))
      << page(
             "return [document.querySelector('.q7-editor .cm-content')?.textContent, "
             "document.querySelector('#dictate-note')?.textContent];")
             .dump();
  EXPECT_TRUE(until("document.querySelector('.q7-editor .ed-tab.active .ed-dirty')")) << "the dictated text is an edit";
  EXPECT_EQ(service.requests().size(), 2u);

  // Into a terminal: typed to its shell, which echoes it; the shortcut passes the terminal by.
  ASSERT_TRUE(click(".view-tabs li[data-app=terminal] > button.link"));
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(until("document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent.trim()"))
      << "no prompt";
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  ASSERT_TRUE(until("document.activeElement?.closest('.terminal')"));
  xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(speak_while_recording());
  xdotool({"key", "ctrl+shift+space"});
  EXPECT_TRUE(until(
      "document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent.includes('open the project folder')"))
      << page("return document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent;").dump();
  EXPECT_EQ(service.requests().size(), 3u);
}

// Whoever answers the transcription request cannot type a command into the user's shell: a transcript full of
// control characters (bash's accept-line among them, escape sequences, the end of a bracketed paste, a
// right-to-left override) waits at the prompt of bash, zsh and fish, and runs nothing until the user says so.
TEST_F(UiDictationE2E, ATranscriptRunsNothingInAFocusedShell) {
  ASSERT_NO_FATAL_FAILURE(hear("make a file"));
  const fs::path mark = dir.path() / "ran";
  std::string controls;
  for (int c = 1; c < 32; ++c) controls += "\\u" + fmt::format("{:04x}", c);
  const std::string answer =
      R"({"text":"touch )" + mark.string() + R"(\u000f\u0000\u001b[201~\u001b[B)" + controls + R"(\u007f\u202e"})";
  voice::FakeTranscriber service([&](const voice::ServiceRequest&) { return voice::ServiceAnswer{200, answer}; });
  const std::string base = service.base() + "/v1";
  test::write_text(fs::path(env_value_of(env, "XDG_CONFIG_HOME")) / "com.vellumcore.q7/settings.json",
                   json{{"voice", {{"engine", "cloud"}, {"cloudProvider", "custom"}, {"cloudBaseUrl", base}}}}.dump());

  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto& app = *app_;
  auto click = [&](const std::string& selector) {
    json at;
    for (int i = 0; i < 300 && !at.is_array(); ++i) {
      at = page("const n = document.querySelector(" + json(selector).dump() +
                "); if (!n) return null; const r = n.getBoundingClientRect(); if (!r.width) return null;"
                " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
      if (!at.is_array()) std::this_thread::sleep_for(100ms);
    }
    if (!at.is_array()) return false;
    xdotool({"mousemove", "--window", window, std::to_string(at[0].get<int>()), std::to_string(at[1].get<int>()),
             "click", "1"});
    return true;
  };
  const std::string rows = "(document.querySelector('.terminal:not([hidden]) .xterm-rows')?.textContent ?? '')";
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  ASSERT_TRUE(click("#project-path"));
  xdotool({"type", "--delay", "20", project.string()});
  xdotool({"key", "Return"});
  ASSERT_TRUE(until("document.querySelector('#tree')?.textContent !== undefined && window.__q7 !== undefined"));
  ASSERT_TRUE(click(".view-tabs li[data-app=terminal] > button.link"));
  // One terminal, each shell started in place of the last.
  ASSERT_TRUE(click(".new-terminal"));
  ASSERT_TRUE(until(rows + ".trim()")) << "no prompt";
  ASSERT_TRUE(click(".terminal:not([hidden]) .xterm-screen"));
  ASSERT_TRUE(until("document.activeElement?.closest('.terminal')"));
  int shells = 0;
  for (const std::string shell : {"bash --norc", "zsh -f", "fish --no-config"}) {
    SCOPED_TRACE(shell);
    const fs::path after = dir.path() / ("after-" + std::to_string(++shells));
    ASSERT_TRUE(until("document.activeElement?.closest('.terminal')"));
    xdotool({"type", "--delay", "20", "exec " + shell});
    xdotool({"key", "Return"});
    const std::string marker = "ready" + std::to_string(shells);
    xdotool({"type", "--delay", "20", "echo " + marker});
    xdotool({"key", "Return"});
    ASSERT_TRUE(until("(" + rows + ").split('" + marker + "').length > 2")) << page("return " + rows + ";").dump();
    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(until("document.querySelector('#dictate')?.getAttribute('aria-pressed') === 'true'"))
        << page("return document.querySelector('#dictate-note')?.textContent;").dump() << app.stderr_text();
    std::this_thread::sleep_for(500ms);  // a moment of quiet before the voice, as a speaker leaves
    auto played = voice::play_into_sink(dir.path());
    ASSERT_TRUE(played && played->success());
    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(until("(" + rows + ").includes('touch " + mark.string() + "[201~[B')"))
        << page("return " + rows + ";").dump();
    // The user takes the line back and runs a command of their own: had the transcript run, it ran before.
    xdotool({"key", "ctrl+u"});
    xdotool({"type", "--delay", "20", "touch " + after.string()});
    xdotool({"key", "Return"});
    for (int i = 0; i < 300 && !fs::exists(after); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(after)) << page("return " + rows + ";").dump();
    EXPECT_FALSE(fs::exists(mark)) << "the transcript ran in " << shell;
  }
}

// The local speech model damaged in place (its bytes changed, its size kept): the dictation's note says that it
// was damaged and set aside and that what was said could not be transcribed, not that it was never downloaded,
// and the field is left as it was.
TEST_F(UiDictationE2E, AModelDamagedInPlaceIsSaidToBeDamagedAndWhatWasSaidIsAccountedFor) {
  ASSERT_NO_FATAL_FAILURE(hear("open the project folder"));
  // Whisper base (q5) as a download leaves it, at its size, with every byte changed.
  const fs::path model =
      fs::path(env_value_of(env, "XDG_DATA_HOME")) / std::string(kAppIdentifier) / "voice/models/ggml-base-q5_1.bin";
  fs::create_directories(model.parent_path());
  test::write_text(model, std::string(59707625, 'z'));

  ASSERT_NO_FATAL_FAILURE(start_desktop());
  auto& app = *app_;
  ASSERT_TRUE(until("document.querySelector('#project-path')"));
  page("document.querySelector('#project-path').focus(); return null;");
  ASSERT_TRUE(until("document.activeElement?.id === 'project-path'"));
  xdotool({"type", "--delay", "30", "please"});
  ASSERT_TRUE(until("document.querySelector('#project-path').value === 'please'"));
  xdotool({"key", "ctrl+shift+space"});
  ASSERT_TRUE(until("document.querySelector('#dictate')?.getAttribute('aria-pressed') === 'true'"))
      << page("return document.querySelector('#dictate-note')?.textContent;").dump() << app.stderr_text();
  auto played = voice::play_into_sink(dir.path());
  ASSERT_TRUE(played && played->success()) << (played ? played->err : played.error().text());
  xdotool({"key", "ctrl+shift+space"});
  const std::string note = "(document.querySelector('#dictate-note')?.textContent ?? '')";
  EXPECT_TRUE(until(note + ".includes(" +
                    json("the speech model was damaged and has been set aside \u2014 download it again in Settings "
                         "\u203a Dictation")
                        .dump() +
                    ") && " + note + ".includes('what was said could not be transcribed')"))
      << page("return " + note + ";").dump() << app.stderr_text();
  EXPECT_EQ(page("return " + note + ".includes('not downloaded');"), json(false));
  EXPECT_EQ(page("return document.querySelector('#project-path').value;"), json("please"));
  EXPECT_FALSE(fs::exists(model)) << "the damaged model was left where a dictation loads it";
}

}  // namespace
}  // namespace q7
