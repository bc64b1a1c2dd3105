/*
 * Adds or removes a fixed two-line block in a repository's AGENTS.md and finds the folder that
 * counts as the repository's root. The file is read whole and split into lines, and a line equal
 * to the marker decides whether the block is there, so a second add or remove changes nothing. A
 * dry run goes through the same checks but returns before the write or the unlink.
 */
#include "agents/repo_block.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agents/agent_files.h"
#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::agents {
namespace {

// The views point into `text`, so the caller's string must stay unchanged while they are in use. A
// final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return lines;
}

std::string block() { return std::string(kRepoMarkerLine) + "\n" + std::string(kRepoInstructionLine) + "\n"; }

}  // namespace

std::expected<std::string, std::string> init_repo_block(const std::filesystem::path& root, bool remove, bool dry_run) {
  const std::filesystem::path file = root / "AGENTS.md";
  const std::string path = display(file);
  std::optional<std::string> text;
  if (auto bytes = read_file(file)) {
    if (!is_valid_utf8(*bytes)) return std::unexpected("cannot read " + path + ": stream did not contain valid UTF-8");
    text = std::move(*bytes);
  } else if (bytes.error().code != ErrorCode::kNotFound) {
    return std::unexpected("cannot read " + path + ": " + error_words(bytes.error()));
  }
  std::vector<std::string_view> lines = text ? lines_of(*text) : std::vector<std::string_view>{};
  bool has_block = false;
  for (auto line : lines) has_block = has_block || trim_ascii_space(line) == kRepoMarkerLine;

  if (!remove) {
    if (has_block) return path + " already has the q7 block.";
    std::string next;
    if (!text || trim_ascii_space(*text).empty()) {
      next = block();
    } else {
      // Trailing newlines are cut first so that one blank line parts the block from the old text:
      // "Notes\n\n\n" becomes "Notes\n\n" plus the block.
      std::string_view old = *text;
      while (old.ends_with('\n')) old.remove_suffix(1);
      next = std::string(old) + "\n\n" + block();
    }
    if (dry_run) return "Would add to " + path + ":\n" + block();
    if (auto written = write_file_through(file, next); !written) {
      return std::unexpected("cannot write " + path + ": " + written.error());
    }
    return "Added to " + path + ":\n" + block();
  }

  if (!has_block) return path + " has no q7 block.";
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (trim_ascii_space(lines[i]) == kRepoMarkerLine) {
      // The line after the marker goes only while it still equals the instruction line; text a
      // user put in its place is kept.
      if (i + 1 < lines.size() && trim_ascii_space(lines[i + 1]) == kRepoInstructionLine) ++i;
      continue;
    }
    kept.push_back(lines[i]);
  }
  while (!kept.empty() && trim_ascii_space(kept.back()).empty()) kept.pop_back();
  if (dry_run) return "Would remove the q7 block from " + path + ".";
  if (kept.empty()) {
    if (::unlink(file.c_str()) != 0) return std::unexpected("cannot remove " + path + ": " + system_message(errno));
    return "Removed " + path + " (it held only the q7 block).";
  }
  std::string next;
  for (auto line : kept) {
    next += line;
    next += '\n';
  }
  if (auto written = write_file_through(file, next); !written) {
    return std::unexpected("cannot write " + path + ": " + written.error());
  }
  return "Removed the q7 block from " + path + ".";
}

std::filesystem::path repo_root_or_folder(const std::filesystem::path& folder) {
  for (std::filesystem::path dir = folder; !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    // An entry of any kind counts, including the plain `.git` file of a worktree or submodule.
    if (::lstat((dir / ".git").c_str(), &st) == 0) return dir;
    // The root folder is its own parent, so without this stop the walk would never end there.
    if (dir == dir.parent_path()) break;
  }
  return folder;
}

}  // namespace q7::agents
