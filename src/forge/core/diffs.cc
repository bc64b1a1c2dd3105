#include <fmt/format.h>

#include "forge/core/diffs_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {
namespace {

constexpr std::string_view kHeader = "diff --git ";

// Calls `each` with every line of `text`, without its line feed and a carriage return before it.
template <class F>
void for_each_line(std::string_view text, F&& each) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    each(line);
    at = next;
  }
}

std::string_view new_path_of(std::string_view rest) {
  size_t b = rest.find(" b/");
  return b == std::string_view::npos ? rest : rest.substr(b + 3);
}

DiffFileStat open_record(std::string_view rest) {
  DiffFileStat stat;
  size_t b = rest.find(" b/");
  if (b == std::string_view::npos) {
    stat.path = rest;
    return stat;
  }
  stat.path = rest.substr(b + 3);
  std::string_view old = rest.substr(0, b);
  while (old.starts_with("a/")) old.remove_prefix(2);
  stat.oldPath = std::string(old);
  return stat;
}

void read_extended_header(std::string_view line, DiffFileStat& stat) {
  if (line.starts_with("new file mode")) {
    stat.status = "added";
  } else if (line.starts_with("deleted file mode")) {
    stat.status = "deleted";
  } else if (line.starts_with("rename from") || line.starts_with("rename to")) {
    stat.status = "renamed";
  } else if (line.starts_with("Binary files") || line.starts_with("GIT binary patch")) {
    stat.binary = true;
  }
}

}  // namespace

std::vector<DiffFileStat> parse_diff_file_stats(std::string_view text) {
  std::vector<DiffFileStat> stats;
  bool in_hunk = false;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kHeader)) {
      stats.push_back(open_record(line.substr(kHeader.size())));
      in_hunk = false;
      return;
    }
    if (stats.empty()) return;
    DiffFileStat& stat = stats.back();
    if (line.starts_with("@@")) {
      in_hunk = true;
    } else if (in_hunk) {
      if (line.starts_with('-')) ++stat.deletions;
      if (line.starts_with('+')) ++stat.additions;
    } else {
      read_extended_header(line, stat);
    }
  });
  for (auto& stat : stats) {
    if (stat.status != "renamed") stat.oldPath.reset();
  }
  return stats;
}

std::map<std::string, std::string_view, std::less<>> split_diff_by_file(std::string_view text) {
  std::map<std::string, std::string_view, std::less<>> sections;
  std::optional<std::pair<std::string_view, size_t>> open;  // path, start
  auto close = [&](size_t end) {
    if (open) sections.insert_or_assign(std::string(open->first), text.substr(open->second, end - open->second));
  };
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kHeader)) {
      close(at);
      std::string_view rest = line.substr(kHeader.size());
      while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
      open = std::pair{new_path_of(rest), at};
    }
    at = end;
  }
  close(text.size());
  return sections;
}

std::pair<uint64_t, uint64_t> count_diff_lines(std::string_view text) {
  uint64_t additions = 0;
  uint64_t deletions = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with('+') && !line.starts_with("+++")) ++additions;
    if (line.starts_with('-') && !line.starts_with("---")) ++deletions;
  });
  return {additions, deletions};
}

std::string diff_fingerprint(std::string_view path, std::string_view text) { return blob_fingerprint(path, text); }

namespace {

// The path a "diff --git" header names: after " b/", or after "a/" up to the next space.
bool header_names(std::string_view rest, std::string_view path) {
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  if (rest.size() >= path.size() + 3 && rest.ends_with(path) &&
      rest.substr(rest.size() - path.size() - 3, 3) == " b/") {
    return true;
  }
  return rest.starts_with("a/") && rest.substr(2).starts_with(path) && rest.size() > path.size() + 2 &&
         rest[path.size() + 2] == ' ';
}

}  // namespace

std::string diff_a_path(const std::optional<std::string>& old_path, std::string_view fallback_text) {
  return old_path ? "a/" + *old_path : std::string(fallback_text);
}

std::string diff_b_path(const std::optional<std::string>& new_path, std::string_view fallback_text) {
  return new_path ? "b/" + *new_path : std::string(fallback_text);
}

std::string extract_file_diff(std::string_view diff, const std::optional<std::string>& path) {
  if (!path) return std::string(diff);
  constexpr std::string_view kHeader = "diff --git ";
  std::string out;
  bool wanted = false;
  for (size_t at = 0; at < diff.size();) {
    size_t end = diff.find('\n', at);
    end = end == std::string_view::npos ? diff.size() : end + 1;
    std::string_view line = diff.substr(at, end - at);
    if (line.starts_with(kHeader)) wanted = header_names(line.substr(kHeader.size()), *path);
    if (wanted) out += line;
    at = end;
  }
  return out;
}

std::optional<std::string_view> diff_entry_text(const Json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

void append_diff_header(std::string& out, std::string_view old_path, std::string_view new_path, DiffFileChange change,
                        std::string_view added_mode, std::string_view deleted_mode) {
  fmt::format_to(std::back_inserter(out), "diff --git a/{} b/{}\n", old_path, new_path);
  switch (change) {
    case DiffFileChange::kAdded:
      fmt::format_to(std::back_inserter(out), "new file mode {}\n", added_mode);
      break;
    case DiffFileChange::kDeleted:
      fmt::format_to(std::back_inserter(out), "deleted file mode {}\n", deleted_mode);
      break;
    case DiffFileChange::kRenamed:
      fmt::format_to(std::back_inserter(out), "rename from {}\nrename to {}\n", old_path, new_path);
      break;
    case DiffFileChange::kModified:
      break;
  }
}

void append_binary_diff(std::string& out, std::string_view old_path, std::string_view new_path) {
  fmt::format_to(std::back_inserter(out), "Binary files a/{} and b/{} differ\n", old_path, new_path);
}

void append_diff_hunks(std::string& out, std::string_view old_path, std::string_view new_path, DiffFileChange change,
                       std::string_view hunks) {
  if (change == DiffFileChange::kAdded) {
    out += "--- /dev/null\n";
  } else {
    fmt::format_to(std::back_inserter(out), "--- a/{}\n", old_path);
  }
  if (change == DiffFileChange::kDeleted) {
    out += "+++ /dev/null\n";
  } else {
    fmt::format_to(std::back_inserter(out), "+++ b/{}\n", new_path);
  }
  out += hunks;
  if (hunks.empty() || hunks.back() != '\n') out += '\n';
}

}  // namespace q7::forge
