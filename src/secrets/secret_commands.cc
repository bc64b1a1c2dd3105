#include "secrets/secret_commands.h"

#include "core/app_dirs.h"
#include "project/paths.h"
#include "secrets/agent_reach.h"
#include "secrets/secret_paths.h"
#include "util/runtime.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

CommandResult secret_list(SecretStore& store, const CallContext&, const Json&) {
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto listed = run_blocking([&] { return store.list_keys(*folder); });
  if (!listed) return std::unexpected(listed.error());
  if (!*listed) return std::unexpected(listed->error());
  return Json(**listed);
}

CommandResult secret_set(SecretStore& store, const CallContext& call, const Json& args) {
  ArgReader reader("secret_set", args);
  auto provider = reader.required<std::string>("provider");
  auto value = reader.optional<std::string>("value");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto put = run_blocking([&] {
    return store.set_provider_secret(*folder, provider, value ? std::optional<std::string_view>(*value) : std::nullopt);
  });
  if (!put) return std::unexpected(put.error());
  if (!*put) return std::unexpected(put->error());
  call.events->emit("secrets:changed", nullptr);
  if (**put == PutOutcome::kStoredInFile) return Json(std::string(kStoredInFileNotice));
  return nullptr;
}

CommandResult secret_holder(SecretStore& store, const CallContext&, const Json& args) {
  ArgReader reader("secret_holder", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto folder = app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  auto holder = run_blocking([&] { return store.holder(*folder, key); });
  if (!holder) return std::unexpected(holder.error());
  if (!*holder) return std::unexpected(holder->error());
  auto text = secret_holder_text(**holder, *folder);
  return Json{{"store", text.store ? Json(*text.store) : Json(nullptr)}, {"note", text.note}};
}

CommandResult secret_keyring(const SecretStore& store, const CallContext&, const Json&) {
  auto note = store.keychain_silence();
  return Json{{"silent", note.has_value()}, {"note", note ? Json(*note) : Json(nullptr)}};
}

CommandResult fs_secret_stores(const CallContext&, const Json& args) {
  ArgReader reader("fs_secret_stores", args);
  auto paths = reader.paths("paths");  // a name that is not UTF-8 as {"raw": ...}
  auto deep = reader.required<std::vector<std::string>>("deep");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto answers = run_blocking([&] { return scan_protected_paths(paths, deep); });
  if (!answers) return std::unexpected(answers.error());
  Json out = Json::array();
  for (auto& answer : *answers) out.push_back(answer ? Json(std::move(*answer)) : Json(nullptr));
  return out;
}

// One named path of an agent's call that reads or may change it (`change`): an absolute path, or a path
// relative to a project root (the root judged first). A relative path that leaves an existing root through a
// link or ".." is refused here as the call's own body would refuse it, so the user is never asked about a call
// that cannot run.
std::optional<std::string> reach_of(const std::optional<std::string>& root, const std::string& path, bool change,
                                    const std::vector<OffLimitsPlace>& places) {
  if (!root) return agent_reach_refusal(fs::path(path), places, change);
  fs::path base = canonical_form(*root).value_or(fs::path(*root));
  if (auto refusal = agent_reach_refusal(base, places, change)) return refusal;
  auto inside = resolve_project_path(base, path);
  std::error_code ec;
  if (!inside && inside.error() == kPathOutsideProject && fs::is_directory(base, ec)) {
    // Where it leads is named when that is a protected place; else the body's own words.
    if (auto refusal = agent_reach_refusal(base / path, places, change)) return refusal;
    return std::string(kPathOutsideProject);
  }
  // The link's target too; a final link that leads nowhere is left to the body, which may act on the link.
  for (const auto& resolved : {inside, resolve_project_target(base, path)}) {
    if (!resolved) continue;
    if (auto refusal = agent_reach_refusal(*resolved, places, change)) return refusal;
  }
  return std::nullopt;
}

CommandResult fs_agent_reach(const CallContext&, const Json& args) {
  ArgReader reader("fs_agent_reach", args);
  auto list = reader.required<Json>("paths");
  // A call that does not say it only reads is judged as one that may change what it names.
  const bool change = reader.optional<bool>("change").value_or(true);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (!list.is_array()) return std::unexpected(invalid_args_text("paths", "fs_agent_reach", "expected an array"));
  struct Named {
    std::optional<std::string> root;
    std::string path;
  };
  std::vector<Named> named;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    const std::string where = "paths[" + std::to_string(i) + "]";
    if (!item.is_object()) return std::unexpected(invalid_args_text(where, "fs_agent_reach", "expected an object"));
    ArgReader member("fs_agent_reach", item);
    auto root = member.optional<std::string>("root");
    auto path = member.path("path");
    if (!member.ok()) return std::unexpected(member.error());
    named.push_back({std::move(root), std::move(path)});
  }
  auto answers = run_blocking([&] {
    const auto places = off_limits_places();
    std::vector<std::optional<std::string>> out;
    out.reserve(named.size());
    for (const auto& one : named) out.push_back(reach_of(one.root, one.path, change, places));
    return out;
  });
  if (!answers) return std::unexpected(answers.error());
  Json out = Json::array();
  for (auto& answer : *answers) out.push_back(answer ? Json(std::move(*answer)) : Json(nullptr));
  return out;
}

}  // namespace

CommandTable secret_commands(SecretStore& store) {
  return {
      {"secret_list", CommandMode::kSpawned,
       [&store](const CallContext& call, const Json& args) { return secret_list(store, call, args); }},
      {"secret_set", CommandMode::kSpawned,
       [&store](const CallContext& call, const Json& args) { return secret_set(store, call, args); }},
      {"secret_holder", CommandMode::kSpawned,
       [&store](const CallContext& call, const Json& args) { return secret_holder(store, call, args); }},
      {"secret_keyring", CommandMode::kSpawned,
       [&store](const CallContext& call, const Json& args) { return secret_keyring(store, call, args); }},
      {"fs_secret_stores", CommandMode::kSpawned, fs_secret_stores},
      {"fs_agent_reach", CommandMode::kSpawned, fs_agent_reach},
  };
}

CommandTable secret_commands() { return secret_commands(process_secret_store()); }

}  // namespace q7
