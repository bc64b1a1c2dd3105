#include "agents/manifest.h"

#include <chrono>

#include "agents/agent_files.h"
#include "util/files.h"
#include "util/json.h"

namespace q7::agents {
namespace {

OrderedJson item_json(const Item& item) {
  OrderedJson out = OrderedJson::object();
  if (const auto* file = std::get_if<FileItem>(&item)) {
    out["kind"] = "file";
    put_fields(out, "path", file->path, "created", file->created, "backup", value_or_null(file->backup), "sha",
               file->sha);
    if (!file->dirs.empty()) out["dirs"] = file->dirs;
  } else if (const auto* dir = std::get_if<DirItem>(&item)) {
    out["kind"] = "dir";
    out["path"] = dir->path;
    out["backup"] = value_or_null(dir->backup);
    if (!dir->dirs.empty()) out["dirs"] = dir->dirs;
  } else {
    const auto& command = std::get<CommandItem>(item);
    out["kind"] = "command";
    out["run"] = command.run;
    out["undo"] = command.undo;
  }
  return out;
}

std::expected<Item, std::string> read_item(const Json& value) {
  if (!value.is_object()) return std::unexpected("an item is not an object");
  RecordReader reader(value);
  auto kind = reader.required<std::string>("kind");
  if (!reader.ok()) return std::unexpected(reader.error().message);
  Item item;
  if (kind == "file") {
    FileItem file{.path = reader.required<std::string>("path"),
                  .created = reader.required<bool>("created"),
                  .backup = reader.optional<std::string>("backup"),
                  .sha = reader.required<std::string>("sha"),
                  .dirs = reader.value_or<std::vector<std::string>>("dirs", {})};
    item = std::move(file);
  } else if (kind == "dir") {
    DirItem dir{.path = reader.required<std::string>("path"),
                .backup = reader.optional<std::string>("backup"),
                .dirs = reader.value_or<std::vector<std::string>>("dirs", {})};
    item = std::move(dir);
  } else if (kind == "command") {
    CommandItem command{.run = reader.required<std::vector<std::string>>("run"),
                        .undo = reader.required<std::vector<std::string>>("undo")};
    item = std::move(command);
  } else {
    return std::unexpected("unknown item kind `" + kind + "`");
  }
  if (!reader.ok()) return std::unexpected(reader.error().message);
  return item;
}

std::expected<InstallRecord, std::string> read_record(const Json& value) {
  if (!value.is_object()) return std::unexpected("a record is not an object");
  RecordReader reader(value);
  InstallRecord record{.at = reader.required<uint64_t>("at"),
                       .exe = reader.required<std::string>("exe"),
                       .via = reader.required<std::string>("via"),
                       .items = {},
                       .version = reader.value_or<std::string>("version", ""),
                       .bundle = reader.value_or<std::string>("bundle", "")};
  Json items = reader.required<Json>("items");
  if (!reader.ok()) return std::unexpected(reader.error().message);
  if (!items.is_array()) return std::unexpected("invalid type for field `items`: expected an array");
  for (const Json& entry : items) {
    auto item = read_item(entry);
    if (!item) return std::unexpected(item.error());
    record.items.push_back(std::move(*item));
  }
  return record;
}

}  // namespace

uint64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

fs::path manifest_path(const AgentPaths& paths) { return paths.agents_dir / "manifest.json"; }

std::string manifest_text(const Manifest& manifest) {
  OrderedJson out = OrderedJson::object();
  out["version"] = manifest.version;
  OrderedJson agents = OrderedJson::object();
  for (const auto& [id, record] : manifest.agents) {
    OrderedJson entry = OrderedJson::object();
    entry["at"] = record.at;
    entry["exe"] = record.exe;
    entry["via"] = record.via;
    OrderedJson items = OrderedJson::array();
    for (const Item& item : record.items) items.push_back(item_json(item));
    entry["items"] = std::move(items);
    if (!record.version.empty()) entry["version"] = record.version;
    if (!record.bundle.empty()) entry["bundle"] = record.bundle;
    agents[id] = std::move(entry);
  }
  out["agents"] = std::move(agents);
  return to_pretty(out) + "\n";
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected("the manifest is not an object");
  RecordReader reader(*parsed);
  Manifest manifest{.version = reader.required<uint32_t>("version"), .agents = {}};
  Json agents = reader.required<Json>("agents");
  if (!reader.ok()) return std::unexpected(reader.error().message);
  if (!agents.is_object()) return std::unexpected("invalid type for field `agents`: expected an object");
  for (const auto& [id, value] : agents.items()) {
    auto record = read_record(value);
    if (!record) return std::unexpected("agent `" + id + "`: " + record.error());
    manifest.agents.emplace(id, std::move(*record));
  }
  return manifest;
}

std::expected<Manifest, std::string> read_manifest(const AgentPaths& paths) {
  fs::path path = manifest_path(paths);
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return Manifest{};
    return std::unexpected("cannot read " + display(path) + ": " + error_words(bytes.error()));
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(display(path) + " is damaged (" + manifest.error() + "); q7 cannot tell what it installed");
  }
  return manifest;
}

std::expected<void, std::string> write_manifest(const Manifest& manifest, const fs::path& agents_dir) {
  fs::path path = agents_dir / "manifest.json";
  if (auto made = make_directories(agents_dir, 0700); !made) {
    return std::unexpected("cannot write " + display(path) + ": " + error_words(made.error()));
  }
  auto written = atomic_write_file(path, manifest_text(manifest), {.new_file_mode = 0600, .force_mode = {}});
  if (!written) return std::unexpected("cannot write " + display(path) + ": " + error_words(written.error()));
  return {};
}

std::vector<std::string> dir_item_holders(const std::map<std::string, InstallRecord>& agents, std::string_view asking,
                                          std::string_view path) {
  std::vector<std::string> holders;
  for (const auto& [id, record] : agents) {
    if (id == asking) continue;
    for (const Item& item : record.items) {
      const auto* dir = std::get_if<DirItem>(&item);
      if (dir != nullptr && dir->path == path) {
        holders.push_back(id);
        break;
      }
    }
  }
  return holders;
}

}  // namespace q7::agents
