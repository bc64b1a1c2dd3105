#include "fs/external_paths.h"

#include <gtest/gtest.h>

#include "extref/extref_commands.h"
#include "project/paths.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::write_text;
using namespace std::string_literals;

TEST(ExternalPaths, NamesAndExtensions) {
  struct Case {
    std::string path, name;
    std::optional<std::string> extension;
  };
  const std::vector<Case> cases = {
      {"/u/report.PDF", "report.PDF", "pdf"},
      {"/u/.env", ".env", std::nullopt},
      {"/u/a.config.json", "a.config.json", "json"},
      {"/u/archive.", "archive.", ""},
      {"/u/Makefile", "Makefile", std::nullopt},
      {"/", "/", std::nullopt},
      {"/u/dir/", "dir", std::nullopt},
      {"/u/ÄRGER.TXT", "ÄRGER.TXT", "txt"},
      {"/u/x.ÄÖ", "x.ÄÖ", "äö"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_file_name(c.path), c.name) << c.path;
    EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
  }
}

TEST(ExternalPaths, ByteSizes) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {999, "999 bytes"},
      {1000, "1.0 KB"},
      {1050, "1.1 KB"},
      {1500, "1.5 KB"},
      {9999, "10.0 KB"},
      {10000, "10 KB"},
      {10500, "10 KB"},
      {999999, "1000 KB"},
      {1000000, "1.0 MB"},
      {2147483648, "2.1 GB"},
      {1000000000000000, "1000 TB"},
      {UINT64_MAX, "18446744 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(ExternalPaths, HiddenSystemAndOwnFolders) {
  const std::optional<fs::path> home = fs::path("/home/me");
  struct Case {
    std::string path;
    bool hidden, own;
  };
  const std::vector<Case> cases = {
      {"/home/me", false, false},
      {"/home/me/src/app.c", false, false},
      {"/home/me/.config/a.json", true, false},
      {"/home/me/src/.git", true, false},
      {"/home/me/Library", true, false},
      {"/home/me/library/x", false, false},
      {"/home/me/Library/Logs/com.vellumcore.q7/run.log", true, true},
      {"/home/me/Library/Caches/COM.Q7.DESKTOP.helper", true, true},
      {"/home/me/Library/Caches/com.q7.desktopx", true, false},
      {"/home/me/Library/Preferences/com.vellumcore.q7", true, false},
      {"/home/mee/.ssh", false, false},
      {"/srv/.hidden", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_hidden_or_system_folder(c.path, home), c.hidden) << c.path;
    EXPECT_EQ(is_own_app_folder(c.path, home), c.own) << c.path;
  }
  EXPECT_FALSE(in_hidden_or_system_folder("/home/me/.ssh", std::nullopt));
}

TEST(ExternalPaths, Canonicalize) {
  test::TempDir dir;
  write_text(dir / "real.txt", "x");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  EXPECT_EQ(canonicalize_external_path("report.pdf").error(), "report.pdf is not an absolute path");
  EXPECT_EQ(canonicalize_external_path((dir / "gone" / "x.pdf").string()).error(), "x.pdf was not found");
  EXPECT_TRUE(
      paths_equal(canonicalize_external_path((dir / "link.txt").string()).value(), *canonical_form(dir / "real.txt")));
}

// The reveal-only rule on real files, in a home folder of the test's own.
TEST(ExternalPaths, RevealOnlyAndRefStat) {
  test::TempDir dir;
  const fs::path home = *canonical_form(dir.path());
  write_text(home / "report.PDF", "%PDF-1.4");
  write_text(home / "tool.exe", "MZ");
  write_text(home / "Makefile", "all:");
  write_text(home / "page.html", "<p>");
  write_text(home / "alias.pdf", "book\0\0\0\0mark and more"s);
  write_text(home / "short.txt", "book");
  write_text(home / ".config/a.json", "{}");
  write_text(home / "Library/Logs/com.vellumcore.q7/run.log", "log");
  fs::create_directories(home / "Foo.app");
  write_text(home / "Bundle/Contents/Info.plist", "<plist/>");
  write_text(home / "Flat/Info.plist", "<plist/>");
  fs::create_directories(home / "plain");
  fs::create_symlink(home / "report.PDF", home / "link.pdf");

  const std::vector<std::pair<std::string, bool>> cases = {
      {"report.PDF", false},    {"tool.exe", true},
      {"Makefile", true},       {"page.html", true},
      {"alias.pdf", true},      {"short.txt", false},
      {".config/a.json", true}, {"Library/Logs/com.vellumcore.q7/run.log", true},
      {"Foo.app", true},        {"Bundle", true},
      {"Flat", true},           {"plain", false},
      {"link.pdf", true},       {"missing.pdf", true},
  };
  for (const auto& [name, reveal_only] : cases) EXPECT_EQ(is_reveal_only(home / name, home), reveal_only) << name;

  EXPECT_EQ(to_compact(external_ref_stat((home / "missing.pdf").string(), home)),
            R"({"exists":false,"isDir":false,"size":0,"revealOnly":true})");
  EXPECT_EQ(to_compact(external_ref_stat((home / "plain").string(), home)),
            R"({"exists":true,"isDir":true,"size":0,"revealOnly":false})");
  EXPECT_EQ(to_compact(external_ref_stat((home / "link.pdf").string(), home)),
            R"({"exists":true,"isDir":false,"size":8,"revealOnly":false})");
  EXPECT_EQ(to_compact(external_ref_stat((home / "tool.exe").string(), home)),
            R"({"exists":true,"isDir":false,"size":2,"revealOnly":true})");
}

TEST(ExternalPaths, CountFiles) {
  test::TempDir dir;
  write_text(dir / "a/one", "1");
  write_text(dir / "a/b/two", "2");
  fs::create_directories(dir / "a/empty");
  fs::create_symlink(dir / "a/one", dir / "a/link");
  EXPECT_EQ(count_files(dir / "a"), 2u);
  EXPECT_EQ(count_files(dir / "a/one"), 1u);
  EXPECT_EQ(count_files(dir / "a/empty"), 0u);
  EXPECT_EQ(count_files(dir / "a/link"), 0u);
  EXPECT_EQ(count_files(dir / "nothing"), 0u);
}

}  // namespace
}  // namespace q7
