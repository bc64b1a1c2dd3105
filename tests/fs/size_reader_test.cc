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

// Many files, a link (its own length, not its target's) and a missing name: each name gets its own size, also
// when one reader reads again.
TEST(FileSizeReader, EachNameGetsItsOwnLength) {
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

  FileSizeReader reader;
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

}  // namespace
}  // namespace q7
