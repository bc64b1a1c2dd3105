// One pull request from its host: the detail with the change check before it, the changed files and the
// conversations through the host table, and the `pr_get`, `pr_files` and `pr_threads` commands that run them.
#include <fmt/format.h>

#include "forge/core/pulls_internal.h"
#include "forge/core/state_command.h"
#include "forge/core/text_internal.h"
#include "forge/pulls/host_files_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/keyed_read.h"

namespace q7::forge {
namespace {

ForgeResult<HostPull> load_pull(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::pull, "pull-request details", state, target);
}

ForgeResult<bool> host_head_changed(ForgeState& state, const PrTarget& target, const std::optional<SinceArg>& since) {
  return run_host_op(&HostOps::head_changed, "change checks", state, target, since);
}

CachedPrDetail cache_entry(const PrDetail& d, std::optional<std::string> node_id) {
  return {.baseSha = d.baseSha,
          .headSha = d.headSha,
          .startSha = d.startSha,
          .baseRef = d.summary.baseRef,
          .headRef = d.summary.headRef,
          .headRepo = d.headRepo.value_or(""),
          .crossRepo = d.crossRepo,
          .nodeId = std::move(node_id)};
}

std::expected<SinceArg, std::string> read_since(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct SinceArg with 2 elements", value.size()));
    }
    return SinceArg{value[0], value[1]};
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct SinceArg"));
  SinceArg since;
  for (auto [key, out] : {std::pair{"updatedAt", &since.updatedAt}, {"headSha", &since.headSha}}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
    *out = it->get<std::string>();
  }
  return since;
}

CommandResult pr_get(ForgeState& state, const Json& args) {
  ArgReader reader("pr_get", args);
  auto key = reader.required<std::string>("key");
  auto if_changed = reader.optional<bool>("ifChanged");
  auto since_value = reader.optional<Json>("since");
  if (!reader.ok()) return std::unexpected(reader.error());
  std::optional<SinceArg> since;
  if (since_value) {
    auto read = read_since(*since_value);
    if (!read) return std::unexpected("invalid args `since` for command `pr_get`: " + read.error());
    since = std::move(*read);
  }
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  auto outcome =
      command_outcome(state, *target, detect_pr_head_change(state, *target, if_changed.value_or(false), since));
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return nullptr;
  return OrderedJson::parse(pr_detail_to_json(**outcome));
}

// `notes: true` asks for the list with what it leaves out: {"<list>": [...], "refused": n}, n the elements the
// host refused to show (the window's "not shown" note); without it the answer is the list itself.
std::expected<bool, std::string> wants_notes(const char* command, const Json& args) {
  ArgReader reader(command, args);
  const bool notes = reader.optional<bool>("notes").value_or(false);
  if (!reader.ok()) return std::unexpected(reader.error());
  return notes;
}

CommandResult with_notes(ForgeState& state, const char* list, const PrTarget& target, std::string list_json) {
  return text_answer(
      fmt::format(R"({{"{}":{},"refused":{}}})", list, list_json, refused_in_latest_read(state, list, target)));
}

CommandResult pr_files(ForgeState& state, const Json& args) {
  auto notes = wants_notes("pr_files", args);
  if (!notes) return std::unexpected(notes.error());
  return run_keyed_read(state, "pr_files", args, load_pr_files, [&](const PrTarget& target, const auto& files) {
    return *notes ? with_notes(state, "files", target, pr_files_to_json(files)) : text_answer(pr_files_to_json(files));
  });
}

// The conversations at the head of the loaded detail, where one is cached.
ForgeResult<std::vector<PrThread>> threads_at_loaded_head(ForgeState& state, const PrTarget& target) {
  std::optional<std::string> head;
  {
    MutexLock lock(state.pr_details.mutex);
    auto it = state.pr_details.value.find(target.key.canonical());
    if (it != state.pr_details.value.end()) head = it->second.headSha;
  }
  return load_pr_threads(state, target, head);
}

CommandResult pr_threads(ForgeState& state, const Json& args) {
  auto notes = wants_notes("pr_threads", args);
  if (!notes) return std::unexpected(notes.error());
  return run_keyed_read(state, "pr_threads", args, threads_at_loaded_head,
                        [&](const PrTarget& target, const auto& threads) {
                          return *notes ? with_notes(state, "threads", target, pr_threads_to_json(threads))
                                        : text_answer(pr_threads_to_json(threads));
                        });
}

}  // namespace

ForgeResult<PrDetail> fetch_pr_detail(ForgeState& state, const PrTarget& target) {
  auto pull = load_pull(state, target);
  if (!pull) return std::unexpected(pull.error());
  CachedPrDetail entry = cache_entry(pull->detail, pull->node_id.empty() ? std::nullopt : std::optional(pull->node_id));
  std::string key = target.key.canonical();
  MutexLock lock(state.pr_details.mutex);
  auto& cache = state.pr_details.value;
  if (!cache.contains(key) && cache.size() >= kDetailCacheBound) cache.clear();
  cache.insert_or_assign(std::move(key), std::move(entry));
  return std::move(pull->detail);
}

ForgeResult<CachedPrDetail> cached_pr_detail(ForgeState& state, const PrTarget& target) {
  std::string key = target.key.canonical();
  auto look = [&]() -> std::optional<CachedPrDetail> {
    MutexLock lock(state.pr_details.mutex);
    auto it = state.pr_details.value.find(key);
    if (it == state.pr_details.value.end()) return std::nullopt;
    return it->second;
  };
  if (auto entry = look()) return std::move(*entry);
  if (auto loaded = fetch_pr_detail(state, target); !loaded) return std::unexpected(loaded.error());
  if (auto entry = look()) return std::move(*entry);
  return std::unexpected(ForgeError::notfound("pull request not loaded"));
}

ForgeResult<std::optional<PrDetail>> detect_pr_head_change(ForgeState& state, const PrTarget& target, bool if_changed,
                                                           const std::optional<SinceArg>& since) {
  bool cached;
  {
    MutexLock lock(state.pr_details.mutex);
    cached = state.pr_details.value.contains(target.key.canonical());
  }
  if (if_changed && (cached || since)) {
    auto changed = host_head_changed(state, target, since);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return std::optional<PrDetail>();
  }
  auto detail = fetch_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  return std::optional<PrDetail>(std::move(*detail));
}

std::string refused_list_key(std::string_view list, const PrTarget& target) {
  return fmt::format("{} {}", list, target.key.canonical());
}

size_t refused_in_latest_read(ForgeState& state, std::string_view list, const PrTarget& target) {
  MutexLock lock(state.refused_elements.mutex);
  auto it = state.refused_elements.value.find(refused_list_key(list, target));
  return it == state.refused_elements.value.end() ? 0 : it->second;
}

ForgeResult<std::vector<PrFileEntry>> load_pr_files(ForgeState& state, const PrTarget& target) {
  return run_host_op(&HostOps::files, "file lists", state, target);
}

ForgeResult<std::vector<PrThread>> load_pr_threads(ForgeState& state, const PrTarget& target,
                                                   const std::optional<std::string>& head) {
  return run_host_op(&HostOps::conversations, "conversations", state, target, head);
}

void add_pull_request_loading_commands(ForgeState& state, CommandTable& table) {
  table.push_back(state_command(state, "pr_get", pr_get));
  table.push_back(state_command(state, "pr_files", pr_files));
  table.push_back(state_command(state, "pr_threads", pr_threads));
}

}  // namespace q7::forge
