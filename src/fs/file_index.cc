#include "fs/file_index.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "fs/walk.h"
#include "util/mutex.h"
#include "util/runtime.h"

namespace q7 {
namespace {

// Paths searched at a time by one thread; a larger index is shared out in such slices.
constexpr size_t kSlice = 16384;
constexpr unsigned kMaxThreads = 8;
// A query narrows the next one only when at most this part of the paths held its letters.
constexpr size_t kNarrowedAtMost = 2;
// What each file name holds of a query is kept for the whole search when the paths searched are at least this many
// for each name (the names' remembered slots would be taken by others before their next path came);
constexpr size_t kNeedsFewerBy = 2;
// and what each gives it when they are this many: it then costs about as much as a look at a few of the paths,
// and bounds whole folders.
constexpr size_t kNamesFewerBy = 64;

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

// The most a letter (its `letter_bit`) gets for where it starts a word at its first place in a name of `places`.
int first_bonus(const FileIndex::FirstPlaces& places, uint64_t bit) {
  if ((places.segment & bit) != 0) return kSegment;
  if ((places.word & bit) != 0) return kWord;
  return (places.hump & bit) != 0 ? kHump : 0;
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

// The bits of `letter_bit` that are a letter's or a digit's own (the first 36), each its slot in the table of
// single keys.
constexpr uint64_t kLettersAndDigits = (uint64_t{1} << 36) - 1;
std::optional<size_t> one_key_slot(char c) {
  const uint64_t bit = letter_bit(c);
  if ((bit & kLettersAndDigits) == 0) return std::nullopt;
  return static_cast<size_t>(std::countr_zero(bit));
}

// The first places of the letters of the file name at `name` in `path` (see `FileIndex::FirstPlaces`).
FileIndex::FirstPlaces first_places(std::string_view path, size_t name) {
  FileIndex::FirstPlaces places;
  std::array<bool, 256> seen{};
  for (size_t at = name; at < path.size(); ++at) {
    const auto byte = static_cast<unsigned char>(lower(path[at]));
    if (std::exchange(seen[byte], true)) continue;
    const uint64_t bit = letter_bit(path[at]);
    switch (start_bonus(path, at)) {
      case kSegment:
        places.segment |= bit;
        break;
      case kWord:
        places.word |= bit;
        break;
      case kHump:
        places.hump |= bit;
        break;
      default:
        break;
    }
  }
  return places;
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

// The best that any of an index's file names gives one query, worked out before a search when its names are few
// beside its paths: for each count of the first letters placed before the name, the best that a name holding the
// rest gives them (`tail`, without the gap from the folder's last letter); and for each `split`, the best that a
// name holding the letters from there on, and not one more, gives them placed in it alone. A folder's paths can
// score no more than these allow, whichever names it holds.
struct NameBest {
  static constexpr int kNone = INT_MIN / 2;
  std::vector<int> tail, split;  // by letter, each `kNone` where no name gives it
};

// Scores paths for one query: the better of two placements, every letter as early as it can go, and as many as
// fit in the file's own name (after the last "/"; unless the query holds a "/"). What the letters do in a
// folder is worked out once a run of the folder's files (`enter`), and whether a name holds the rest of them once
// per name: a path's own work is mostly a look-up. For each path `holds` comes first; then `most`, cheap, and
// `score` only where `most` is worth it.
class Scorer {
 public:
  /// `by_name`: unless the query holds a "/". `remember`: whether what a name gives is kept for the next path of
  /// the same name (`holds` and `score` are then asked the name's number).
  Scorer(std::string_view query, bool by_name, bool remember = false) : query_(query), by_name_(by_name) {
    for (char c : query) bits_.push_back(letter_bit(c));
    if (by_name && remember && query.size() < kUnknown) names_.resize(kRemembered);
  }

  /// Whether the run `run` is the one entered.
  bool in(size_t run) const { return run == run_; }
  /// Whether the folder of the run entered holds every letter in order (then each of its paths does).
  bool folder_holds_all() const { return in_folder_.count == query_.size(); }
  /// Takes the run `run` of paths in one folder, `path` one of them, its file name from `name`.
  void enter(size_t run, std::string_view path, std::string_view folded, size_t name) {
    run_ = run;
    in_folder_ = Placing{};
    totals_.clear();
    place(query_, path, folded, name, name, in_folder_, &totals_);
  }

  /// Whether a path of the run entered, its file name number `number` (`folded()` in lower case), holds the
  /// letters in order (a query by name).
  template <class Folded>
  bool holds(uint32_t number, const Folded& folded) {
    // The letters the folder did not take are looked for in the name, from its start: they must all be there.
    return in_folder_.count >= need(number, folded);
  }

  /// Whether `path` holds the letters in order (a query with a "/").
  bool holds_whole(std::string_view path, std::string_view folded) {
    whole_ = placed(query_, path, folded, 0, path.size());
    return whole_ >= 0;
  }

  /// The most `score` can give a path `holds` said yes to, whose file name holds the letters `name_letters`, at
  /// first places `name_places`; `in_a_folder` and `no_name` tell of its path.
  int most(uint64_t name_letters, const FileIndex::FirstPlaces& name_places, bool in_a_folder, bool no_name) const {
    if (!by_name_) return whole_;
    // The early placement: the letters in the folder as they are placed there, the others in the name at their
    // best (the first of all, when the folder has none, at its first place in the name).
    const size_t size = query_.size();
    const size_t in_folder = in_folder_.count;
    int most = in_folder == 0 ? 2 * first_bonus(name_places, bits_[0]) : totals_[in_folder - 1];
    most += (kMatch + kSegment + kBasename) * static_cast<int>(size - in_folder);
    if (!in_a_folder || no_name || in_folder == 0) return most;
    // The other, for each count of last letters placed in the name: the first ones in the folder as they are
    // placed there, those in the name at their best (in a row, the first with the bonus of its first place).
    for (size_t in_name = 1; in_name <= size; ++in_name) {
      const size_t split = size - in_name;
      const uint64_t first = bits_[split];
      if ((name_letters & first) == 0) break;  // nor with more letters in the name
      if (split > in_folder) continue;
      const int before = split == 0 ? 0 : totals_[split - 1];
      const int letters = static_cast<int>(in_name);
      const int at_best =
          (kMatch + kBasename) * letters + kSegment * (letters - 1) + 2 * first_bonus(name_places, first);
      most = std::max(most, before + at_best);
    }
    return most;
  }

  /// The most that a path of the run entered, its file name from `name`, can score whichever names it holds
  /// (`names` is the index's; a query by name).
  int most_by_names(const NameBest& names, size_t name) const {
    const size_t size = query_.size();
    const size_t in_folder = in_folder_.count;
    if (name == 0 || in_folder == 0) return names.split[0];  // the letters all placed in the name
    int most = NameBest::kNone;
    if (in_folder == size) {
      most = in_folder_.total;
    } else if (names.tail[in_folder] != NameBest::kNone) {
      // The gap from the folder's last letter is the least when the name's first letter is the next.
      most = in_folder_.total + names.tail[in_folder] + kGapStart +
             kGapExtend * static_cast<int>(name - in_folder_.last - 2);
    }
    for (size_t split = 0; split <= std::min(in_folder, size - 1); ++split) {
      if (names.split[split] == NameBest::kNone) continue;
      most = std::max(most, (split == 0 ? 0 : totals_[split - 1]) + names.split[split]);
    }
    return most;
  }

  /// The first of the query's letters from which on a file name, in lower case, holds them all in order (see
  /// `need`).
  size_t need_of(std::string_view name) const { return first_held_from_end(name); }
  /// Keeps what each file name holds of the query in `needs`, by number (`need_of`, plus one; 0 while not known),
  /// shared with the other threads' scorers.
  void share_needs(std::atomic<uint8_t>* needs) { needs_ = needs; }

  /// Adds what the file name at `name` in `path` (`folded` its lower case), which holds the letters from `need` on,
  /// gives to `names`.
  void learn(std::string_view path, std::string_view folded, size_t name, size_t need, NameBest& names) const {
    const size_t size = query_.size();
    if (need == size) return;
    names.split[need] = std::max(names.split[need], placed(query_.substr(need), path, folded, name, name));
    for (size_t from = std::max<size_t>(need, 1); from < size; ++from) {
      Placing state;
      state.count = from;
      state.at = name;
      place(query_, path, folded, path.size(), name, state);
      names.tail[from] = std::max(names.tail[from], state.total);
    }
  }

  /// The score of the path `holds` said yes to, its name numbered `number` (when remembering).
  int score(std::string_view path, std::string_view folded, size_t name, uint32_t number = UINT32_MAX) {
    if (!by_name_) return whole_;
    Remembered* known = remembered(number);
    int early = in_folder_.total;
    if (in_folder_.count < query_.size()) {
      // The letters the folder did not take land in the name wherever the folder ends: but for the gap from the
      // folder's last letter, they score alike in every path of the name.
      const int gap = in_folder_.count == 0 ? 0 : kGapExtend * static_cast<int>(name - in_folder_.last);
      if (known != nullptr && known->tail_from == in_folder_.count) {
        early += known->tail + gap;
      } else {
        Placing state = in_folder_;
        place(query_, path, folded, path.size(), name, state);
        if (known != nullptr && state.count == query_.size()) {
          known->tail_from = static_cast<uint16_t>(in_folder_.count);
          known->tail = state.total - early - gap;
        }
        early = state.total;
      }
    }
    if (name == 0 || name == path.size()) return early;
    // Placed from the name's start, the letters land as they did when the first already fell in the name.
    if (in_folder_.count == 0) return early;
    // As many of the last letters as the name holds in order, the first ones before it; the first letters that
    // do not fit before the name would not fit with fewer letters in the name either.
    const size_t split = need(number, [&] { return folded.substr(name); });
    if (split == query_.size()) return early;
    int in_name;
    if (known != nullptr && known->in_name_known) {
      in_name = known->in_name;
    } else {
      in_name = placed(query_.substr(split), path, folded, name, name);
      if (known != nullptr) {
        known->in_name = in_name;
        known->in_name_known = true;
      }
    }
    // The first letters placed in the folder alone are the first steps of the early placement there.
    const int before = split == 0 ? 0 : split <= in_folder_.count ? totals_[split - 1] : -1;
    return in_name < 0 || before < 0 ? early : std::max(early, before + in_name);
  }

 private:
  static constexpr uint16_t kUnknown = UINT16_MAX;
  // Names remembered at once, by number (a name's slot is its number's last bits): enough for the names of a
  // project that repeats them, few enough to stay in the cache while the paths go by.
  static constexpr size_t kRemembered = 4096;

  // What a name gives the query, worked out at its first path.
  struct Remembered {
    uint32_t number = UINT32_MAX;
    uint16_t need = kUnknown;       // `first_held_from_end` of the name
    uint16_t tail_from = kUnknown;  // the letter the early placement's `tail` starts from
    int tail = 0;                   // that placement's score in the name, less the gap from the folder
    int in_name = 0;                // the placement of the letters from `need` in the name alone
    bool in_name_known = false;
  };

  Remembered* remembered(uint32_t number) {
    if (names_.empty() || number == UINT32_MAX) return nullptr;
    Remembered& slot = names_[number & (kRemembered - 1)];
    if (slot.number != number) slot = Remembered{number};
    return &slot;
  }

  template <class Folded>
  size_t need(uint32_t number, const Folded& folded) {
    if (needs_ != nullptr && number != UINT32_MAX) {
      // Another thread may work out the same name at once: both write the same.
      uint8_t known = needs_[number].load(std::memory_order_relaxed);
      if (known == 0) {
        known = static_cast<uint8_t>(first_held_from_end(folded()) + 1);
        needs_[number].store(known, std::memory_order_relaxed);
      }
      return known - 1;
    }
    Remembered* known = remembered(number);
    if (known == nullptr) return first_held_from_end(folded());
    if (known->need == kUnknown) known->need = static_cast<uint16_t>(first_held_from_end(folded()));
    return known->need;
  }

  // The first of the query's letters from which on the lowercase `name` holds them all in order (one pass from
  // its end); the query's size when it holds not even the last.
  size_t first_held_from_end(std::string_view name) const {
    size_t first = query_.size();
    for (size_t at = name.size(); at > 0 && first > 0;) {
      if (name[--at] == query_[first - 1]) --first;
    }
    return first;
  }

  std::string_view query_;
  bool by_name_;
  std::vector<uint64_t> bits_;             // each letter's `letter_bit`
  std::vector<Remembered> names_;          // see `kRemembered`
  std::atomic<uint8_t>* needs_ = nullptr;  // see `share_needs`
  int whole_ = -1;                         // without a file name of its own: the last path's score
  size_t run_ = SIZE_MAX;                  // the run `in_folder_` is of
  Placing in_folder_;                      // the letters placed in its folder
  std::vector<int> totals_;                // the score after each of them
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

// Whether a path numbered `index` or later, at least `shortest()` long, that scores at most `most()`, could enter
// the best `limit` in `kept` (each asked only when needed).
template <class Shortest, class Most>
bool could_enter(const std::vector<Scored>& kept, size_t limit, uint32_t index, const Shortest& shortest,
                 const Most& most) {
  if (kept.size() < limit) return true;
  if (limit == 0) return false;
  const Scored& worst = kept.front();
  const int best = most();
  return best > worst.score || (best == worst.score && Scored{best, shortest(), index} < worst);
}

// Keeps the path number `index` among the best `limit` in `kept` when it is better than their worst: once the
// list is full, a path that could not beat its worst even at its best (`most`) is not scored.
template <class Most, class Length, class Score>
void consider(std::vector<Scored>& kept, size_t limit, uint32_t index, const Most& most, const Length& length,
              const Score& score) {
  if (!could_enter(kept, limit, index, length, most)) return;
  keep_best(kept, limit, Scored{score(), length(), index});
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
  // The paths' blocks, a million small ones in a large project, freed at once: the allocator would merge them at
  // its next larger request, the first key's search (some 20 ms at a million paths). Merged here instead (below),
  // and what is free handed back.
  std::vector<std::string>().swap(paths);
  index.folded_.resize(index.text_.size());
  std::transform(index.text_.begin(), index.text_.end(), index.folded_.begin(), lower);
  index.name_of_.reserve(index.size());
  std::unordered_map<std::string_view, uint32_t> numbers;  // a name (as it is written) → its number
  for (uint32_t i = 0; i < index.size(); ++i) {
    const std::string_view p = index.path(i);
    const size_t slash = p.rfind('/');
    const auto name = static_cast<uint32_t>(slash == std::string_view::npos ? 0 : slash + 1);
    const bool same_folder = !index.runs_.empty() && index.runs_.back().name_at == name &&
                             index.path(i - 1).substr(0, name) == p.substr(0, name);
    if (!same_folder) index.runs_.push_back(Run{.first = i, .name_at = name, .letters = letters_of(p.substr(0, name))});
    auto [known, added] = numbers.try_emplace(p.substr(name), static_cast<uint32_t>(index.names_.size()));
    if (added) {
      index.names_.push_back(Name{letters_of(p.substr(name)), first_places(p, name),
                                  static_cast<uint32_t>(index.name_text_.size()),
                                  static_cast<uint32_t>(p.size() - name), i});
      index.name_text_ += std::string_view(index.folded_).substr(index.starts_[i] + name, p.size() - name);
    }
    index.name_of_.push_back(known->second);
    Run& run = index.runs_.back();
    run.name_letters |= index.names_[known->second].letters;
    run.name_places |= index.names_[known->second].places;
    run.shortest = std::min(run.shortest, static_cast<uint32_t>(p.size()));
  }
  index.runs_.push_back(Run{.first = static_cast<uint32_t>(index.size()), .shortest = 0});
  index.answer_one_keys();
  ::malloc_trim(0);
  return index;
}

size_t FileIndex::run_of(uint32_t path, size_t near) const {
  // Paths are mostly asked in order: the run asked last, or the next.
  if (near + 1 < runs_.size() && runs_[near].first <= path) {
    if (path < runs_[near + 1].first) return near;
    if (near + 2 < runs_.size() && path < runs_[near + 2].first) return near + 1;
  }
  auto after =
      std::upper_bound(runs_.begin(), runs_.end() - 1, path, [](uint32_t p, const Run& run) { return p < run.first; });
  return static_cast<size_t>(after - runs_.begin()) - 1;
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
  // As `find` shares out its paths, each thread with a scorer and a list per key; a path holds a letter typed
  // alone when its folder or its name has it.
  slices.run([this, &keys, &slices, &kept, &totals](unsigned thread) {
    std::vector<Scorer> scorers;
    scorers.reserve(keys.size());
    for (const auto& key : keys) scorers.emplace_back(key, true);
    Kept best;
    std::array<size_t, 36> held_by{};
    size_t run = 0;
    while (auto slice = slices.take()) {
      for (auto i = static_cast<uint32_t>((*slice)[1]); i < (*slice)[2]; ++i) {
        run = run_of(i, run);
        const uint32_t name_at = runs_[run].name_at;
        const Name& name = names_[name_of_[i]];
        const std::string_view p = path(i);
        const std::string_view folded = folded_path(i);
        for (uint64_t held = (runs_[run].letters | name.letters) & kLettersAndDigits; held != 0; held &= held - 1) {
          const auto slot = static_cast<size_t>(std::countr_zero(held));
          Scorer& scorer = scorers[slot];
          ++held_by[slot];
          if (!scorer.in(run)) scorer.enter(run, p, folded, name_at);
          consider(
              best[slot], kOneKeyKept, i,
              [&] { return scorer.most(name.letters, name.places, name_at != 0, name.size == 0); },
              [&] { return static_cast<uint32_t>(p.size()); }, [&] { return scorer.score(p, folded, name_at); });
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
  // The paths that hold the letters are listed for the next key only when they may be few enough to narrow it
  // (see below); else only counted, which spares writing a list of nearly every path.
  const bool listing = narrowed || fewest_holding(wanted) <= count / kNarrowedAtMost;
  std::vector<std::vector<uint32_t>> matched(slices.size());
  std::vector<size_t> held_in(slices.size());  // by slice, how many of its paths hold the letters
  // Each thread reads its own copy of what the loop asks for every path (the lambda is copied into each): read
  // through references, these would share cache lines with what the calling thread writes on its stack, and the
  // threads would take turns rather than share the work.
  const uint32_t* narrowed_paths = narrowed ? narrowed->data() : nullptr;
  // Names that repeat: what each holds of the query is worked out once for all its paths (at the first of them);
  // and when they are few, what the best of them give the query bounds each folder (see `NameBest`).
  std::vector<std::atomic<uint8_t>> needs;
  std::optional<NameBest> names_best;
  if (by_name && wanted.size() < UINT8_MAX - 1 && names_.size() * kNeedsFewerBy <= scanned) {
    needs = std::vector<std::atomic<uint8_t>>(names_.size());
    if (names_.size() * kNamesFewerBy <= scanned) {
      const Scorer learner(wanted, true);
      names_best.emplace(NameBest{std::vector<int>(wanted.size() + 1, NameBest::kNone),
                                  std::vector<int>(wanted.size() + 1, NameBest::kNone)});
      for (size_t n = 0; n < names_.size(); ++n) {
        const size_t need = learner.need_of(name_folded(names_[n]));
        needs[n].store(static_cast<uint8_t>(need + 1), std::memory_order_relaxed);
        const std::string_view p = path(names_[n].path);
        learner.learn(p, folded_path(names_[n].path), p.size() - names_[n].size, need, *names_best);
      }
    }
  }
  std::atomic<uint8_t>* name_needs = needs.empty() ? nullptr : needs.data();
  const NameBest* names_bound = names_best ? &*names_best : nullptr;
  // Made twice, listing and counting (`listing` a std::bool_constant), so that no path asks which.
  const auto search = [this, wanted, by_name, wanted_letters, limit, narrowed_paths, name_needs, names_bound, &slices,
                       &best, &matched, &held_in](unsigned thread, auto listing) {
    // Filled here and handed over at the end, for the same reason.
    std::vector<Scored> kept;
    Scorer scorer(wanted, by_name, true);
    scorer.share_needs(name_needs);
    size_t run = SIZE_MAX;
    uint32_t run_begin = 1, run_end = 0;  // the paths of `run`
    bool run_holds = false;               // whether its folder and names hold every letter
    bool folder_holds = false;            // whether its folder alone holds them in order
    bool may_enter = false;               // whether a path of it could enter the list
    while (auto slice = slices.take()) {
      const auto [number, begin, end] = *slice;
      std::vector<uint32_t> holding;
      size_t held = 0;  // when not listing
      if constexpr (listing) holding.reserve(end - begin);
      for (size_t k = begin; k < end; ++k) {
        const uint32_t i = narrowed_paths ? narrowed_paths[k] : static_cast<uint32_t>(k);
        if (i < run_begin || i >= run_end) {
          run = run_of(i, run == SIZE_MAX ? 0 : run);
          const Run& in = runs_[run];
          run_begin = in.first;
          run_end = runs_[run + 1].first;
          run_holds = ((in.letters | in.name_letters) & wanted_letters) == wanted_letters;
          if (!run_holds) {
            // None of its paths holds the letters: on to the next run.
            if (!narrowed_paths) k = std::min<size_t>(end, run_end) - 1;
            continue;
          }
          const std::string_view first = path(i);
          if (by_name) scorer.enter(run, first, folded_path(i), in.name_at);
          may_enter = !by_name || could_enter(
                                      kept, limit, i, [&] { return in.shortest; },
                                      [&] {
                                        const int most =
                                            scorer.most(in.name_letters, in.name_places, in.name_at != 0, false);
                                        return names_bound == nullptr
                                                   ? most
                                                   : std::min(most, scorer.most_by_names(*names_bound, in.name_at));
                                      });
          folder_holds = by_name && scorer.folder_holds_all();
          if (folder_holds && !may_enter) {
            // Every path of it holds the letters and none could enter the list: all noted at once.
            if (narrowed_paths) {
              for (; k < end && narrowed_paths[k] < run_end; ++k) holding.push_back(narrowed_paths[k]);
            } else if constexpr (listing) {
              for (; k < std::min<size_t>(end, run_end); ++k) holding.push_back(static_cast<uint32_t>(k));
            } else {
              held += std::min<size_t>(end, run_end) - k;
              k = std::min<size_t>(end, run_end);
            }
            --k;
            continue;
          }
        } else if (!run_holds) {
          continue;
        }
        const uint32_t name_number = name_of_[i];
        const auto p = [&] { return path(i); };
        const auto folded = [&] { return folded_path(i); };
        if (by_name) {
          if (!folder_holds && !scorer.holds(name_number, [&] { return name_folded(names_[name_number]); })) continue;
        } else if (!scorer.holds_whole(p(), folded())) {
          continue;
        }
        if constexpr (listing) {
          holding.push_back(i);
        } else {
          ++held;
        }
        if (!may_enter) continue;
        const uint32_t name_at = runs_[run].name_at;
        const Name& name = names_[name_number];
        consider(
            kept, limit, i, [&] { return scorer.most(name.letters, name.places, name_at != 0, name.size == 0); },
            [&] { return static_cast<uint32_t>(starts_[i + 1] - starts_[i]); },
            [&] { return scorer.score(p(), folded(), name_at, name_number); });
      }
      held_in[number] = listing ? holding.size() : held;
      matched[number] = std::move(holding);
    }
    best[thread] = std::move(kept);
  };
  slices.run([search, listing](unsigned thread) {
    if (listing) {
      search(thread, std::true_type{});
    } else {
      search(thread, std::false_type{});
    }
  });
  std::vector<const std::vector<Scored>*> lists;
  for (const auto& part : best) lists.push_back(&part);
  for (uint32_t i : best_of(lists, limit)) found.paths.push_back(path(i));
  for (size_t held : held_in) found.total += held;
  // The next key looks only at these paths when they are a few of them: when most paths hold the letters, reading
  // the list of them costs more than going through every path.
  std::shared_ptr<std::vector<uint32_t>> holding;
  if (listing && found.total <= count / kNarrowedAtMost) {
    holding = std::make_shared<std::vector<uint32_t>>();
    if (matched.size() == 1) {
      *holding = std::move(matched[0]);
    } else {
      holding->reserve(found.total);
      for (const auto& part : matched) holding->insert(holding->end(), part.begin(), part.end());
    }
  }
  {
    MutexLock lock(last_->mutex);
    last_->wanted = std::move(wanted);
    last_->matched = std::move(holding);
  }
  return found;
}

size_t FileIndex::fewest_holding(std::string_view wanted) const {
  size_t fewest = size();
  for (char c : wanted) {
    if (auto slot = one_key_slot(c)) fewest = std::min(fewest, one_key_[*slot].total);
  }
  return fewest;
}

bool FileIndex::one_key(char letter, size_t limit, Found& found) const {
  const auto slot = one_key_slot(letter);
  if (!slot) return false;
  const OneKey& key = one_key_[*slot];
  found.total = key.total;
  for (size_t k = 0; k < std::min(limit, key.best.size()); ++k) found.paths.push_back(path(key.best[k]));
  // The next key searches afresh: it would look at nearly every path anyway.
  MutexLock lock(last_->mutex);
  last_->wanted.clear();
  last_->matched.reset();
  return true;
}

}  // namespace q7
