#include "stores/kv_store.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/app_dirs.h"
#include "stores/store_lock.h"
#include "util/files.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace {

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 128 || key.front() == '.') return false;
  for (char c : key) {
    bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// A key's file as read: its value (null when absent), or why it does not parse.
struct KvFile {
  Json value;
  std::optional<std::string> unparsable;
};

std::expected<KvFile, std::string> read_kv_file(const std::filesystem::path& path, std::string_view key) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().sys_errno == ENOENT) return KvFile{};
    return std::unexpected("cannot read " + std::string(key) + ": " + bytes.error().message);
  }
  auto value = parse_json(*bytes);
  if (!value) return KvFile{nullptr, value.error().message};
  return KvFile{std::move(*value), std::nullopt};
}

CommandResult kv_load(const CallContext& call, const Json& args) {
  ArgReader reader("kv_load", args);
  auto key = reader.required<std::string>("key");
  if (!reader.ok()) return std::unexpected(reader.error());
  auto folder = app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  std::optional<std::filesystem::path> aside;
  auto read = run_blocking([&] { return kv_store_read(*folder, key, &aside); });
  if (!read) return std::unexpected(read.error());
  if (aside && call.events) {
    OrderedJson payload = OrderedJson::object();
    payload["file"] = "store/" + key + ".json";
    payload["keptAs"] = "store/" + to_valid_utf8(aside->filename().string());
    call.events->emit_to(call.window, "store:set-aside", payload);
  }
  return *read;
}

CommandResult kv_save(const CallContext&, const Json& args) {
  ArgReader reader("kv_save", args);
  auto key = reader.required<std::string>("key");
  Json value = reader.optional<Json>("value").value_or(nullptr);
  if (!reader.ok()) return std::unexpected(reader.error());
  if (is_reserved_store_key(key)) return std::unexpected("reserved store key: " + key);
  auto folder = app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  auto written = run_blocking([&] { return kv_store_write(*folder, key, value); });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(written->error());
  return nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> kv_store_path(const std::filesystem::path& folder,
                                                                std::string_view key) {
  if (!valid_key(key)) return std::unexpected("invalid store key: " + std::string(key));
  return folder / "store" / (std::string(key) + ".json");
}

std::expected<Json, std::string> kv_store_read(const std::filesystem::path& folder, std::string_view key,
                                               std::optional<std::filesystem::path>* set_aside) {
  auto path = kv_store_path(folder, key);
  if (!path) return std::unexpected(path.error());
  auto read = read_kv_file(*path, key);
  if (!read) return std::unexpected(read.error());
  if (!read->unparsable || is_reserved_store_key(key)) return std::move(read->value);
  // Set aside so that the next save cannot replace it unseen: under the writers' lock, and only when it still
  // does not parse then, so that a value saved meanwhile is never the one moved.
  std::lock_guard guard(store_lock());
  read = read_kv_file(*path, key);
  if (!read) return std::unexpected(read.error());
  if (!read->unparsable) return std::move(read->value);
  auto moved =
      set_aside_unreadable(*path, "store key " + std::string(key) + " cannot be read (" + *read->unparsable + ")");
  if (moved && set_aside) *set_aside = *moved;
  return nullptr;
}

std::expected<void, std::string> kv_store_write(const std::filesystem::path& folder, std::string_view key,
                                                const Json& value) {
  auto path = kv_store_path(folder, key);
  if (!path) return std::unexpected(path.error());
  std::lock_guard guard(store_lock());
  if (value.is_null()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("cannot delete " + std::string(key) + ": " + system_message(errno));
    }
    return {};
  }
  // Stored values are the user's data (sessions, drafts): readable by the user only.
  if (auto written = atomic_write_file(*path, to_compact(value), {.new_file_mode = 0600, .force_mode = 0600});
      !written) {
    return std::unexpected("cannot save " + path->string() + ": " + written.error().message);
  }
  return {};
}

bool is_reserved_store_key(std::string_view key) {
  return key == "session" || key == "workspaces" || key == "workspace-session";
}

CommandTable kv_commands() {
  return {
      {"kv_load", CommandMode::kSpawned, kv_load},
      {"kv_save", CommandMode::kSpawned, kv_save, {"value"}},
  };
}

}  // namespace q7
