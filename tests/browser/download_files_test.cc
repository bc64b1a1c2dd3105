#include "browser/data/download_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

mode_t download_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DownloadNames, CleaningKeepsOneHarmlessComponent) {
  struct Case {
    std::string suggested, cleaned;
  } cases[] = {
      {"../../x.sh", "x.sh"},
      {".bashrc", "bashrc"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"report.pdf", "report.pdf"},
      {"  name. . ", "name"},
      {"a\nb\x7f" "c.txt", "a-b-c.txt"},
      {"dir/", "download"},
      {"...", "download"},
      {"", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_download_name(c.suggested), c.cleaned) << c.suggested;
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";  // 400 bytes
  auto cut = clean_download_name(long_name);
  EXPECT_EQ(cut.size(), 254u);  // 255 would split a character
}

TEST(DownloadNames, FreeNamesAreNumberedBeforeTheExtension) {
  test::TempDir dir;
  EXPECT_EQ(unique_download_path(dir.path(), "report.pdf").value(), dir / "report.pdf");
  for (auto name : {"report.pdf", "report 2.pdf"}) ASSERT_TRUE(atomic_write_file(dir / name, "x"));
  EXPECT_EQ(unique_download_path(dir.path(), "report.pdf").value(), dir / "report 3.pdf");
  // A dangling link still takes its name.
  fs::create_symlink(dir / "nowhere", dir / "a.tar.gz");
  EXPECT_EQ(unique_download_path(dir.path(), "a.tar.gz").value(), dir / "a.tar 2.gz");
  ASSERT_TRUE(atomic_write_file(dir / ".hidden", "x"));
  EXPECT_EQ(unique_download_path(dir.path(), ".hidden").value(), dir / ".hidden 2");
  ASSERT_TRUE(atomic_write_file(dir / "end.", "x"));
  EXPECT_EQ(unique_download_path(dir.path(), "end.").value(), dir / "end 2.");
}

TEST(DownloadFiles, ClaimNeverWritesThroughExistingEntriesOrLinks) {
  test::TempDir dir;
  mode_t old_mask = ::umask(077);
  auto first = claim_unique_download(dir.path(), "../../x.sh");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, dir / "x.sh");
  EXPECT_EQ(download_mode_of(*first), 0644u);
  EXPECT_EQ(claim_unique_download(dir.path(), "x.sh").value(), dir / "x 2.sh");
  ::umask(old_mask);

  ASSERT_TRUE(atomic_write_file(dir / "target", "keep"));
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(claim_download_file(dir / "link"));
  EXPECT_FALSE(claim_download_file(dir / "target"));
  EXPECT_EQ(read_file(dir / "target").value(), "keep");
}

TEST(DownloadFiles, MovesIntoPlaceWithoutReplacing) {
  test::TempDir dir;
  auto pending = make_pending_folder(dir.path(), "dl-1");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(*pending, dir / "downloads-pending/dl-1");
  EXPECT_EQ(download_mode_of(dir / "downloads-pending"), 0700u);
  EXPECT_EQ(download_mode_of(*pending), 0700u);
  for (auto bad : {"", "../x", "a/b", "."}) EXPECT_FALSE(make_pending_folder(dir.path(), bad)) << bad;
  fs::create_symlink(dir.path(), dir / "downloads-pending/linked");
  EXPECT_FALSE(make_pending_folder(dir.path(), "linked"));

  auto downloads = dir / "Downloads";
  fs::create_directory(downloads);
  ASSERT_TRUE(atomic_write_file(downloads / "x.sh", "older"));
  ASSERT_TRUE(atomic_write_file(*pending / "x.sh", "new"));
  auto moved = move_download_into(*pending / "x.sh", downloads, "x.sh");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, downloads / "x 2.sh");
  EXPECT_EQ(read_file(downloads / "x.sh").value(), "older");
  EXPECT_EQ(read_file(*moved).value(), "new");
  EXPECT_FALSE(fs::exists(*pending / "x.sh"));
  EXPECT_FALSE(move_download_into(*pending / "gone", downloads, "gone"));
}

}  // namespace
}  // namespace q7::browser
