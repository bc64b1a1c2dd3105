#include "util/files.h"

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace q7 {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesFoldersReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "a/b/settings.json";
  ASSERT_TRUE(atomic_write_file(target, "one"));
  EXPECT_EQ(read_text(target), "one");
  ASSERT_TRUE(atomic_write_file(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, TargetWithoutParentTouchesNothing) {
  for (const char* target : {"", "/"}) {
    auto result = atomic_write_file(target, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "target has no parent");
  }
}

TEST(AtomicWrite, FailureKeepsTargetAndRemovesTemporaryFile) {
  TempDir dir;
  // The target is a folder: the rename fails after the temporary file was written.
  fs::create_directories(dir / "taken" / "inside");
  auto result = atomic_write_file(dir / "taken", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});

  // A name too long for the file system once the marker is added.
  fs::path long_target = dir / std::string(250, 'n');
  ASSERT_FALSE(atomic_write_file(long_target, "x"));
  EXPECT_FALSE(fs::exists(long_target));
}

TEST(AtomicWrite, KeepsPermissionBitsOfReplacedFile) {
  TempDir dir;
  fs::path target = dir / "private";
  ASSERT_TRUE(atomic_write_file(target, "a", {.force_mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(atomic_write_file(target, "b"));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(target.c_str(), 0755);
  ASSERT_TRUE(atomic_write_file(target, "c"));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir;
  fs::path target = dir / "shared.txt";
  std::string a(100000, 'a'), b(100000, 'b');
  std::thread t1([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_write_file(target, a)); });
  std::thread t2([&] { for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_write_file(target, b)); });
  t1.join();
  t2.join();
  std::string content = read_text(target);
  EXPECT_TRUE(content == a || content == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.txt"});
}

TEST(UniqueNameToken, DiffersEveryCallAndNamesAreRecognised) {
  std::set<uint64_t> tokens;
  for (int i = 0; i < 10000; ++i) tokens.insert(unique_name_token());
  EXPECT_EQ(tokens.size(), 10000u);
  EXPECT_TRUE(is_atomic_temp_name(".notes.txt.q7tmp-1f"));
  EXPECT_FALSE(is_atomic_temp_name("notes.txt.q7tmp-1f"));
  EXPECT_FALSE(is_atomic_temp_name(".notes.txt"));
}

TEST(MoveAside, NeverOverwritesAnEarlierCopy) {
  TempDir dir;
  write_text(dir / "settings.json", "first");
  auto one = move_aside(dir / "settings.json");
  ASSERT_TRUE(one);
  write_text(dir / "settings.json", "second");
  auto two = move_aside(dir / "settings.json");
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(read_text(*one), "first");
  EXPECT_EQ(read_text(*two), "second");
  EXPECT_TRUE(std::regex_match(one->filename().string(), std::regex(R"(settings\.corrupt-\d+(-\d+)?\.json)")));
}

TEST(ReadFile, MissingFileIsNotFound) {
  TempDir dir;
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace q7
