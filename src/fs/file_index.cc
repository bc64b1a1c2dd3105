#include "fs/file_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <thread>

#include "fs/walk.h"
#include "util/mutex.h"
#include "util/runtime.h"

namespace q7 {
namespace {

// Paths searched at a time by one thread; a larger index is shared out in such slices.
constexpr size_t kSlice = 16384;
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

// A byte's place in a path's set of letters: one bit each for the ASCII letters (either case) and digits, the
// other bytes sharing the rest. Only ever asked "might it hold this?", so sharing a bit is safe.
uint64_t letter_bit(char c) {
  const auto byte = static_cast<unsigned char>(lower(c));
  if (byte >= 'a' && byte <= 'z') return uint64_t{1} << (byte - 'a');
  if (byte >= '0' && byte <= '9') return uint64_t{1} << (26 + byte - '0');
  return uint64_t{1} << (36 + byte % 28);
}

uint64_t letters_of(std::string_view text) {
  uint64_t set = 0;
  for (char c : text) set |= letter_bit(c);
  return set;
}

// A placement of the lowercase `query` (no spaces) in a path under way: the letters placed so far, each as
// early as it could go, and their score.
struct Placing {
  size_t count = 0;  // letters placed
  int total = 0;
  int run = 0;  // the opening bonus of the run of letters in a row
  size_t last = std::string_view::npos;
  size_t at = 0;  // where the next letter is looked for
};

// Places the letters of `query` from `state.count` on in `path` (`folded` its lower case), each as early as it
// can go before `end`, letters at or after `name` counting as the file's name; stops at the first one not found
// (looking on from `end` then). With `totals`, the score after each letter is noted in it.
void place(std::string_view query, std::string_view path, std::string_view folded, size_t end, size_t name,
           Placing& state, std::vector<int>* totals = nullptr) {
  for (; state.count < query.size(); ++state.count) {
    const size_t at = next_of(folded.substr(0, end), state.at, query[state.count]);
    if (at >= end) {
      state.at = end;
      return;
    }
    int bonus = start_bonus(path, at);
    if (state.last != std::string_view::npos && at == state.last + 1) {
      bonus = std::max({bonus, state.run, kRun});
    } else {
      if (state.last != std::string_view::npos) {
        state.total += kGapStart + kGapExtend * static_cast<int>(at - state.last - 2);
      }
      state.run = bonus;
    }
    state.total += kMatch + (state.count == 0 ? 2 * bonus : bonus) + (at >= name ? kBasename : 0);
    state.last = at;
    state.at = at + 1;
    if (totals) totals->push_back(state.total);
  }
}

// The score of one placement of `query` in `path`, each letter as early as it can go from `from`; -1 when the
// letters are not all there.
int placed(std::string_view query, std::string_view path, std::string_view folded, size_t from, size_t name) {
  Placing state;
  state.at = from;
  place(query, path, folded, path.size(), name, state);
  return state.count == query.size() ? state.total : -1;
}

// Scores paths for one query: the better of two placements, every letter as early as it can go, and as many as
// fit in the file's own name (after the last "/"; unless the query holds a "/"). What the letters do in a
// folder is worked out once for the folder's files, which mostly come one after another: a path's own work is
// its file name. For each path `holds` comes first; then `most`, cheap, and `score` only where `most` is worth it.
class Scorer {
 public:
  Scorer(std::string_view query, bool by_name) : query_(query), by_name_(by_name) {
    for (char c : query) bits_.push_back(letter_bit(c));
  }

  /// Whether the path (in folder number `folder`, its file name from `name`) holds the letters in order.
  bool holds(uint32_t folder, std::string_view path, std::string_view folded, size_t name) {
    if (!by_name_) {
      whole_ = placed(query_, path, folded, 0, path.size());
      return whole_ >= 0;
    }
    if (folder != folder_) enter(folder, path, folded, name);
    size_t at = in_folder_.at;
    for (size_t letter = in_folder_.count; letter < query_.size(); ++letter) {
      at = next_of(folded, at, query_[letter]);
      if (at == folded.size()) return false;
      ++at;
    }
    return true;
  }

  /// The most `score` can give the path `holds` said yes to, whose file name holds the letters `name_letters`,
  /// and at the start of a word `name_starts` (see `letter_bit`).
  int most(uint64_t name_letters, uint64_t name_starts, std::string_view path, size_t name) const {
    if (!by_name_) return whole_;
    // The early placement: the letters in the folder as they are placed there, the others in the name at their
    // best.
    const size_t size = query_.size();
    const size_t in_folder = in_folder_.count;
    int most = in_folder == 0 ? 2 * kSegment : totals_[in_folder - 1];
    most += (kMatch + kSegment + kBasename) * static_cast<int>(size - in_folder);
    if (name == 0 || name == path.size() || in_folder == 0) return most;
    // The other, for each count of last letters placed in the name: the first ones in the folder as they are
    // placed there, those in the name at their best (in a row, the first with the bonus of a word's start only
    // where the name has one of it).
    for (size_t in_name = 1; in_name <= size; ++in_name) {
      const size_t split = size - in_name;
      const uint64_t first = bits_[split];
      if ((name_letters & first) == 0) break;  // nor with more letters in the name
      if (split > in_folder) continue;
      const int before = split == 0 ? 0 : totals_[split - 1];
      const int letters = static_cast<int>(in_name);
      const int at_best =
          (kMatch + kBasename) * letters + kSegment * (letters - 1) + ((name_starts & first) != 0 ? 2 * kSegment : 0);
      most = std::max(most, before + at_best);
    }
    return most;
  }

  /// The score of the path `holds` said yes to.
  int score(std::string_view path, std::string_view folded, size_t name) const {
    if (!by_name_) return whole_;
    int early = in_folder_.total;
    if (in_folder_.count < query_.size()) {
      Placing state = in_folder_;
      place(query_, path, folded, path.size(), name, state);
      early = state.total;
    }
    if (name == 0 || name == path.size()) return early;
    // Placed from the name's start, the letters land as they did when the first already fell in the name.
    if (in_folder_.count == 0) return early;
    // As many of the last letters as the name holds in order (one pass from its end), the first ones before it;
    // the first letters that do not fit before the name would not fit with fewer letters in the name either.
    size_t in_name_count = 0;
    for (size_t at = path.size(); at > name && in_name_count < query_.size();) {
      if (folded[--at] == query_[query_.size() - 1 - in_name_count]) ++in_name_count;
    }
    if (in_name_count == 0) return early;
    const size_t split = query_.size() - in_name_count;
    const int in_name = placed(query_.substr(split), path, folded, name, name);
    // The first letters placed in the folder alone are the first steps of the early placement there.
    const int before = split == 0 ? 0 : split <= in_folder_.count ? totals_[split - 1] : -1;
    return in_name < 0 || before < 0 ? early : std::max(early, before + in_name);
  }

 private:
  void enter(uint32_t folder, std::string_view path, std::string_view folded, size_t name) {
    folder_ = folder;
    in_folder_ = Placing{};
    totals_.clear();
    place(query_, path, folded, name, name, in_folder_, &totals_);
  }

  std::string_view query_;
  bool by_name_;
  std::vector<uint64_t> bits_;    // each letter's `letter_bit`
  int whole_ = -1;                // without a file name of its own: the last path's score
  uint32_t folder_ = UINT32_MAX;  // the folder `in_folder_` is of
  Placing in_folder_;             // the letters placed in it
  std::vector<int> totals_;       // the score after each of them
};

// Whether `text` holds every letter of `letters` in order.
bool holds_in_order(std::string_view text, std::string_view letters) {
  size_t at = 0;
  for (char c : letters) {
    at = next_of(text, at, c);
    if (at == text.size()) return false;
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

// Keeps `item` in the heap `kept` (the worst on top) of at most `limit`.
void keep_best(std::vector<Scored>& kept, size_t limit, const Scored& item) {
  if (kept.size() < limit) {
    kept.push_back(item);
    std::push_heap(kept.begin(), kept.end());
  } else if (limit != 0 && item < kept.front()) {
    std::pop_heap(kept.begin(), kept.end());
    kept.back() = item;
    std::push_heap(kept.begin(), kept.end());
  }
}

// A path `Scorer::holds` said yes to, with what scoring it reads.
struct Candidate {
  std::string_view path, folded;
  size_t name;  // where its file name starts
  uint64_t name_letters, name_starts;
  uint32_t index;
};

// Keeps `path` among the best `limit` in `kept` when it is better than their worst; once the list is full, a path
// that could not beat its worst even at its best is not scored.
void consider(std::vector<Scored>& kept, size_t limit, const Scorer& scorer, const Candidate& path) {
  const auto length = static_cast<uint32_t>(path.path.size());
  if (kept.size() >= limit &&
      (limit == 0 || !(Scored{scorer.most(path.name_letters, path.name_starts, path.path, path.name), length,
                              path.index} < kept.front()))) {
    return;
  }
  keep_best(kept, limit, Scored{scorer.score(path.path, path.folded, path.name), length, path.index});
}

// The best `limit` of the threads' lists, best first, as path numbers.
std::vector<uint32_t> best_of(const std::vector<const std::vector<Scored>*>& lists, size_t limit) {
  std::vector<Scored> all;
  for (const auto* list : lists) all.insert(all.end(), list->begin(), list->end());
  std::sort(all.begin(), all.end());
  if (all.size() > limit) all.resize(limit);
  std::vector<uint32_t> best;
  best.reserve(all.size());
  for (const auto& item : all) best.push_back(item.index);
  return best;
}

// `count` paths shared out in slices that the threads take in turn, so that one on a busier core takes fewer.
class Slices {
 public:
  explicit Slices(size_t count)
      : count_(count),
        slices_(std::max<size_t>(1, (count + kSlice - 1) / kSlice)),
        threads_(static_cast<unsigned>(
            std::clamp<size_t>(count / kSlice, 1, std::clamp<size_t>(usable_cpu_count(), 1, kMaxThreads)))) {}

  size_t size() const { return slices_; }
  unsigned threads() const { return threads_; }
  /// The next slice not taken: its number and the paths [begin, end); none when all are taken.
  std::optional<std::array<size_t, 3>> take() {
    const size_t slice = next_.fetch_add(1, std::memory_order_relaxed);
    if (slice >= slices_) return std::nullopt;
    return std::array<size_t, 3>{slice, slice * kSlice, std::min(count_, (slice + 1) * kSlice)};
  }
  /// Runs `part(thread)` on each thread, on a copy of it on each but the calling one, and waits for them.
  template <class Part>
  void run(const Part& part) {
    std::vector<std::jthread> helpers;
    for (unsigned thread = 1; thread < threads_; ++thread) helpers.emplace_back(part, thread);
    part(0);
  }

 private:
  size_t count_, slices_;
  unsigned threads_;
  std::atomic<size_t> next_{0};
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
  index.folders_.reserve(paths.size());
  index.letters_.reserve(paths.size());
  index.name_letters_.reserve(paths.size());
  index.name_starts_.reserve(paths.size());
  for (const auto& p : paths) {
    const size_t slash = p.rfind('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const bool same_folder = !index.names_.empty() && index.names_.back() == name &&
                             std::string_view(index.text_).substr(index.starts_[index.names_.size() - 1], name) ==
                                 std::string_view(p).substr(0, name);
    index.folders_.push_back(same_folder ? index.folders_.back() : static_cast<uint32_t>(index.folders_.size()));
    index.names_.push_back(static_cast<uint32_t>(name));
    index.letters_.push_back(letters_of(p));
    index.name_letters_.push_back(letters_of(std::string_view(p).substr(name)));
    uint64_t starts = 0;
    for (size_t at = name; at < p.size(); ++at) {
      if (start_bonus(p, at) > 0) starts |= letter_bit(p[at]);
    }
    index.name_starts_.push_back(starts);
  }
  index.answer_one_keys();
  return index;
}

void FileIndex::answer_one_keys() {
  std::array<std::string, 36> keys;
  for (size_t slot = 0; slot < keys.size(); ++slot) {
    keys[slot] = slot < 26 ? static_cast<char>('a' + slot) : static_cast<char>('0' + slot - 26);
  }
  using Kept = std::array<std::vector<Scored>, 36>;
  Slices slices(size());
  std::vector<Kept> kept(slices.threads());
  std::vector<std::array<size_t, 36>> totals(slices.threads());
  // As `find` shares out its paths, each thread with a scorer and a list per key.
  slices.run([this, &keys, &slices, &kept, &totals](unsigned thread) {
    std::vector<Scorer> scorers;
    scorers.reserve(keys.size());
    for (const auto& key : keys) scorers.emplace_back(key, true);
    Kept best;
    std::array<size_t, 36> held_by{};
    constexpr uint64_t kLettersAndDigits = (uint64_t{1} << 36) - 1;
    while (auto slice = slices.take()) {
      for (auto i = static_cast<uint32_t>((*slice)[1]); i < (*slice)[2]; ++i) {
        const std::string_view p = path(i);
        const std::string_view folded = std::string_view(folded_).substr(starts_[i], p.size());
        // Each letter and digit of the path (one bit for either case).
        for (uint64_t held = letters_[i] & kLettersAndDigits; held != 0; held &= held - 1) {
          const auto slot = static_cast<size_t>(std::countr_zero(held));
          Scorer& scorer = scorers[slot];
          ++held_by[slot];
          if (!scorer.holds(folders_[i], p, folded, names_[i])) continue;  // it does: this notes the folder
          consider(best[slot], kOneKeyKept, scorer, {p, folded, names_[i], name_letters_[i], name_starts_[i], i});
        }
      }
    }
    kept[thread] = std::move(best);
    totals[thread] = held_by;
  });
  for (size_t slot = 0; slot < keys.size(); ++slot) {
    std::vector<const std::vector<Scored>*> lists;
    for (unsigned thread = 0; thread < slices.threads(); ++thread) {
      lists.push_back(&kept[thread][slot]);
      one_key_[slot].total += totals[thread][slot];
    }
    one_key_[slot].best = best_of(lists, kOneKeyKept);
  }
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
  if (wanted.size() == 1 && limit <= kOneKeyKept && one_key(wanted.front(), limit, found)) return found;
  // Letters added to the last query narrow its files: only those can hold the new letters in order too.
  std::shared_ptr<const std::vector<uint32_t>> narrowed;
  {
    MutexLock lock(last_->mutex);
    if (last_->matched && holds_in_order(wanted, last_->wanted)) narrowed = last_->matched;
  }
  const size_t scanned = narrowed ? narrowed->size() : count;
  // Each thread keeps its best `limit`, and each slice the files that hold the letters; both are merged.
  Slices slices(scanned);
  const bool by_name = wanted.find('/') == std::string::npos;
  const uint64_t wanted_letters = letters_of(wanted);
  std::vector<std::vector<Scored>> best(slices.threads());
  std::vector<std::vector<uint32_t>> matched(slices.size());
  // Each thread reads its own copy of what the loop asks for every path (the lambda is copied into each): read
  // through references, these would share cache lines with what the calling thread writes on its stack, and the
  // threads would take turns rather than share the work.
  const uint32_t* narrowed_paths = narrowed ? narrowed->data() : nullptr;
  slices.run([this, wanted, by_name, wanted_letters, limit, narrowed_paths, &slices, &best, &matched](unsigned thread) {
    // Filled here and handed over at the end, for the same reason.
    std::vector<Scored> kept;
    Scorer scorer(wanted, by_name);
    while (auto slice = slices.take()) {
      const auto [number, begin, end] = *slice;
      std::vector<uint32_t> holding;
      holding.reserve(end - begin);
      for (size_t k = begin; k < end; ++k) {
        const uint32_t i = narrowed_paths ? narrowed_paths[k] : static_cast<uint32_t>(k);
        if ((letters_[i] & wanted_letters) != wanted_letters) continue;
        const std::string_view p = path(i);
        const std::string_view folded = std::string_view(folded_).substr(starts_[i], p.size());
        if (!scorer.holds(folders_[i], p, folded, names_[i])) continue;
        holding.push_back(i);
        consider(kept, limit, scorer, {p, folded, names_[i], name_letters_[i], name_starts_[i], i});
      }
      matched[number] = std::move(holding);
    }
    best[thread] = std::move(kept);
  });
  std::vector<const std::vector<Scored>*> lists;
  for (const auto& part : best) lists.push_back(&part);
  for (uint32_t i : best_of(lists, limit)) found.paths.push_back(path(i));
  auto holding = std::make_shared<std::vector<uint32_t>>();
  if (matched.size() == 1) {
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

bool FileIndex::one_key(char letter, size_t limit, Found& found) const {
  const uint64_t bit = letter_bit(letter);
  if (bit >= (uint64_t{1} << 36)) return false;  // not a letter or a digit
  const OneKey& key = one_key_[static_cast<size_t>(std::countr_zero(bit))];
  found.total = key.total;
  for (size_t k = 0; k < std::min(limit, key.best.size()); ++k) found.paths.push_back(path(key.best[k]));
  // The next key searches afresh: it would look at nearly every path anyway.
  MutexLock lock(last_->mutex);
  last_->wanted.clear();
  last_->matched.reset();
  return true;
}

}  // namespace q7
