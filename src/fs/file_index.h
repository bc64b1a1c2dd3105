// Quick open's index of a project's files, kept in the core so that a project of any size is searched whole
// (the page's own list stops at the listing's cap): every file of the project walk (the ignore rules, and the
// files git tracks in bulky folders), and a search that picks the candidates for a few typed letters, which the
// page then ranks with its fuzzy match.
//
// Threads: an index's paths are immutable once built; `find` may run on several threads at once (the last
// query it keeps to narrow the next one has a lock of its own).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace q7 {

class FileIndex {
 public:
  /// Walks the project. Errors: the walk's.
  static std::expected<FileIndex, std::string> build(const std::filesystem::path& root);
  /// From a list of root-relative paths (for tests).
  static FileIndex of(std::vector<std::string> paths);

  size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  std::string_view path(size_t i) const {
    return std::string_view(text_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }

  struct Found {
    std::vector<std::string_view> paths;  // best first
    size_t total = 0;                     // every path that holds the letters
  };
  /// The paths that hold the letters of `query` in order (letter case and spaces aside), at most `limit`, best
  /// first by a quick score: letters at the start of a word or a folder, letters in a row, letters in the file's
  /// own name, then the shorter path. A query that holds the last one's letters in order (one more key typed)
  /// looks only at the paths that held those, when they were at most half of all (and so were those holding its
  /// rarest letter: else the paths were counted, not listed).
  Found find(std::string_view query, size_t limit) const;

  /// How many paths the answer of one letter or digit typed alone is kept with (quick open asks that many).
  static constexpr size_t kOneKeyKept = 250;

  // Of a file name's letters (see `letter_bit`), those whose first place in it starts a word, by the bonus that
  // gives: the name's first letter, one after a separator, one where a capital or a number begins. Letters placed
  // in a name alone go first to their first place, so these bound what the first of them scores.
  struct FirstPlaces {
    uint64_t segment = 0, word = 0, hump = 0;
    FirstPlaces& operator|=(const FirstPlaces& other) {
      segment |= other.segment, word |= other.word, hump |= other.hump;
      return *this;
    }
  };

 private:
  std::string text_;              // the sorted paths one after the other
  std::string folded_;            // the same in lower case (ASCII letters), searched for the typed letters
  std::vector<uint64_t> starts_;  // where each starts, and the end
  // The paths come in runs of one folder's files (a folder's files make one run unless the paths of a folder in
  // it sort among them): what the typed letters do in the folder is worked out once a run. A path that lacks one
  // of the typed letters (its folder's and its name's, as sets: see `letter_bit`) is passed over at once.
  struct Run {
    uint32_t first = 0;              // its first path
    uint32_t name_at = 0;            // where its files' names start: the folder's length with its "/"
    uint64_t letters = 0;            // the folder's letters
    uint64_t name_letters = 0;       // the letters of its files' names, all together
    FirstPlaces name_places;         // and their first places, of all its names together
    uint32_t shortest = UINT32_MAX;  // the length of its shortest path
  };
  std::vector<Run> runs_;  // and one more past the last, at `size()`
  // Each path's file name, as its number in `names_`: what a name does with the letters the folder did not take is
  // worked out about once a query, however many folders hold it.
  struct Name {
    uint64_t letters;    // its letters
    FirstPlaces places;  // those whose first place starts a word (the bound on a score keeps to these)
    uint32_t at;         // where its lower case is in `name_text_`
    uint32_t size;
    uint32_t path;  // the first path of that name
  };
  std::vector<uint32_t> name_of_;
  std::vector<Name> names_;
  std::string name_text_;  // the names in lower case, one after another
  // The path numbered `i` in lower case.
  std::string_view folded_path(size_t i) const {
    return std::string_view(folded_).substr(starts_[i], starts_[i + 1] - starts_[i]);
  }
  std::string_view name_folded(const Name& name) const {
    return std::string_view(name_text_).substr(name.at, name.size);
  }
  // The run of the path numbered `path`; `near`, the run of a path asked before, is looked at first.
  size_t run_of(uint32_t path, size_t near) const;

  // The answer of each letter and digit typed alone (see `letter_bit` for the order), worked out as the index is
  // made, so that the first key after quick open opens, which holds nearly every path, scans none: its best
  // `kOneKeyKept` paths, best first, and how many hold it.
  struct OneKey {
    std::vector<uint32_t> best;
    size_t total = 0;
  };
  std::array<OneKey, 36> one_key_;
  void answer_one_keys();
  // Answers a `letter` typed alone from `one_key_`; false for a byte that is not a letter or a digit.
  bool one_key(char letter, size_t limit, Found& found) const;
  // How many paths hold the letter or digit of `wanted` that the fewest hold (`size()` when it has none): at
  // least as many as hold them all.
  size_t fewest_holding(std::string_view wanted) const;

  // The last query's letters and the paths that held them (sorted), shared by the copies of an index.
  struct LastQuery {
    Mutex mutex;
    std::string wanted Q7_GUARDED_BY(mutex);
    std::shared_ptr<const std::vector<uint32_t>> matched Q7_GUARDED_BY(mutex);
  };
  std::shared_ptr<LastQuery> last_ = std::make_shared<LastQuery>();
};

}  // namespace q7
