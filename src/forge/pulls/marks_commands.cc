// `pr_seen_mark`, `pr_seen_get`, `pr_notify_claim`, `pr_viewed_set` and `pr_viewed_set_many`: the user's marks
// of what they looked at, kept in the data folder, and on GitHub for files viewed there.
#include <fmt/format.h>

#include "core/app_dirs.h"
#include "core/clock.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/fallbacks_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/state_command.h"
#include "forge/pulls/comment_internal.h"
#include "forge/pulls/host_ops.h"
#include "forge/pulls/marks_internal.h"
#include "git/paths.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;

constexpr size_t kViewedBatch = 50;
constexpr size_t kViewedMaxFiles = 5000;

std::expected<fs::path, std::string> data_dir() {
  auto data = app_data_dir();
  if (!data) return std::unexpected("cannot resolve data dir: " + data.error());
  return *data;
}

CommandResult seen_mark(const CallContext& call, const Json& args) {
  ArgReader reader("pr_seen_mark", args);
  auto entries_json = reader.required<Json>("entries");
  auto accounts = reader.optional<std::vector<std::string>>("baselineAccounts").value_or(std::vector<std::string>{});
  if (!reader.ok()) return std::unexpected(reader.error());
  std::vector<SeenEntry> entries;
  if (!entries_json.is_array())
    return std::unexpected("invalid args `entries` for command `pr_seen_mark`: expected a list");
  for (const auto& item : entries_json) {
    if (!item.is_object())
      return std::unexpected("invalid args `entries` for command `pr_seen_mark`: expected an object");
    RecordReader r(item);
    SeenEntry entry{.key = r.required<std::string>("key"), .updatedAt = r.required<std::string>("updatedAt")};
    if (!r.ok()) return std::unexpected("invalid args `entries` for command `pr_seen_mark`: " + r.error().text());
    entries.push_back(std::move(entry));
  }
  int64_t now = std::max<int64_t>(unix_millis_now(), 0);
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  auto changed = mark_prs_seen(*data, entries, accounts, now);
  if (!changed) return std::unexpected(forge_error_display(changed.error()));
  if (*changed && call.events) call.events->emit("pulls-seen", nullptr);
  return nullptr;
}

CommandResult seen_get(const CallContext&, const Json&) {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  return text_answer(seen_store_json(read_seen_store(*data)));
}

struct ViewedFile {
  std::string path;
  std::optional<std::string> blobSha;
};

// Elements are {"path","blobSha"} objects or [path, blobSha or null] pairs.
std::expected<std::vector<ViewedFile>, std::string> read_viewed_files(const Json& files) {
  auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid args `files` for command `pr_viewed_set_many`: {}", why));
  };
  if (!files.is_array()) return refuse("expected a list");
  std::vector<ViewedFile> out;
  out.reserve(files.size());
  for (const auto& item : files) {
    if (item.is_array() && item.size() == 2 && item[0].is_string() && (item[1].is_string() || item[1].is_null())) {
      out.push_back(
          {item[0].get<std::string>(), item[1].is_string() ? std::optional(item[1].get<std::string>()) : std::nullopt});
      continue;
    }
    if (!item.is_object()) return refuse("expected a file");
    RecordReader r(item);
    ViewedFile file{.path = r.required<std::string>("path"), .blobSha = r.optional<std::string>("blobSha")};
    if (!r.ok()) return refuse(r.error().text());
    out.push_back(std::move(file));
  }
  return out;
}

// A path that names no file ("", ".", "/") is refused before anything is stored or sent: a host would be asked
// to mark a file without a name.
ForgeResult<void> check_viewed_path(std::string_view path) {
  auto split = git::split_safe_relative_path(path);
  if (!split) return std::unexpected(ForgeError::bad(split.error()));
  if (split->empty()) return std::unexpected(ForgeError::bad("empty path"));
  return {};
}

std::expected<void, std::string> save_local_marks(const PrTarget& target, const std::vector<ViewedFile>& files,
                                                  bool viewed) {
  auto data = data_dir();
  if (!data) return std::unexpected(data.error());
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  items.reserve(files.size());
  for (const auto& file : files) {
    items.emplace_back(file.path, viewed ? std::optional(or_viewed(file.blobSha)) : std::nullopt);
  }
  auto key = target.key.canonical();
  auto saved = run_blocking([&] { return save_viewed_marks(*data, key, items); });
  if (!saved) return std::unexpected(saved.error());
  return *saved;
}

// The pull request's node id on a host that keeps viewed marks, after the detail and the host guard.
ForgeResult<std::string> viewed_node_id(ForgeState& state, const PrTarget& target) {
  auto detail = cached_pr_detail(state, target);
  if (!detail) return std::unexpected(detail.error());
  if (host_ops(target.account.kind).mark_viewed == nullptr) {
    return std::unexpected(ForgeError::bad("this code host has no server viewed state"));
  }
  if (!detail->nodeId) return std::unexpected(ForgeError::notfound("pull request not loaded"));
  return *detail->nodeId;
}

CommandResult viewed_set(ForgeState& state, const Json& args) {
  ArgReader reader("pr_viewed_set", args);
  auto key = reader.required<std::string>("key");
  auto path = reader.required<std::string>("path");
  auto viewed = reader.required<bool>("viewed");
  auto blob = reader.optional<std::string>("blobSha");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  if (auto checked = check_viewed_path(path); !checked) return std::unexpected(forge_error_display(checked.error()));
  if (!account_capabilities(*target).viewedServer) {
    auto saved = save_local_marks(*target, {{path, blob}}, viewed);
    if (!saved) return std::unexpected(saved.error());
    return nullptr;
  }
  auto node = viewed_node_id(state, *target);
  if (!node) return std::unexpected(forge_error_display(node.error()));
  auto sent = host_ops(target->account.kind).mark_viewed(state, *target, *node, path, viewed);
  if (!sent) return std::unexpected(forge_error_display(sent.error()));
  return nullptr;
}

}  // namespace

std::expected<ViewedSetAnswer, std::string> set_file_viewed_state(ForgeState& state, std::string_view key,
                                                                  const Json& files_json, bool viewed) {
  if (files_json.is_array() && files_json.size() > kViewedMaxFiles) {
    return std::unexpected(forge_error_display(ForgeError::bad("too many files")));
  }
  auto files = read_viewed_files(files_json);
  if (!files) return std::unexpected(files.error());
  for (const auto& file : *files) {
    if (auto checked = check_viewed_path(file.path); !checked) {
      return std::unexpected(forge_error_display(checked.error()));
    }
  }
  auto target = resolve_pr_target(state, key);
  if (!target) return std::unexpected(forge_error_display(target.error()));
  if (!account_capabilities(*target).viewedServer) {
    // Plain texts: the data folder, the store and the task speak for themselves.
    if (auto saved = save_local_marks(*target, *files, viewed); !saved) return std::unexpected(saved.error());
    return ViewedSetAnswer{};
  }
  auto node = viewed_node_id(state, *target);
  if (!node) return std::unexpected(forge_error_display(node.error()));
  auto mark_batch = host_ops(target->account.kind).mark_viewed_batch;
  ViewedSetAnswer answer;
  for (size_t start = 0; start < files->size(); start += kViewedBatch) {
    std::vector<std::string> batch;
    for (size_t i = start; i < std::min(files->size(), start + kViewedBatch); ++i) batch.push_back((*files)[i].path);
    auto sent = mark_batch(state, *target, *node, batch, viewed);
    if (!sent) {
      if (start == 0) return std::unexpected(forge_error_display(sent.error()));
      for (size_t i = start; i < files->size(); ++i) answer.refused.push_back((*files)[i].path);
      if (!answer.error) answer.error = forge_error_display(sent.error());
      break;
    }
    answer.refused.insert(answer.refused.end(), sent->refused.begin(), sent->refused.end());
    if (!answer.error && sent->message) answer.error = sent->message;
  }
  return answer;
}

void add_marks_commands(ForgeState& state, CommandTable& table) {
  table.push_back({"pr_seen_mark", CommandMode::kSpawned, seen_mark});
  table.push_back({"pr_seen_get", CommandMode::kSpawned, seen_get});
  table.push_back(
      {"pr_notify_claim", CommandMode::kSpawned, [&state](const CallContext& call, const Json&) -> CommandResult {
         return claim_notifications(state, call.window);
       }});
  table.push_back(state_command(state, "pr_viewed_set", viewed_set));
  table.push_back(
      {"pr_viewed_set_many", CommandMode::kSpawned, [&state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader reader("pr_viewed_set_many", args);
         auto key = reader.required<std::string>("key");
         auto files = reader.required<Json>("files");
         auto viewed = reader.required<bool>("viewed");
         if (!reader.ok()) return std::unexpected(reader.error());
         auto answer = set_file_viewed_state(state, key, files, viewed);
         if (!answer) return std::unexpected(answer.error());
         OrderedJson out = OrderedJson::object();
         out["refused"] = answer->refused;
         out["error"] = answer->error ? OrderedJson(*answer->error) : OrderedJson(nullptr);
         return out;
       }});
}

bool claim_notifications(ForgeState& state, const std::string& window) {
  MutexLock lock(state.notify_owner.mutex);
  auto& owner = state.notify_owner.value;
  // The owner's label is cleared when its window closes, so a label still held names an open window.
  if (!owner || *owner == window) {
    owner = window;
    return true;
  }
  return false;
}

}  // namespace q7::forge
