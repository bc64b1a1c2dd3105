// A mapped file cut short by another program while it is read: the reading goes on over zeros and says so, and a
// fault outside such a mapping still ends the process as it did.
#include "fs/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "fs/search.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPage = 4096;

fs::path file_of(const fs::path& path, size_t bytes) {
  test::write_text(path, std::string(bytes, 'x'));
  return path;
}

// Every byte read, so that each page is touched.
size_t sum_of(std::string_view text) {
  return std::accumulate(text.begin(), text.end(), size_t{0}, [](size_t sum, char c) { return sum + size_t(c); });
}

TEST(MappedFile, AFileCutShortUnderTheMappingReadsAsZerosAndSaysSo) {
  test::TempDir dir;
  const auto path = file_of(dir.path() / "app.log", 64 * kPage);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  MappedFile mapped;
  ASSERT_TRUE(mapped.map(fd.get(), 64 * kPage));
  EXPECT_EQ(sum_of(mapped.text().substr(0, 8 * kPage)), 8 * kPage * size_t('x'));
  EXPECT_FALSE(mapped.cut());
  // copytruncate: the log is cut to a few pages while the reader is in the middle of it.
  ASSERT_EQ(::truncate(path.c_str(), 3 * kPage), 0);
  const size_t sum = sum_of(mapped.text());
  EXPECT_TRUE(mapped.cut());
  EXPECT_EQ(sum, 3 * kPage * size_t('x')) << "the pages kept are read as they are, the rest as zeros";
  mapped.reset();
  // The place is free again: a new mapping of the file, whole this time, is not marked.
  ASSERT_TRUE(mapped.map(fd.get(), 3 * kPage));
  EXPECT_EQ(sum_of(mapped.text()), 3 * kPage * size_t('x'));
  EXPECT_FALSE(mapped.cut());
}

TEST(MappedFileDeathTest, ABusErrorThatIsNotAGuardedMappingsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto path = file_of(dir.path() / "other.bin", 4 * kPage);
  EXPECT_EXIT(
      {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        MappedFile guarded;
        if (!guarded.map(fd.get(), 4 * kPage)) ::_exit(3);
        void* plain = ::mmap(nullptr, 4 * kPage, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (::truncate(path.c_str(), 0) != 0) ::_exit(4);
        volatile char seen = static_cast<const char*>(plain)[kPage];
        (void)seen;
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// The search that reads a large log: the log is cut short by another program once the search has come to it.
// Whether the cut lands before the file is opened, while it is read, or after, q7 lives and the answer is right;
// the case is tried until the cut lands while the file is read.
class CutOnArrival final : public SearchSink {
 public:
  bool found(FileResult&&) override { return true; }
  void between_files() override {
    std::lock_guard lock(mutex);
    arrived = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
};

TEST(MappedFile, ALogCutShortDuringALargeSearchIsNamedAsChanged) {
  test::TempDir dir;
  const fs::path root = *canonical_form(dir.path());
  std::string lines;
  for (int i = 0; lines.size() < 48u * 1048576; ++i) lines += "GET /health 200 request " + std::to_string(i) + "\n";
  bool seen_changed = false;
  for (int attempt = 0; attempt < 20 && !seen_changed; ++attempt) {
    test::write_text(root / "app.log", lines);
    SearchOptions options;
    options.query.pattern = "request [0-9]+9$";
    options.query.regex = true;
    options.search_large = true;
    options.threads = 1;
    CutOnArrival sink;
    std::thread rotation([&] {
      std::unique_lock lock(sink.mutex);
      sink.changed.wait(lock, [&] { return sink.arrived; });
      ASSERT_EQ(::truncate((root / "app.log").c_str(), 0), 0);
    });
    std::atomic<bool> cancel{false};
    auto summary = search_project(root, options, sink, cancel);
    rotation.join();
    ASSERT_TRUE(summary) << summary.error();
    if (summary->changed_skipped == 1) {
      seen_changed = true;
      ASSERT_EQ(summary->skipped_named.size(), 1u);
      EXPECT_EQ(summary->skipped_named[0],
                (std::pair<std::string, std::string>{"app.log", std::string(kSkippedChanged)}));
      EXPECT_EQ(summary->files_searched, 0u);
    } else {
      EXPECT_EQ(summary->changed_skipped, 0u);
    }
  }
  EXPECT_TRUE(seen_changed) << "the cut never landed while the file was read";
}

}  // namespace
}  // namespace q7
