#include "browser/data/download_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_env.h"
#include "util/files.h"
#include "util/utf8.h"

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
}

TEST(DownloadNames, MisleadingCharactersAndBrokenBytesBecomeDashes) {
  struct Case {
    std::string suggested, cleaned;
  } cases[] = {
      {"invoice\u202Efdp.exe", "invoice-fdp.exe"},                // right-to-left override
      {"a\u202A\u202B\u202C\u202Db.txt", "a----b.txt"},           // embeddings, pop
      {"a\u2066\u2067\u2068\u2069b", "a----b"},                   // isolates
      {"a\u200E\u200F\u061Cb", "a---b"},                          // marks
      {"line\u2028two\u2029.txt", "line-two-.txt"},
      {"c1\u0085\u009B.txt", "c1--.txt"},                          // C1 controls
      {"caf\xE9.txt", "caf-.txt"},                                 // Latin-1, not UTF-8
      {"x\xC0\xAF.txt", "x--.txt"},                                // an overlong "/"
      {"\xED\xA0\x80.txt", "---.txt"},                             // a surrogate
      {"r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.pdf", "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.pdf"},  // ordinary text stays
  };
  for (const auto& c : cases) EXPECT_EQ(clean_download_name(c.suggested), c.cleaned) << c.suggested;
}

// Long names are cut in the stem, keep their extension and leave room for the numbering and the engine's
// temporary suffix, so every candidate name, and the file the engine writes first, can be made in a real folder.
TEST(DownloadNames, LongNamesKeepTheirExtensionAndRoomForNumbersAndTheEnginesSuffix) {
  // Creates an empty file as the engine does (no temporary name of its own).
  auto make_file = [](const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  auto repeat = [](std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string suggested;
    std::string ends_with;  // what the cleaned name ends with
    size_t size;            // its size in bytes
  } cases[] = {
      {repeat("a", 300) + ".pdf", "a.pdf", kDownloadCleanNameMax},
      {repeat("a", 255), "a", kDownloadCleanNameMax},
      {repeat("a", 240) + ".tar.gz", "a.tar.gz", kDownloadCleanNameMax},
      {repeat("\xC3\xA9", 200), "\xC3\xA9", 238},                       // 239 would split a character
      {repeat("\xE2\x9C\x93", 100) + ".txt", "\xE2\x9C\x93.txt", 238},  // three-byte characters, cut whole
      {repeat("a", 100) + "." + repeat("b", 200), "b", kDownloadCleanNameMax},  // no extension that short
      {repeat("a", 230) + " . . . " + repeat("d", 30) + ".zip", "a.zip", 234},  // blanks and dots at the cut go
      {repeat("a", kDownloadCleanNameMax), "a", kDownloadCleanNameMax},  // fits as it is
      {repeat("\u202E", 100) + ".exe", "-.exe", 104},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::string cleaned = clean_download_name(c.suggested);
    EXPECT_EQ(cleaned.size(), c.size) << c.suggested.substr(0, 20);
    EXPECT_TRUE(cleaned.ends_with(c.ends_with)) << cleaned;
    EXPECT_TRUE(is_valid_utf8(cleaned)) << cleaned;
    // The first three downloads of the name get the name, " 2" and " 3", each with room for the engine's file.
    for (int n = 1; n <= 3; ++n) {
      auto claimed = claim_unique_download(dir.path(), c.suggested);
      ASSERT_TRUE(claimed) << n << ": " << claimed.error();
      std::string name = claimed->filename().string();
      if (n > 1) EXPECT_NE(name.find(" " + std::to_string(n)), std::string::npos) << name;
      EXPECT_TRUE(make_file(dir / (name + std::string(kDownloadEngineSuffix)))) << name;
    }
  }
  // The largest number still fits with the engine's suffix.
  test::TempDir dir;
  std::string longest = clean_download_name(repeat("a", 300) + ".pdf");
  std::string numbered = longest.substr(0, longest.size() - 4) + " " + std::to_string(kDownloadNumberMax) + ".pdf";
  EXPECT_TRUE(make_file(dir / (numbered + std::string(kDownloadEngineSuffix)))) << numbered;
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
