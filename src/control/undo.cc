// The undo journal of agent file writes and its interface commands.
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>

#include "control/control_dir.h"
#include "control/control_state.h"
#include "control/redact.h"
#include "control/undo_internal.h"
#include "secrets/secret_paths.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/runtime.h"

namespace q7::control {
namespace {

constexpr uint64_t kMaxAgeMs = 604800000;         // 7 days
constexpr uint64_t kMaxJournalBytes = 209715200;  // 200 MiB
constexpr size_t kMaxBeforeBytes = 20971520;      // 20 MiB
constexpr size_t kMaxPathBytes = 4096;

uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

struct UndoFile {
  std::filesystem::path path;
  std::string token;
  uint64_t size = 0;
  uint64_t modified = 0;
};

std::vector<UndoFile> list_undo_files(const std::filesystem::path& folder) {
  std::vector<UndoFile> files;
  std::error_code ec;
  auto dir = folder / "undo";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    std::string token = name.ends_with(".json") ? name.substr(0, name.size() - 5) : std::string();
    if (!name.ends_with(".json") || !is_valid_undo_token(token)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    files.push_back({it->path(), token, static_cast<uint64_t>(st.st_size), mtime_ms(st)});
  }
  return files;
}

void prune_undo_journal(const std::filesystem::path& folder, uint64_t now) {
  auto files = list_undo_files(folder);
  std::vector<UndoFile> kept;
  for (auto& file : files) {
    std::error_code ignored;
    if (now > file.modified && now - file.modified > kMaxAgeMs) {
      std::filesystem::remove(file.path, ignored);
    } else {
      kept.push_back(std::move(file));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
  uint64_t total = 0;
  for (const auto& file : kept) total += file.size;
  for (size_t i = 0; i < kept.size() && total > kMaxJournalBytes; ++i) {
    std::error_code ignored;
    std::filesystem::remove(kept[i].path, ignored);
    total -= kept[i].size;
  }
}

// The refusal when the written file is a secret store (q7's own secret files, the control folder with the
// journal itself, other tools' credentials): their content must never be copied into a record.
std::optional<std::string> secret_file_refusal(const std::filesystem::path& folder, const std::string& root,
                                               const std::string& path) {
  auto target = (std::filesystem::path(root) / path).lexically_normal();
  auto roots = protected_roots();
  roots.push_back(folder.lexically_normal());
  if (auto found = find_secret_stores(target, false, roots)) return "not undoable: " + *found;
  return std::nullopt;
}

}  // namespace

bool is_valid_undo_token(std::string_view token) {
  if (token.empty() || token.size() > 64 || token.front() == '.') return false;
  return std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<NewRecord, std::string> read_new_record(const Json& value) {
  RecordReader r(value);
  NewRecord record;
  record.token = r.required<std::string>("token");
  record.kind = r.required<std::string>("kind");
  record.label = r.required<std::string>("label");
  record.root = r.required<std::string>("root");
  record.path = r.optional<std::string>("path");
  record.before = r.optional<std::string>("before");
  record.written = r.optional<std::string>("written");
  record.from = r.optional<std::string>("from");
  record.to = r.optional<std::string>("to");
  record.raw_path = r.optional<std::string>("rawPath");
  if (!r.ok()) return std::unexpected(r.error().message);
  return record;
}

std::expected<void, std::string> put_undo_record(const std::filesystem::path& folder, const NewRecord& record,
                                                 uint64_t now) {
  if (!is_valid_undo_token(record.token)) return std::unexpected("bad undo token");
  auto too_long = [](const std::optional<std::string>& text) { return text && text->size() > kMaxPathBytes; };
  if (record.root.empty() || record.root.size() > kMaxPathBytes || record.label.size() > kMaxPathBytes ||
      too_long(record.path) || too_long(record.from) || too_long(record.to) || too_long(record.raw_path)) {
    return std::unexpected("bad undo record");
  }
  std::optional<std::string> bytes;  // the written file's name as the system has it
  if (record.raw_path) {
    auto read = path_argument(Json{{"raw", *record.raw_path}});
    if (!read) return std::unexpected("bad undo record");
    bytes = std::move(*read);
  }
  bool write = record.kind == "write";
  if (!write && record.kind != "rename") return std::unexpected("unknown undo kind " + record.kind);
  if (write && (!record.path || !record.written)) return std::unexpected("a write Undo needs path and written");
  if (write && record.before && record.before->size() > kMaxBeforeBytes) {
    return std::unexpected("not undoable: the file is too large");
  }
  if (!write && (!record.from || !record.to)) return std::unexpected("a rename Undo needs from and to");
  if (write) {
    if (auto refusal = secret_file_refusal(folder, record.root, bytes.value_or(*record.path))) {
      return std::unexpected(*refusal);
    }
  }

  OrderedJson entry = OrderedJson::object();
  put_fields(entry, "token", record.token, "kind", record.kind, "label", record.label, "root", record.root);
  if (write) {
    entry["path"] = *record.path;
    if (record.raw_path) entry["rawPath"] = *record.raw_path;
    if (record.before) entry["before"] = *record.before;
    entry["writtenSha"] = sha256_hex(*record.written);
  } else {
    entry["from"] = *record.from;
    entry["to"] = *record.to;
  }
  entry["at"] = now;
  auto dir = folder / "undo";
  if (auto made = create_owner_only_dir(folder); !made) return std::unexpected(made.error());
  if (auto made = create_owner_only_dir(dir); !made) return std::unexpected(made.error());
  AtomicWriteOptions options;
  options.force_mode = 0600;
  if (auto written = atomic_write_file(dir / (record.token + ".json"), to_compact(entry), options); !written) {
    return std::unexpected(written.error().message);
  }
  prune_undo_journal(folder, now);
  return {};
}

std::optional<OrderedJson> get_undo_record(const std::filesystem::path& folder, const std::string& token,
                                           const std::optional<std::string>& current, uint64_t now) {
  if (!is_valid_undo_token(token)) return std::nullopt;
  auto path = folder / "undo" / (token + ".json");
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::error_code ignored;
  auto value = parse_json(*text);
  const Json record = value ? *value : Json();
  RecordReader r(record);
  auto kind = r.required<std::string>("kind");
  auto label = r.required<std::string>("label");
  auto root = r.required<std::string>("root");
  auto at = r.required<uint64_t>("at");
  r.required<std::string>("token");
  auto file_path = r.optional<std::string>("path");
  auto before = r.optional<std::string>("before");
  auto written_sha = r.optional<std::string>("writtenSha");
  auto from = r.optional<std::string>("from");
  auto to = r.optional<std::string>("to");
  auto raw_path = r.optional<std::string>("rawPath");
  if (!value || !r.ok()) {
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  uint64_t age = now > at ? now - at : 0;
  if (age > kMaxAgeMs) {
    std::filesystem::remove(path, ignored);
    return std::nullopt;
  }
  OrderedJson view = OrderedJson::object();
  view["kind"] = kind;
  view["label"] = label;
  view["root"] = root;
  if (file_path) view["path"] = *file_path;
  if (raw_path) view["rawPath"] = *raw_path;
  view["before"] = before ? OrderedJson(*before) : OrderedJson(nullptr);
  view["created"] = written_sha.has_value() && !before.has_value();
  if (from) view["from"] = *from;
  if (to) view["to"] = *to;
  view["unchanged"] = current && written_sha ? sha256_hex(*current) == *written_sha : kind == "rename";
  view["at"] = at;
  return view;
}

void forget_undo_record(const std::filesystem::path& folder, const std::string& token) {
  if (!is_valid_undo_token(token)) return;
  std::error_code ignored;
  std::filesystem::remove(folder / "undo" / (token + ".json"), ignored);
}

std::vector<std::string> undo_record_tokens(const std::filesystem::path& folder, uint64_t now) {
  prune_undo_journal(folder, now);
  auto files = list_undo_files(folder);
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
  std::vector<std::string> tokens;
  for (auto& file : files) tokens.push_back(std::move(file.token));
  return tokens;
}

namespace {

// Undo acts only on what the entry's own call did: a record whose file is not the target its activity entry
// logged (a record written by something else under the entry's token) is refused. The target was logged through
// the display cleaning, so the record's names are compared in that form.
std::optional<std::string> record_not_of_its_call(ControlState& state, const std::string& token,
                                                  const OrderedJson& record) {
  std::optional<Json> target;
  {
    MutexLock lock(state.activity_mutex);
    for (const auto& entry : state.activity) {
      if (entry.undo && entry.undo->value("token", "") == token) target = entry.target;
    }
  }
  if (!target) return std::nullopt;
  auto named = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? clean_display_text(it->get<std::string>()) : std::string();
  };
  const bool same = target->value("kind", "") == "file" && target->value("root", "") == named("root") &&
                    target->value("path", "") == named("path") && target->value("rawPath", "") == named("rawPath");
  if (same) return std::nullopt;
  return "the undo record names " + named("path") + ", which the call of its activity entry did not write";
}

}  // namespace

CommandTable undo_commands(std::shared_ptr<ControlState> state) {
  CommandTable table;
  table.push_back(
      {"control_undo_put",
       CommandMode::kSpawned,
       [state](const CallContext& call, const Json& args) -> CommandResult {
         const Json* value = args.is_object() && args.contains("record") ? &args["record"] : nullptr;
         if (value == nullptr || value->is_null()) {
           return std::unexpected(
               "invalid args `record` for command `control_undo_put`: command control_undo_put missing "
               "required key record");
         }
         auto record = read_new_record(*value);
         if (!record) {
           return std::unexpected("invalid args `record` for command `control_undo_put`: " + record.error());
         }
         auto folder = state->folder;
         auto stored = run_blocking([folder, record = *record] { return put_undo_record(folder, record, now_ms()); });
         if (!stored) return std::unexpected(stored.error());
         if (!*stored) return std::unexpected(stored->error());
         call.events->emit("control:undo-kept", Json{{"token", record->token}});
         return Json(nullptr);
       },
       {"record.before", "record.written"}});
  table.push_back(
      {"control_undo_get", CommandMode::kSpawned, [state](const CallContext&, const Json& args) -> CommandResult {
         ArgReader a("control_undo_get", args);
         auto token = a.required<std::string>("token");
         auto current = a.optional<std::string>("current");
         if (!a.ok()) return std::unexpected(a.error());
         auto folder = state->folder;
         auto view = run_blocking([&] { return get_undo_record(folder, token, current, now_ms()); });
         if (!view) return std::unexpected(view.error());
         if (*view) {
           if (auto other = record_not_of_its_call(*state, token, **view)) return std::unexpected(*other);
         }
         return view->value_or(OrderedJson(nullptr));
       }});
  table.push_back({"control_undo_forget", CommandMode::kSpawned,
                   [state](const CallContext& call, const Json& args) -> CommandResult {
                     ArgReader a("control_undo_forget", args);
                     auto token = a.required<std::string>("token");
                     if (!a.ok()) return std::unexpected(a.error());
                     auto folder = state->folder;
                     auto done = run_blocking([&] { forget_undo_record(folder, token); });
                     if (!done) return std::unexpected(done.error());
                     call.events->emit("control:undo-forgotten", Json{{"token", token}});
                     return Json(nullptr);
                   }});
  table.push_back(
      {"control_undo_tokens", CommandMode::kSpawned, [state](const CallContext&, const Json&) -> CommandResult {
         auto folder = state->folder;
         auto tokens = run_blocking([&] { return undo_record_tokens(folder, now_ms()); });
         if (!tokens) return std::unexpected(tokens.error());
         return Json(*tokens);
       }});
  return table;
}

}  // namespace q7::control
