/*
 * Exercises the file helpers on real files in throwaway folders: atomic replacement, the sweep of
 * stale temporary files, setting files aside and reading. A case plants files, calls a helper,
 * then compares contents and the folder's listing, so a leftover temporary file shows up as an
 * extra name. The sweep goes by name, age, kind and owner, which is why its cases write a file
 * first and backdate it afterwards; writing again would make it fresh.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>
#include <set>
#include <thread>

#include "support/test_env.h"

namespace q7 {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a forgotten
// temporary file breaks the comparisons made with this list.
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
  // Empty content is a valid write: it must replace "one" with an empty file rather than be
  // skipped.
  ASSERT_TRUE(atomic_write_file(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
}

// Sets a file's modification time `age` in the past (without following a link).
void age_entry(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  // utimensat takes the access time first and the modification time second; both get the backdated
  // value.
  times[1] = times[0];
  // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AtomicWrite, SweepsOnlyItsOwnStaleTemporaryFiles) {
  using namespace std::chrono_literals;
  TempDir dir;
  // A separate folder, so that the link planted below points at something beyond the swept folder.
  TempDir outside;
  write_text(outside / "keep.txt", "outside");
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool swept_before_writing_a;  // by the write of "a.json": its own stale files only
    bool swept_by_folder_sweep;
  } entries[] = {
      {".a.json.q7tmp-1f", 2h, true, true},
      {".a.json.q7tmp-2f", 10min, false, false},  // maybe a write still under way
      {".b.json.q7tmp-3f", 2h, false, true},      // another target's
      {"a.json.q7tmp-4f", 2h, false, false},      // not our name: no leading dot
      {".a.json.tmp-5f", 2h, false, false},
      {".a.json.q7tmp-notes", 2h, false, false},  // a user's file that merely carries the marker
      {".a.json.q7tmp-1f.bak", 2h, false, false},
      {".a.json.q7tmp-", 2h, false, false},
      {".notes.txt", 2h, false, false},
  };
  for (const auto& e : entries) {
    write_text(dir / e.name, "partial");
    age_entry(dir / e.name, e.age);
  }
  // A link and a folder named like ours are never ours to remove, nor is what the link points at.
  fs::create_symlink(outside / "keep.txt", dir / ".a.json.q7tmp-6f");
  fs::create_directory(dir / ".a.json.q7tmp-7f");
  // Both are made old enough to sweep; left fresh, they would survive for their age and prove
  // nothing about links and folders.
  age_entry(dir / ".a.json.q7tmp-6f", 2h);
  age_entry(dir / ".a.json.q7tmp-7f", 2h);

  ASSERT_TRUE(atomic_write_file(dir / "a.json", "new"));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.swept_before_writing_a) << e.name;
  // The write has already removed .a.json.q7tmp-1f, and .a.json.q7tmp-2f is only ten minutes old,
  // so .b.json.q7tmp-3f is the one file left to count.
  EXPECT_EQ(sweep_stale_temp_files(dir.path()), 1u);
  // The second flag is cumulative: it is also true for the file that the earlier write removed.
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.swept_by_folder_sweep) << e.name;
  EXPECT_TRUE(fs::is_symlink(dir / ".a.json.q7tmp-6f"));
  EXPECT_TRUE(fs::is_directory(dir / ".a.json.q7tmp-7f"));
  EXPECT_EQ(read_text(outside / "keep.txt"), "outside");
  EXPECT_EQ(read_text(dir / "a.json"), "new");
  EXPECT_EQ(sweep_stale_temp_files(dir / "missing"), 0u);

  if (::geteuid() == 0) {  // only root can give a file away to check the owner rule
    write_text(dir / ".c.json.q7tmp-8f", "theirs");
    ASSERT_EQ(::lchown((dir / ".c.json.q7tmp-8f").c_str(), 4321, 4321), 0);
    // With a matching name and two hours of age, the foreign owner is the one reason left for the
    // file to stay.
    age_entry(dir / ".c.json.q7tmp-8f", 2h);
    EXPECT_EQ(sweep_stale_temp_files(dir.path()), 0u);
    EXPECT_TRUE(fs::exists(dir / ".c.json.q7tmp-8f"));
  }
}

TEST(AtomicWrite, TargetWithoutParentTouchesNothing) {
  // The two differ for std::filesystem: the parent_path of "" is empty, while that of "/" is "/"
  // itself, so a check for an empty parent alone would let "/" through.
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

  // A name the file system does not take.
  fs::path too_long = dir / std::string(256, 'n');
  ASSERT_FALSE(atomic_write_file(too_long, "x"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
}

// The temporary file's name would pass the limit with the target's name in it: it carries a hash of the name
// instead, and its stale copies are still swept as the target's own.
TEST(AtomicWrite, SavesNamesUpToTheFileSystemsLimit) {
  using namespace std::chrono_literals;
  TempDir dir;
  // The plain prefix adds 8 characters to the name (a dot and ".q7tmp-"), and a 64-bit token in
  // hex up to 16 more. 231 + 24 = 255 just fits; 232 is the first length that needs the hash.
  for (size_t length : {1u, 231u, 232u, 240u, 255u}) {
    const std::string name = std::string(length - 1, 'n') + "j";
    EXPECT_LE(atomic_temp_prefix(name).size() + 16, 255u) << length;
    ASSERT_TRUE(atomic_write_file(dir / name, "one")) << length;
    ASSERT_TRUE(atomic_write_file(dir / name, "two")) << length;
    EXPECT_EQ(read_text(dir / name), "two") << length;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name}) << length;
    // Clears the folder so that the next round's listing holds its own name alone.
    fs::remove(dir / name);
  }
  EXPECT_EQ(atomic_temp_prefix("a.json"), ".a.json.q7tmp-");

  // 254 characters each, so the plain prefix alone would take 262 and both names get the hashed
  // form.
  const std::string name = std::string(250, 'x') + ".txt";
  const std::string other = std::string(250, 'y') + ".txt";
  ASSERT_NE(atomic_temp_prefix(name), atomic_temp_prefix(other));
  for (const std::string& stale : {atomic_temp_prefix(name) + "1f", atomic_temp_prefix(other) + "2f"}) {
    ASSERT_TRUE(is_atomic_temp_name(stale)) << stale;
    write_text(dir / stale, "partial");
    age_entry(dir / stale, 2h);
  }
  ASSERT_TRUE(atomic_write_file(dir / name, "saved"));
  // Saving one long name leaves the other's stale file, which the folder sweep then removes. The
  // dot sorts before 'x', hence this order.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{atomic_temp_prefix(other) + "2f", name}));
  EXPECT_EQ(sweep_stale_temp_files(dir.path()), 1u);
}

TEST(AtomicWrite, KeepsPermissionBitsOfReplacedFile) {
  TempDir dir;
  fs::path target = dir / "private";
  ASSERT_TRUE(atomic_write_file(target, "a", {.force_mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No mode is given here, so 0600 has to be carried over from the file being replaced; the rename
  // would otherwise bring in the temporary file's own mode.
  ASSERT_TRUE(atomic_write_file(target, "b"));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(target.c_str(), 0755);
  // The mode follows the file's current bits, 0755 after the chmod, not the 0600 forced at first.
  ASSERT_TRUE(atomic_write_file(target, "c"));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AtomicWrite, ConcurrentWritersLeaveOneWholeContent) {
  TempDir dir;
  fs::path target = dir / "shared.txt";
  std::string a(100000, 'a'), b(100000, 'b');
  std::thread t1([&] {
    // Each write must succeed although the other thread is replacing the same target; a failed
    // ASSERT ends this lambda only, and both threads are still joined.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_write_file(target, a));
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(atomic_write_file(target, b));
  });
  t1.join();
  t2.join();
  std::string content = read_text(target);
  // Either writer may finish last, but a mixture or a shortened text would mean that a reader can
  // see a partial write.
  EXPECT_TRUE(content == a || content == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.txt"});
}

TEST(UniqueNameToken, DiffersEveryCallAndNamesAreRecognised) {
  std::set<uint64_t> tokens;
  for (int i = 0; i < 10000; ++i) tokens.insert(unique_name_token());
  // The set drops repeats, so a full count means that no two calls agreed.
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
  // The mark goes between stem and extension, so the copy keeps its .json ending.
  EXPECT_TRUE(std::regex_match(one->filename().string(), std::regex(R"(settings\.corrupt-\d+(-\d+)?\.json)")));
}

TEST(SetAsideUnreadable, MovesUnderAFreeNameWithOneLineAndNeverReplaces) {
  TempDir dir;
  write_text(dir / "a.json", "first");
  write_text(dir / "a.json.bak", "older copy");
  // The capture spans both calls, so the exact comparison below also shows that the second one
  // printed nothing.
  testing::internal::CaptureStderr();
  auto moved = set_aside_unreadable(dir / "a.json", "a.json is corrupt", {.name = "a.json.bak", .then = "; empty"});
  auto gone = set_aside_unreadable(dir / "a.json", "a.json is corrupt");  // another reader was first: silent
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(moved);
  // The requested a.json.bak is taken, so a number goes in before the last extension.
  EXPECT_EQ(*moved, dir / "a.json-2.bak");
  EXPECT_EQ(read_text(dir / "a.json.bak"), "older copy");
  EXPECT_EQ(read_text(*moved), "first");
  EXPECT_EQ(err, "q7: a.json is corrupt; kept as " + moved->string() + "; empty\n");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::kNotFound);
}

TEST(ReadFile, MissingFileIsNotFound) {
  TempDir dir;
  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::kNotFound);
  // 2 is ENOENT on Linux; the message carries the system's error number besides the code.
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace q7
