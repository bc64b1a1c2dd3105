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
bool is_separator(char c) { return c == '/' || c == '_' || c == '-' || c == '.' || c == ' ' || c == ':'; }

// The score of `path` for the lowercase `query` (no spaces), or -1 when its letters are not all there in order:
// each letter placed as early as it can go in the file's own name when the rest of the query fits there, else as
// early as it can go.
int score(std::string_view query, std::string_view path) {
  const size_t name = path.rfind('/') + 1;  // npos + 1 is 0
  auto place = [&](size_t from) -> int {
    int total = 0;
    size_t at = from;
    size_t last = std::string_view::npos;
    for (char wanted : query) {
      while (at < path.size() && lower(path[at]) != wanted) ++at;
      if (at >= path.size()) return -1;
      const char before = at == 0 ? '/' : path[at - 1];
      if (before == '/')
        total += 10;
      else if (is_separator(before))
        total += 8;
      else if (before >= 'a' && before <= 'z' && path[at] >= 'A' && path[at] <= 'Z')
        total += 7;
      if (last != std::string_view::npos && at == last + 1) total += 5;
      if (at >= name) total += 6;
      total += 16;
      last = at++;
    }
    return total;
  };
  const bool has_slash = query.find('/') != std::string_view::npos;
  const int in_name = has_slash || name == 0 ? -1 : place(name);
  return in_name >= 0 ? in_name : place(0);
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
