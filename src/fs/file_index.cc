#include "fs/file_index.h"

#include <algorithm>
#include <thread>

#include "fs/walk.h"
#include "util/mutex.h"
#include "util/runtime.h"

namespace q7 {
namespace {

// Paths searched by one thread; a larger index is shared out.
constexpr size_t kPathsPerThread = 16384;
constexpr unsigned kMaxThreads = 8;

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

// The next place at or after `at` where the lowercase `folded` (the path in lower case) holds `c`; its size when
// none does. (Paths are short: a plain loop beats memchr's call.)
size_t next_of(std::string_view folded, size_t at, char c) {
  while (at < folded.size() && folded[at] != c) ++at;
  return std::min(at, folded.size());
}

// The score of one placement of the lowercase `query` (no spaces) in `path` (`folded` its lower case), each
// letter as early as it can go from `from`; -1 when the letters are not all there.
int placed(std::string_view query, std::string_view path, std::string_view folded, size_t from, size_t name) {
  int total = 0;
  int run = 0;  // the opening bonus of the run of letters in a row
  size_t last = std::string_view::npos;
  size_t at = from;
  for (size_t i = 0; i < query.size(); ++i) {
    at = next_of(folded, at, query[i]);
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

// The better of two placements: every letter as early as it can go, and as many as fit in the file's own name
// (which starts at `base`, after the last "/"; `by_name` unless the query holds a "/").
int score(std::string_view query, std::string_view path, std::string_view folded, size_t base, bool by_name) {
  const size_t name = by_name ? base : path.size();
  const int early = placed(query, path, folded, 0, name);
  if (early < 0 || name == 0 || name == path.size()) return early;
  // Placed from the name's start, the letters land as they did when the first already fell in the name.
  if (next_of(folded, 0, query.front()) >= name) return early;
  // As many of the last letters as the name holds in order (one pass from its end), the first ones before it;
  // the first letters that do not fit before the name would not fit with fewer letters in the name either.
  size_t in_name_count = 0;
  for (size_t at = path.size(); at > name && in_name_count < query.size();) {
    if (folded[--at] == query[query.size() - 1 - in_name_count]) ++in_name_count;
  }
  if (in_name_count == 0) return early;
  const size_t split = query.size() - in_name_count;
  const int in_name = placed(query.substr(split), path, folded, name, name);
  const int before =
      split == 0 ? 0 : placed(query.substr(0, split), path.substr(0, name), folded.substr(0, name), 0, name);
  return in_name < 0 || before < 0 ? early : std::max(early, before + in_name);
}

// Whether `text` holds every letter of `letters` in order.
bool holds_in_order(std::string_view text, std::string_view letters) {
  size_t at = 0;
  for (char c : letters) {
    at = text.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

// The paths the walk's threads hand in.
struct WalkedPaths {
  Mutex mutex;
  std::vector<std::string> paths Q7_GUARDED_BY(mutex);
};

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
  index.folded_.resize(index.text_.size());
  std::transform(index.text_.begin(), index.text_.end(), index.folded_.begin(), lower);
  index.names_.reserve(paths.size());
  for (const auto& p : paths) {
    const size_t slash = p.rfind('/');
    index.names_.push_back(static_cast<uint32_t>(slash == std::string::npos ? 0 : slash + 1));
  }
  return index;
}

std::expected<FileIndex, std::string> FileIndex::build(const std::filesystem::path& root) {
  WalkedPaths found;
  WalkOptions walk;
  walk.tracked_in_bulky = true;
  auto walked = walk_project_files(root, walk, [&](const WalkedFile& file) {
    MutexLock lock(found.mutex);
    found.paths.emplace_back(file.path);
    return WalkStep::kContinue;
  });
  if (!walked) return std::unexpected(walked.error());
  std::vector<std::string> paths;
  {
    MutexLock lock(found.mutex);  // the walk has ended, and its threads with it
    paths = std::move(found.paths);
  }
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
  // Letters added to the last query narrow its files: only those can hold the new letters in order too.
  std::shared_ptr<const std::vector<uint32_t>> narrowed;
  {
    MutexLock lock(last_->mutex);
    if (last_->matched && holds_in_order(wanted, last_->wanted)) narrowed = last_->matched;
  }
  const size_t scanned = narrowed ? narrowed->size() : count;
  // Each part keeps its best `limit` and the files that hold the letters; the parts' are merged.
  const size_t most = std::clamp<size_t>(usable_cpu_count(), 1, kMaxThreads);
  const unsigned threads = static_cast<unsigned>(std::clamp<size_t>(scanned / kPathsPerThread, 1, most));
  const bool by_name = wanted.find('/') == std::string::npos;
  std::vector<std::vector<Scored>> best(threads);
  std::vector<std::vector<uint32_t>> matched(threads);
  auto search = [&](unsigned part) {
    const size_t begin = scanned * part / threads, end = scanned * (part + 1) / threads;
    // Filled here and handed over at the end: the threads' vectors side by side would share cache lines.
    std::vector<Scored> kept;
    std::vector<uint32_t> holding;
    holding.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) {
      const uint32_t i = narrowed ? (*narrowed)[k] : static_cast<uint32_t>(k);
      const std::string_view p = path(i);
      const int s = score(wanted, p, std::string_view(folded_).substr(starts_[i], p.size()), names_[i], by_name);
      if (s < 0) continue;
      holding.push_back(i);
      Scored item{s, static_cast<uint32_t>(p.size()), i};
      if (kept.size() < limit) {
        kept.push_back(item);
        std::push_heap(kept.begin(), kept.end());  // the worst kept on top
      } else if (limit != 0 && item < kept.front()) {
        std::pop_heap(kept.begin(), kept.end());
        kept.back() = item;
        std::push_heap(kept.begin(), kept.end());
      }
    }
    best[part] = std::move(kept);
    matched[part] = std::move(holding);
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
  auto holding = std::make_shared<std::vector<uint32_t>>();
  if (threads == 1) {
    *holding = std::move(matched[0]);
  } else {
    size_t total = 0;
    for (const auto& part : matched) total += part.size();
    holding->reserve(total);
    for (const auto& part : matched) holding->insert(holding->end(), part.begin(), part.end());
  }
  found.total = holding->size();
  {
    MutexLock lock(last_->mutex);
    last_->wanted = std::move(wanted);
    last_->matched = std::move(holding);
  }
  return found;
}

}  // namespace q7
