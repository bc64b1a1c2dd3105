#include "app/exit_steps.h"

#include "browser/data/state.h"
#include "control/control.h"
#include "control/control_state.h"
#include "pty/pty.h"
#include "updates/updates.h"
#include "util/log.h"
#include "util/runtime.h"
#include "voice/voice.h"

namespace q7 {
namespace {

void install_kept_update(const StateRegistry& states) {
  auto area = states.find<updates::UpdatesArea>();
  // An update area that never started has kept no update.
  auto updates = area ? area->started() : nullptr;
  if (!updates) return;
  {
    MutexLock lock(updates->mutex);
    if (!updates->package) return;
  }
  // The windows are gone and the restart is not wanted: the package only has to be put in place.
  if (auto installed = updates::install_ready_update(*updates, false); !installed) {
    log("updates: the kept update was not installed at exit: {}", installed.error());
  }
}

void save_browser_history(const StateRegistry& states) {
  // The delayed save of the last seconds' changes would never come: the runtime stops below.
  if (auto browser = states.find<browser::BrowserState>()) browser->flush_history();
}

void stop_control(const StateRegistry& states) {
  if (auto control = states.find<control::ControlState>()) control::stop_control_server(*control);
}

void end_dictation(const StateRegistry& states) {
  if (auto voice = states.find<voice::VoiceState>()) voice::end_dictation_at_exit(*voice);
}

void release_speech_engine(const StateRegistry& states) {
  if (auto voice = states.find<voice::VoiceState>()) voice::release_engine_at_exit(*voice->engine);
}

void end_terminals(const StateRegistry& states) {
  if (auto pty = states.find<PtyState>()) shutdown_all_terminals(*pty);
}

void stop_runtime(const StateRegistry&) { shutdown_runtime(); }

constexpr ExitStep kExitSteps[] = {
    {"install a kept update", install_kept_update},
    {"save the browser's history", save_browser_history},
    {"stop the control endpoint", stop_control},
    {"end the dictation", end_dictation},
    {"release the speech engine", release_speech_engine},
    {"end every terminal", end_terminals},
    {"stop the runtime", stop_runtime},
};

}  // namespace

std::span<const ExitStep> exit_steps() { return kExitSteps; }

void run_exit_steps(const StateRegistry& states) {
  for (const auto& step : exit_steps()) step.run(states);
}

}  // namespace q7
