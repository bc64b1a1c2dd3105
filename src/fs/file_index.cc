#include "fs/file_index.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "fs/walk.h"

namespace q7 {
namespace {

// Paths searched by one thread; a larger index is shared out.
constexpr size_t kPathsPerThread = 100000;
constexpr unsigned kMaxThreads = 4;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_separator(char c) { return c == '_' || c == '-' || c == '.' || c == ' ' || c == ':' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_digit(c) || lower(c) != c || (c >= 'a' && c <= 'z') || (c & 0x80) != 0; }

// The page's fuzzy match weighs letters so (ui/lib/fuzzy.js); the index scores one placement of the letters with
// the same weights, close enough to pick the candidates the page then ranks exactly.
constexpr int kMatch = 16, kGapStart = -3, kGapExtend = -1, kSegment = 10, kWord = 8, kHump = 7, kRun = 4,
              kBasename = 6;

// The bonus of the letter at `at` for starting a word.
int start_bonus(std::string_view path, size_t at) {
  const char c = path[at];
  if (!is_word_char(c)) return 0;
  const char before = at == 0 ? '/' : path[at - 1];
  if (before == '/') return kSegment;
  if (is_separator(before) || !is_word_char(before)) return kWord;
  if (before >= 'a' && before <= 'z' && c >= 'A' && c <= 'Z') return kHump;
  if (!is_digit(before) && is_digit(c)) return kHump;
  return 0;
}

// The score of one placement of the lowercase `query` (no spaces) in `path`, each letter as early as it can go
// from `from`; -1 when the letters are not all there.
int placed(std::string_view query, std::string_view path, size_t from, size_t name) {
  int total = 0;
  int run = 0;  // the opening bonus of the run of letters in a row
  size_t last = std::string_view::npos;
  size_t at = from;
  for (size_t i = 0; i < query.size(); ++i) {
    while (at < path.size() && lower(path[at]) != query[i]) ++at;
    if (at >= path.size()) return -1;
    int bonus = start_bonus(path, at);
    if (last != std::string_view::npos && at == last + 1) {
      bonus = std::max({bonus, run, kRun});
    } else {
      if (last != std::string_view::npos) total += kGapStart + kGapExtend * static_cast<int>(at - last - 2);
      run = bonus;
    }
    total += kMatch + (i == 0 ? 2 * bonus : bonus) + (at >= name ? kBasename : 0);
    last = at++;
  }
  return total;
}

// The better of two placements: every letter as early as it can go, and as many as fit in the file's own name.
int score(std::string_view query, std::string_view path) {
  const size_t slash = path.rfind('/');
  const bool by_name = query.find('/') == std::string_view::npos;
  const size_t name = by_name && slash != std::string_view::npos ? slash + 1 : (by_name ? 0 : path.size());
  const int early = placed(query, path, 0, name);
  if (early < 0 || name == 0 || name == path.size()) return early;
  // The last letters in the name, the first ones where they go before it.
  int best = early;
  for (size_t split = 0; split < query.size(); ++split) {
    const std::string_view head = query.substr(0, split), tail = query.substr(split);
    const std::string_view folders = path.substr(0, name);
    const int in_name = placed(tail, path, name, name);
    if (in_name < 0) continue;
    const int before = head.empty() ? 0 : placed(head, folders, 0, name);
    if (before < 0) continue;
    best = std::max(best, before + in_name);
    break;  // the most letters in the name
  }
  return best;
}

struct Scored {
  int score;
  uint32_t length;
  uint32_t index;
  bool operator<(const Scored& other) const {  // the better first
    if (score != other.score) return score > other.score;
    if (length != other.length) return length < other.length;
    return index < other.index;
  }
};

}  // namespace

FileIndex FileIndex::of(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  FileIndex index;
  size_t bytes = 0;
  for (const auto& p : paths) bytes += p.size();
  index.text_.reserve(bytes);
  index.starts_.reserve(paths.size() + 1);
  for (const auto& p : paths) {
    index.starts_.push_back(index.text_.size());
    index.text_ += p;
  }
  index.starts_.push_back(index.text_.size());
  return index;
}

std::expected<FileIndex, std::string> FileIndex::build(const std::filesystem::path& root) {
  std::mutex mutex;
  std::vector<std::string> paths;
  WalkOptions walk;
  walk.tracked_in_bulky = true;
  auto walked = walk_project_files(root, walk, [&](const WalkedFile& file) {
    std::lock_guard lock(mutex);
    paths.emplace_back(file.path);
    return WalkStep::kContinue;
  });
  if (!walked) return std::unexpected(walked.error());
  return of(std::move(paths));
}

FileIndex::Found FileIndex::find(std::string_view query, size_t limit) const {
  std::string wanted;
  for (char c : query) {
    if (c != ' ' && c != '\t') wanted += lower(c);
  }
  Found found;
  const size_t count = size();
  if (wanted.empty()) {
    found.total = count;
    for (size_t i = 0; i < std::min(count, limit); ++i) found.paths.push_back(path(i));
    return found;
  }
  // Each part keeps its best `limit`; the parts' best are merged.
  const unsigned threads = static_cast<unsigned>(std::clamp<size_t>(count / kPathsPerThread, 1, kMaxThreads));
  std::vector<std::vector<Scored>> best(threads);
  std::atomic<size_t> total{0};
  auto search = [&](unsigned part) {
    const size_t begin = count * part / threads, end = count * (part + 1) / threads;
    std::vector<Scored>& kept = best[part];
    size_t matched = 0;
    for (size_t i = begin; i < end; ++i) {
      const std::string_view p = path(i);
      const int s = score(wanted, p);
      if (s < 0) continue;
      ++matched;
      Scored item{s, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(i)};
      if (kept.size() < limit) {
        kept.push_back(item);
        std::push_heap(kept.begin(), kept.end());  // the worst kept on top
      } else if (limit != 0 && item < kept.front()) {
        std::pop_heap(kept.begin(), kept.end());
        kept.back() = item;
        std::push_heap(kept.begin(), kept.end());
      }
    }
    total += matched;
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned part = 1; part < threads; ++part) helpers.emplace_back(search, part);
    search(0);
  }
  std::vector<Scored> all;
  for (auto& part : best) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  if (all.size() > limit) all.resize(limit);
  for (const auto& item : all) found.paths.push_back(path(item.index));
  found.total = total;
  return found;
}

}  // namespace q7
