#include "forge/core/line_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "forge/core/diffs_internal.h"
#include "util/utf8.h"

namespace q7::forge {

namespace {

bool has_zero_byte_in_probe(std::optional<std::string_view> content) {
  if (!content) return false;
  return content->substr(0, kLineDiffBinaryProbe).find('\0') != std::string_view::npos;
}

// Lines become small integers, equal exactly when the lines are equal byte for byte, so that the search
// compares numbers.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> intern_lines(std::span<const std::string_view> old_lines,
                                                                     std::span<const std::string_view> new_lines) {
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(old_lines.size() + new_lines.size());
  auto number = [&](std::span<const std::string_view> lines) {
    std::vector<uint32_t> out;
    out.reserve(lines.size());
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  auto a = number(old_lines);
  auto b = number(new_lines);
  return {std::move(a), std::move(b)};
}

// Myers' greedy forward search over V, the furthest old-side position reached on each diagonal k = x - y.
class ForwardSearch {
 public:
  ForwardSearch(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
      : a_(a),
        b_(b),
        n_(static_cast<long>(a.size())),
        m_(static_cast<long>(b.size())),
        offset_(n_ + m_ + 1),
        v_(static_cast<size_t>(2 * (n_ + m_) + 3), 0) {}

  /// Round d over the diagonals -d, -d+2, …, d; true once a path reaches the end of both lists.
  bool round(long d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n_ && y < m_ && a_[x] == b_[y]) ++x, ++y;
      v_[offset_ + k] = static_cast<int32_t>(x);
      if (x >= n_ && y >= m_) return true;
    }
    return false;
  }
  /// Appends V on the diagonals -d..d.
  void save(long d, std::vector<int32_t>& out) const {
    out.insert(out.end(), v_.begin() + (offset_ - d), v_.begin() + (offset_ + d + 1));
  }
  /// V as it stood before round d, from what `save(d, …)` kept then: nothing was written outside -d..d yet.
  void restore(long d, const int32_t* saved) {
    std::ranges::fill(v_, 0);
    std::copy(saved, saved + 2 * d + 1, v_.begin() + (offset_ - d));
  }

 private:
  long at(long k) const { return v_[offset_ + k]; }

  const std::vector<uint32_t>& a_;
  const std::vector<uint32_t>& b_;
  const long n_, m_, offset_;
  // Positions fit 32 bits: sides are at most 20000 lines.
  std::vector<int32_t> v_;
};

// The edit script of the forward search, rebuilt backwards from the end through V as it stood before each
// round. Keeping every round's V would take memory growing with the square of the edits (16 MB at 2000), so V
// is kept only every kCheckpointEvery rounds; the rebuild runs each stretch of rounds again from its checkpoint.
// None when more than `max_edits` edits are needed.
std::optional<std::vector<DiffOp>> edit_script(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                               size_t max_edits) {
  constexpr long kCheckpointEvery = 64;
  ForwardSearch search(a, b);
  std::vector<std::vector<int32_t>> checkpoints;
  long rounds = -1;
  for (long d = 0; d <= static_cast<long>(max_edits); ++d) {
    if (d % kCheckpointEvery == 0) search.save(d, checkpoints.emplace_back());
    if (search.round(d)) {
      rounds = d;
      break;
    }
  }
  if (rounds < 0) return std::nullopt;

  std::vector<DiffOp> script;
  std::vector<int32_t> stretch;  // V before each round of one stretch; round d at d*d - first*first
  long x = static_cast<long>(a.size()), y = static_cast<long>(b.size());
  for (long first = rounds / kCheckpointEvery * kCheckpointEvery; first >= 0; first -= kCheckpointEvery) {
    const long last = std::min(rounds, first + kCheckpointEvery - 1);
    search.restore(first, checkpoints[static_cast<size_t>(first / kCheckpointEvery)].data());
    stretch.clear();
    for (long d = first; d <= last; ++d) {
      search.save(d, stretch);
      if (d < last) search.round(d);
    }
    for (long d = last; d >= first; --d) {
      const int32_t* saved = stretch.data() + (d * d - first * first) + d;  // saved[k] for k in -d..d
      const long k = x - y;
      const long prev_k = (k == -d || (k != d && saved[k - 1] < saved[k + 1])) ? k + 1 : k - 1;
      const long prev_x = (d == 0) ? 0 : saved[prev_k];
      const long prev_y = prev_x - prev_k;
      while (x > prev_x && y > prev_y) {
        script.push_back(DiffOp::kEqual);
        --x, --y;
      }
      if (d > 0) script.push_back(x == prev_x ? DiffOp::kInsert : DiffOp::kDelete);
      x = prev_x;
      y = prev_y;
    }
  }
  std::ranges::reverse(script);
  return script;
}

void write_hunks(std::string& out, std::span<const DiffOp> script, std::span<const std::string_view> old_lines,
                 std::span<const std::string_view> new_lines) {
  // The old and new line reached before each position.
  std::vector<size_t> old_at(script.size()), new_at(script.size());
  for (size_t i = 0, o = 0, w = 0; i < script.size(); ++i) {
    old_at[i] = o;
    new_at[i] = w;
    if (script[i] != DiffOp::kInsert) ++o;
    if (script[i] != DiffOp::kDelete) ++w;
  }
  const auto changed = collect_changed_indices(script);
  constexpr size_t kContext = 3, kJoin = 7;
  for (size_t first = 0; first < changed.size();) {
    size_t last = first;
    while (last + 1 < changed.size() && changed[last + 1] - changed[last] <= kJoin) ++last;
    const size_t from = changed[first] >= kContext ? changed[first] - kContext : 0;
    const size_t to = std::min(changed[last] + kContext, script.size() - 1);
    size_t old_count = 0, new_count = 0;
    for (size_t i = from; i <= to; ++i) {
      if (script[i] != DiffOp::kInsert) ++old_count;
      if (script[i] != DiffOp::kDelete) ++new_count;
    }
    out += fmt::format("@@ -{},{} +{},{} @@\n", old_at[from] + (old_count > 0 ? 1 : 0), old_count,
                       new_at[from] + (new_count > 0 ? 1 : 0), new_count);
    for (size_t i = from; i <= to; ++i) {
      switch (script[i]) {
        case DiffOp::kEqual:
          push_diff_line(out, ' ', old_lines[old_at[i]]);
          break;
        case DiffOp::kDelete:
          push_diff_line(out, '-', old_lines[old_at[i]]);
          break;
        case DiffOp::kInsert:
          push_diff_line(out, '+', new_lines[new_at[i]]);
          break;
      }
    }
    first = last + 1;
  }
}

}  // namespace

std::string render_diff_header(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path) {
  const std::string& a = old_path ? *old_path : new_path ? *new_path : std::string();
  const std::string& b = new_path ? *new_path : a;
  std::string out = fmt::format("diff --git a/{} b/{}\n", a, b);
  if (old_path && !new_path) {
    out += "deleted file mode 100644\n";
  } else if (!old_path && new_path) {
    out += "new file mode 100644\n";
  } else if (old_path && new_path && *old_path != *new_path) {
    out += fmt::format("rename from {}\nrename to {}\n", *old_path, *new_path);
  }
  return out;
}

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void push_diff_line(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

std::vector<size_t> collect_changed_indices(std::span<const DiffOp> script) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != DiffOp::kEqual) changed.push_back(i);
  }
  return changed;
}

LineDiff compute_line_diff(const std::optional<std::string>& old_path, const std::optional<std::string>& new_path,
                           std::optional<std::string_view> old_content, std::optional<std::string_view> new_content) {
  LineDiff diff{LineDiffKind::kText, render_diff_header(old_path, new_path)};
  if (has_zero_byte_in_probe(old_content) || has_zero_byte_in_probe(new_content)) {
    diff.kind = LineDiffKind::kBinary;
    diff.text += fmt::format("Binary files {} and {} differ\n", diff_a_path(old_path, "/dev/null"),
                             diff_b_path(new_path, "/dev/null"));
    return diff;
  }
  const std::string_view old_bytes = old_content.value_or(""), new_bytes = new_content.value_or("");
  if (old_bytes.size() > kLineDiffMaxBytes || new_bytes.size() > kLineDiffMaxBytes) {
    diff.kind = LineDiffKind::kTooLarge;
    return diff;
  }
  // Repaired copies only where a side is not valid UTF-8; the views below point into whichever holds the text.
  std::string old_repaired, new_repaired;
  std::string_view old_text = old_bytes, new_text = new_bytes;
  if (!is_valid_utf8(old_text)) old_text = old_repaired = to_valid_utf8(old_bytes);
  if (!is_valid_utf8(new_text)) new_text = new_repaired = to_valid_utf8(new_bytes);
  const auto old_lines = split_diff_lines(old_text), new_lines = split_diff_lines(new_text);
  if (old_lines.size() > kLineDiffMaxLines || new_lines.size() > kLineDiffMaxLines) {
    diff.kind = LineDiffKind::kTooLarge;
    return diff;
  }
  auto [a, b] = intern_lines(old_lines, new_lines);
  auto script = edit_script(a, b, std::min(old_lines.size() + new_lines.size(), kLineDiffMaxEdits));
  if (!script) {
    diff.kind = LineDiffKind::kTooLarge;
    return diff;
  }
  if (std::ranges::all_of(*script, [](DiffOp op) { return op == DiffOp::kEqual; })) return diff;
  diff.text += fmt::format("--- {}\n+++ {}\n", diff_a_path(old_path, "/dev/null"), diff_b_path(new_path, "/dev/null"));
  write_hunks(diff.text, *script, old_lines, new_lines);
  return diff;
}

}  // namespace q7::forge
