/*
 * Puts q7's folders and configuration entries where agent programs read them, first copying what
 * was there into the backups folder. The writers share one decision: a path found in the previous
 * install record keeps the backup and folder list noted then; otherwise the present content is
 * copied or the missing parent folders are noted. This has to happen before the write, which
 * changes the very state being noted. An item joins the caller's list after its writes succeed, so
 * a failed call adds none. For files another program changes, begin_file_item and finish_file_item
 * split the same work around that change.
 */
#include "agents/backups.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agents/agent_files.h"
#include "agents/mcp_entry.h"
#include "util/files.h"
#include "util/utf8.h"

namespace q7::agents {
namespace {

// The type argument picks the kind of item, so a file item with the same path is not found when a
// DirItem is asked for. The result points into the record and is valid as long as its items stay
// unchanged.
template <class T>
const T* find_item(const InstallRecord* record, std::string_view path) {
  if (record == nullptr) return nullptr;
  for (const Item& item : record->items) {
    const T* found = std::get_if<T>(&item);
    if (found != nullptr && found->path == path) return found;
  }
  return nullptr;
}

std::string ec_words(const std::error_code& ec) { return system_message(ec.value()); }

}  // namespace

fs::path backup_path(const fs::path& agents_dir, AgentKind agent, const fs::path& replaced, std::string_view fallback) {
  std::string name = replaced.filename().string();
  // Leading dots go so that the copy is not hidden: ".config.toml" becomes "config.toml". A name
  // made of dots alone ends up empty and takes the fallback, as does one that is not valid UTF-8.
  size_t first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  if (name.empty() || !is_valid_utf8(name)) name = fallback;
  std::string base = std::string(agent_id(agent)) + "-" + std::to_string(now_millis()) + "-" + name;
  fs::path dir = agents_dir / "backups";
  fs::path candidate = dir / base;
  for (int counter = 2; lexists(candidate); ++counter) candidate = dir / (base + "-" + std::to_string(counter));
  return candidate;
}

// Walks upwards and stops at the first folder that exists, inserting at the front. With only /a
// present, /a/b/c/file gives /a/b, then /a/b/c. The root is its own parent, which ends an absolute
// path; an empty parent ends a relative one. Call it before the write that creates these folders.
std::vector<std::string> missing_parents(const fs::path& target) {
  std::vector<std::string> missing;
  for (fs::path dir = target.parent_path(); !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
    if (path_exists(dir)) break;
    missing.insert(missing.begin(), display(dir));
  }
  return missing;
}

std::expected<void, std::string> copy_folder_tree(const fs::path& source, const fs::path& target) {
  if (auto made = make_directories(target); !made) return std::unexpected(error_words(made.error()));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec_words(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // The status of the entry itself is needed here: following a link to a folder would report a
    // folder and send the recursion outside the tree.
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(ec_words(ec));
    fs::path to = target / entry.path().filename();
    if (fs::is_symlink(status)) {
      // A link is kept as the link it is, never followed: its text is copied, whatever it points at (a place
      // elsewhere, a relative name, nothing at all), so that putting the backup back gives the same folder.
      auto link = fs::read_symlink(entry.path(), ec);
      if (ec) return std::unexpected(ec_words(ec));
      fs::create_symlink(link, to, ec);
      if (ec) return std::unexpected(ec_words(ec));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_folder_tree(entry.path(), to); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      auto bytes = read_file(entry.path());
      if (!bytes) return std::unexpected(error_words(bytes.error()));
      auto written = atomic_write_file(to, *bytes, {.new_file_mode = 0666, .force_mode = file_mode(entry.path())});
      if (!written) return std::unexpected(error_words(written.error()));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. This check tells a read error from a complete copy.
  if (ec) return std::unexpected(ec_words(ec));
  return {};
}

std::expected<void, std::string> write_folder_with_backup(AgentKind agent, const fs::path& agents_dir,
                                                          const fs::path& target, const std::vector<PluginFile>& files,
                                                          const Manifest& manifest, const InstallRecord* previous,
                                                          std::vector<Item>& items) {
  const std::string path = display(target);
  const DirItem* own = find_item<DirItem>(previous, path);
  bool held_by_other = !dir_item_holders(manifest.agents, agent_id(agent), path).empty();
  DirItem item{.path = path, .backup = std::nullopt, .dirs = {}};
  bool present = lexists(target);
  // On a repeat install the folder already holds q7's files. A new backup would save those as if
  // they were the user's, and the parents noted the first time exist by now, so both facts are
  // carried over.
  if (own != nullptr) {
    item.backup = own->backup;
    item.dirs = own->dirs;
  } else if (!held_by_other && present) {
    fs::path backup = backup_path(agents_dir, agent, target, "dir");
    if (auto made = make_directories(agents_dir / "backups", 0700); !made) {
      return std::unexpected("cannot back up " + path + ": " + error_words(made.error()));
    }
    if (auto copied = copy_folder_tree(target, backup); !copied) {
      return std::unexpected("cannot back up " + path + ": " + copied.error());
    }
    item.backup = display(backup);
  } else {
    // Reached when the folder is absent, or present but held through another agent's install. In
    // the second case its parent exists, so the list is empty.
    item.dirs = missing_parents(target);
  }
  // The backup is a finished copy by now, so a failed backup has left the target untouched.
  // Removing the whole folder keeps files that the new set no longer has from staying beside it.
  if (present) {
    std::error_code ec;
    fs::remove_all(target, ec);
    if (ec) return std::unexpected("cannot replace " + path + ": " + ec_words(ec));
  }
  for (const PluginFile& file : files) {
    fs::path file_path = target / file.relative_path;
    auto written = atomic_write_file(file_path, file.content, {.new_file_mode = 0644, .force_mode = file.mode});
    if (!written) return std::unexpected("cannot write " + display(file_path) + ": " + error_words(written.error()));
  }
  items.push_back(std::move(item));
  return {};
}

std::expected<std::string, std::string> connect_config_file(AgentKind agent, const AgentPaths& paths,
                                                            std::string_view exe, const InstallRecord* previous,
                                                            std::vector<Item>& items) {
  const fs::path& config = paths.config_for(agent);
  // A write that would be refused takes no backup first.
  if (auto refusal = mcp_entry_refusal(agent, paths, exe)) return std::unexpected(*refusal);
  FileItem item{.path = display(config), .created = false, .backup = std::nullopt, .sha = {}, .dirs = {}};
  // Noted before the backups folder may be made below, so that a refused write removes that folder
  // only if this call created it.
  const bool had_backups = lexists(backups_dir(paths));
  if (const FileItem* own = find_item<FileItem>(previous, item.path)) {
    item.backup = own->backup;
    item.dirs = own->dirs;
    item.created = own->created;
  } else if (auto bytes = read_file(config); !bytes) {
    item.created = true;
    item.dirs = missing_parents(config);
  } else {
    fs::path backup = backup_path(paths.agents_dir, agent, config, "config");
    if (auto made = make_directories(backups_dir(paths), 0700); !made) {
      return std::unexpected("cannot back up " + item.path + ": " + error_words(made.error()));
    }
    // The old file may hold tokens: the copy keeps its permission bits.
    auto written = atomic_write_file(backup, *bytes,
                                     {.new_file_mode = 0600, .force_mode = file_mode(config).value_or(0600) & 0777});
    if (!written) return std::unexpected("cannot back up " + item.path + ": " + error_words(written.error()));
    item.backup = display(backup);
  }
  auto message = write_mcp_entry(agent, paths, exe);
  // A backup carried over from the previous record is the copy of the user's original and must
  // survive a refused write. Finding no previous item shows that the backup was made just now.
  if (!message) {
    // A refused write leaves no backup of its own behind.
    if (item.backup && find_item<FileItem>(previous, item.path) == nullptr) {
      ::unlink(item.backup->c_str());
      if (!had_backups) ::rmdir(backups_dir(paths).c_str());
    }
    return message;
  }
  // The file is read again because the hash covers the whole file as the entry writer left it, the
  // user's own settings included.
  auto after = read_file(config);
  item.sha = sha256_hex(after ? std::string_view(*after) : std::string_view());
  items.push_back(std::move(item));
  return message;
}

std::expected<FileItem, std::string> begin_file_item(AgentKind agent, const AgentPaths& paths, const fs::path& file,
                                                     const InstallRecord* previous) {
  FileItem item{.path = display(file), .created = false, .backup = std::nullopt, .sha = {}, .dirs = {}};
  // The created flag is carried over as well: a file that q7's first install brought into being
  // exists now, and looking at the disk again would take it for the user's.
  if (const FileItem* own = find_item<FileItem>(previous, item.path)) {
    item.backup = own->backup;
    item.dirs = own->dirs;
    item.created = own->created;
    return item;
  }
  auto bytes = read_file(file);
  if (!bytes) {
    item.created = true;
    item.dirs = missing_parents(file);
    return item;
  }
  fs::path backup = backup_path(paths.agents_dir, agent, file, "file");
  if (auto made = make_directories(backups_dir(paths), 0700); !made) {
    return std::unexpected("cannot back up " + item.path + ": " + error_words(made.error()));
  }
  // The mask keeps the nine permission bits, so a 0640 file gets a 0640 copy. When the mode cannot
  // be read, the copy is for the owner alone.
  auto written =
      atomic_write_file(backup, *bytes, {.new_file_mode = 0600, .force_mode = file_mode(file).value_or(0600) & 0777});
  if (!written) return std::unexpected("cannot back up " + item.path + ": " + error_words(written.error()));
  item.backup = display(backup);
  return item;
}

void finish_file_item(FileItem item, std::vector<Item>& items) {
  auto after = read_file(item.path);
  item.sha = sha256_hex(after ? std::string_view(*after) : std::string_view());
  items.push_back(std::move(item));
}

std::expected<void, std::string> install_skill(AgentKind agent, const AgentPaths& paths, const Manifest& manifest,
                                               const InstallRecord* previous, std::vector<Item>& items) {
  // An agent without a skill folder counts as success and records no item.
  auto folder = skill_folder(agent, paths);
  if (!folder) return {};
  std::vector<PluginFile> files = {{"SKILL.md", skill_file_text(), 0644}};
  return write_folder_with_backup(agent, paths.agents_dir, *folder, files, manifest, previous, items);
}

}  // namespace q7::agents
