#include "browser/data/download_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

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

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs `check` in a child process that has a user and mount namespace of its own with a tmpfs of `size` mounted
// on `mount_point`, a file system the parent never sees. Answers the child's report: "skip: …" where the machine
// allows no such namespace, otherwise what `check` answered ("" for success).
std::string on_private_tmpfs(const fs::path& mount_point, const std::string& size,
                             const std::function<std::string()>& check) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    auto report = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) report(std::string("skip: unshare: ") + std::strerror(errno));
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
      report("skip: cannot map the user into a namespace");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      report(std::string("skip: cannot mount a tmpfs: ") + std::strerror(errno));
    }
    report(check());
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child process died: " + out;
  return out;
}

dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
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
      {"a\nb\x7f"
       "c.txt",
       "a-b-c.txt"},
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
      {"invoice\u202Efdp.exe", "invoice-fdp.exe"},       // right-to-left override
      {"a\u202A\u202B\u202C\u202Db.txt", "a----b.txt"},  // embeddings, pop
      {"a\u2066\u2067\u2068\u2069b", "a----b"},          // isolates
      {"a\u200E\u200F\u061Cb", "a---b"},                 // marks
      {"line\u2028two\u2029.txt", "line-two-.txt"},
      {"c1\u0085\u009B.txt", "c1--.txt"},                                                  // C1 controls
      {"caf\xE9.txt", "caf-.txt"},                                                         // Latin-1, not UTF-8
      {"x\xC0\xAF.txt", "x--.txt"},                                                        // an overlong "/"
      {"\xED\xA0\x80.txt", "---.txt"},                                                     // a surrogate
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
      {repeat("\xC3\xA9", 200), "\xC3\xA9", 238},                               // 239 would split a character
      {repeat("\xE2\x9C\x93", 100) + ".txt", "\xE2\x9C\x93.txt", 238},          // three-byte characters, cut whole
      {repeat("a", 100) + "." + repeat("b", 200), "b", kDownloadCleanNameMax},  // no extension that short
      {repeat("a", 230) + " . . . " + repeat("d", 30) + ".zip", "a.zip", 234},  // blanks and dots at the cut go
      {repeat("a", kDownloadCleanNameMax), "a", kDownloadCleanNameMax},         // fits as it is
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
      if (n > 1) {
        EXPECT_NE(name.find(" " + std::to_string(n)), std::string::npos) << name;
      }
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

// A kept download whose Downloads folder is on another file system is copied there, flushed and named, and its
// staged file goes only then; when the copy cannot be made (the other file system is full) the staged file stays
// whole and nothing is left half-written in Downloads.
TEST(DownloadFiles, MovesAcrossFileSystemsWithoutEverLosingTheFile) {
  test::TempDir dir;
  auto pending = make_pending_folder(dir.path(), "dl-2");
  ASSERT_TRUE(pending) << pending.error();
  fs::create_directory(dir / "other");
  std::string content(300 * 1024, 'x');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i / 4096 % 26);
  ASSERT_TRUE(atomic_write_file(*pending / "report.pdf", content));

  auto moved_across = [&]() -> std::string {
    auto downloads = dir / "other/Downloads";
    fs::create_directory(downloads);
    if (device_of(downloads) == device_of(*pending)) return "skip: the tmpfs is not another file system";
    if (!atomic_write_file(downloads / "report.pdf", "older")) return "cannot write the older file";
    auto moved = move_download_into(*pending / "report.pdf", downloads, "report.pdf");
    if (!moved) return "move failed: " + moved.error();
    if (*moved != downloads / "report 2.pdf") return "moved to " + moved->string();
    if (read_file(*moved).value_or("") != content) return "the copy differs";
    if (read_file(downloads / "report.pdf").value_or("") != "older") return "the older file changed";
    if (fs::exists(*pending / "report.pdf")) return "the staged file is still there";
    if (download_mode_of(*moved) != 0644) return "mode " + std::to_string(download_mode_of(*moved));
    if (std::distance(fs::directory_iterator(downloads), fs::directory_iterator()) != 2) return "stray files";
    return "";
  };
  std::string report = on_private_tmpfs(dir / "other", "4m", moved_across);
  if (report.starts_with("skip: ")) GTEST_SKIP() << "no second file system for the test: " << report.substr(6);
  EXPECT_EQ(report, "");

  ASSERT_TRUE(atomic_write_file(*pending / "big.bin", content));
  auto full = [&]() -> std::string {
    auto downloads = dir / "other";
    auto moved = move_download_into(*pending / "big.bin", downloads, "big.bin");
    if (moved) return "moved onto a full file system: " + moved->string();
    if (read_file(*pending / "big.bin").value_or("") != content) return "the staged file was damaged";
    if (fs::directory_iterator(downloads) != fs::directory_iterator()) return "a partial copy stayed";
    return "";
  };
  EXPECT_EQ(on_private_tmpfs(dir / "other", "64k", full), "");
  EXPECT_EQ(read_file(*pending / "big.bin").value_or(""), content);
}

}  // namespace
}  // namespace q7::browser
