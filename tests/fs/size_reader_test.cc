#include "fs/size_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;

// More files than one batch holds, a link (its own length, not its target's), a folder and a missing name, read
// both ways: each name gets its own size, whatever order the kernel answers in.
TEST(FileSizeReader, BatchedAndOneByOneAgree) {
  test::TempDir dir;
  std::vector<std::string> names;
  std::vector<uint64_t> expected;
  for (int i = 0; i < 300; ++i) {
    names.push_back(fmt::format("f{}.txt", i));
    expected.push_back(static_cast<uint64_t>((i * 37) % 1000));
    test::write_text(dir.path() / names.back(), std::string(expected.back(), 'x'));
  }
  fs::create_symlink("f1.txt", dir.path() / "link");
  names.push_back("link");
  expected.push_back(std::string("f1.txt").size());
  names.push_back("gone");
  expected.push_back(0);
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::vector<const char*> texts;
  for (const auto& name : names) texts.push_back(name.c_str());

  for (auto mode : {FileSizeReader::Mode::kBatched, FileSizeReader::Mode::kOneByOne}) {
    FileSizeReader reader(mode);
    // A few names are read one by one either way: a ring would cost more than it saves.
    std::vector<uint64_t> few(3);
    reader.read(folder.get(), std::span(texts).first(3), few);
    EXPECT_EQ(few, std::vector<uint64_t>(expected.begin(), expected.begin() + 3));
    // Twice with one reader: a ring is used again after its first batches.
    for (int round = 0; round < 2; ++round) {
      std::vector<uint64_t> sizes(texts.size(), 12345);
      reader.read(folder.get(), texts, sizes);
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(sizes[i], expected[i]) << names[i] << " in round " << round;
      }
    }
    std::vector<uint64_t> none;
    reader.read(folder.get(), {}, none);  // nothing to read is fine
  }
}

}  // namespace
}  // namespace q7
