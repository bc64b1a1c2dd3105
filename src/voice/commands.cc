#include <system_error>
#include <thread>

#include "core/app_dirs.h"
#include "core/headless.h"
#include "util/runtime.h"
#include "voice/voice.h"

namespace q7::voice {

namespace {

constexpr auto kIdleDelay = std::chrono::seconds(600);

template <class T>
CommandResult flatten(std::expected<std::expected<T, std::string>, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return std::unexpected(outcome->error());
  if constexpr (std::is_void_v<T>) {
    return nullptr;
  } else {
    return std::move(**outcome);
  }
}

std::string model_argument(std::string_view command, const Json& args, std::optional<std::string>& error) {
  ArgReader reader(command, args);
  auto model = reader.required<std::string>("model");
  if (!reader.ok()) error = reader.error();
  return model;
}

}  // namespace

VoiceState::VoiceState(VoiceEnvironment environment)
    : env(std::move(environment)), engine(std::make_shared<LocalEngine>(env.catalog, env.now)) {
  engine->processors = env.processors;
}

VoiceEnvironment default_voice_environment() {
  VoiceEnvironment env;
  env.data_dir = [] { return app_data_dir(); };
  env.audio = alsa_audio_host();
  env.headless = is_headless;
  env.api_key = secret_store_api_key();
  return env;
}

CommandTable voice_commands(std::shared_ptr<VoiceState> state) {
  CommandTable table = dictation_commands(state);
  CommandTable models = {
      {"voice_catalog", CommandMode::kSpawned,
       [state](const CallContext&, const Json&) -> CommandResult {
         auto dir = state->env.data_dir();
         if (!dir) return std::unexpected(dir.error());
         auto catalogue = run_blocking(
             [state, dir = *dir] { return build_model_catalogue(state->env.catalog, dir, state->env.processors()); });
         if (!catalogue) return std::unexpected(catalogue.error());
         return std::move(*catalogue);
       }},
      {"voice_delete", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) -> CommandResult {
         std::optional<std::string> bad;
         std::string id = model_argument("voice_delete", args, bad);
         if (bad) return std::unexpected(*bad);
         auto dir = state->env.data_dir();
         if (!dir) return std::unexpected(dir.error());
         return flatten(run_blocking([state, dir = *dir, id] {
           if (const SpeechModel* entry = state->env.catalog.find(id)) {
             evict_loaded_model(*state->engine, model_file_path(dir, *entry));
           }
           return delete_model_files(state->env.catalog, dir, id);
         }));
       }},
      {"voice_devices", CommandMode::kSpawned,
       [state](const CallContext&, const Json&) -> CommandResult {
         auto listed = run_blocking([state] { return state->env.audio->list_microphones(); });
         if (!listed) return std::unexpected(listed.error());
         if (!*listed) return std::unexpected(listed->error());
         OrderedJson answer = OrderedJson::array();
         for (const auto& mic : **listed) {
           OrderedJson entry = OrderedJson::object();
           entry["id"] = mic.id;
           entry["name"] = mic.name;
           entry["default"] = mic.is_default;
           answer.push_back(std::move(entry));
         }
         return answer;
       }},
      {"voice_download", CommandMode::kSpawned,
       [state](const CallContext& call, const Json& args) -> CommandResult {
         std::optional<std::string> bad;
         std::string id = model_argument("voice_download", args, bad);
         if (bad) return std::unexpected(*bad);
         auto dir = state->env.data_dir();
         if (!dir) return std::unexpected(dir.error());
         ProgressSink emit = [events = call.events](const OrderedJson& payload) {
           events->emit("voice:download", payload);
         };
         return flatten(run_blocking([state, dir = *dir, id, emit] {
           return download_model(state->downloads, state->env.catalog, dir, state->env.download, id, emit);
         }));
       }},
      {"voice_download_cancel", CommandMode::kSpawned,
       [state](const CallContext&, const Json& args) -> CommandResult {
         std::optional<std::string> bad;
         std::string id = model_argument("voice_download_cancel", args, bad);
         if (bad) return std::unexpected(*bad);
         cancel_download(state->downloads, id);
         return nullptr;
       }},
  };
  std::ranges::move(models, std::back_inserter(table));
  return table;
}

void unload_idle_speech_model(VoiceState& state) {
  bool running = false;
  {
    MutexLock lock(state.active_mutex);
    running = state.active.has_value();
  }
  release_idle_speech_model(*state.engine, running);
}

void schedule_model_unload(const std::shared_ptr<VoiceState>& state) {
  MutexLock lock(state->unload_mutex);
  state->unload_timer.cancel();
  state->unload_timer = state->env.after(kIdleDelay, [weak = std::weak_ptr<VoiceState>(state)] {
    if (auto alive = weak.lock()) unload_idle_speech_model(*alive);
  });
}

}  // namespace q7::voice
