/*
 * Runs the read commands on a temporary project and compares their answers and error texts. Each
 * test first writes the files it needs, then calls commands by name through the fixture, which
 * fills in the project root. The cases sit mostly at the edges: sizes at and just over a limit,
 * ranges at the end of a file, and paths that leave the project through "..", an absolute path or
 * a link.
 */
#include <gtest/gtest.h>

#include "fs/command_harness.h"
#include "fs/file_ops.h"
#include "project/paths.h"
#include "support/test_env.h"
#include "util/base64.h"

namespace q7 {
namespace {

using test::write_text;

// Registers the project for window "main" before each test; a root that is not registered is
// answered with "project not open".
class FsRead : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *canonical_form(dir.path()) / "proj";
    fs::create_directories(root);
    state.register_project_window(root, "main");
  }
  CommandResult call(const std::string& name, Json args) {
    // Added only when missing, so a test can name another root.
    if (!args.contains("root")) args["root"] = root.string();
    return commands.call(name, args);
  }
  std::string error_of(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    // An unexpected success becomes "<ok>", which fails the comparison and not the access to the
    // error.
    return r ? "<ok>" : r.error();
  }
  test::TempDir dir;
  fs::path root;
  AppState state;
  test::Commands commands{state};
};

TEST_F(FsRead, TextCapsAndBinaryDetection) {
  // The limit is inclusive: exactly kTextReadLimit bytes are read, one more is refused.
  write_text(root / "exact.txt", std::string(kTextReadLimit, 'a'));
  write_text(root / "big.txt", std::string(kTextReadLimit + 1, 'a'));
  auto exact = call("fs_read_text", {{"path", "exact.txt"}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->get<std::string>().size(), kTextReadLimit);
  EXPECT_EQ(error_of("fs_read_text", {{"path", "big.txt"}}), "big.txt is too large (> 5 MB)");

  std::string zero_late(9000, 'x');
  // Only the first 8192 bytes are searched for a zero byte. Index 8192 is the first one past them,
  // so this file is still text; index 8191, used below, is the last one inside.
  zero_late[8192] = '\0';
  write_text(root / "late.txt", zero_late);
  std::string zero_early = zero_late;
  zero_early[8191] = '\0';
  write_text(root / "early.bin", zero_early);
  // A lone 0xE9 starts a three-byte UTF-8 sequence that never continues, so the text is invalid
  // without holding a zero byte.
  write_text(root / "latin1.txt", "caf\xe9");
  write_text(root / "bom.txt", "\xEF\xBB\xBFhi");
  EXPECT_EQ(call("fs_read_text", {{"path", "late.txt"}})->get<std::string>(), zero_late);
  EXPECT_EQ(error_of("fs_read_text", {{"path", "early.bin"}}), "early.bin is a binary file");
  EXPECT_EQ(error_of("fs_read_text", {{"path", "latin1.txt"}}), "latin1.txt is a binary file (not UTF-8)");
  // The byte order mark is part of the answer, not stripped.
  EXPECT_EQ(call("fs_read_text", {{"path", "bom.txt"}})->get<std::string>(), "\xEF\xBB\xBFhi");
  EXPECT_TRUE(error_of("fs_read_text", {{"path", "missing.txt"}}).starts_with("cannot read missing.txt: No such file"));
  fs::create_directory(root / "folder");
  EXPECT_EQ(error_of("fs_read_text", {{"path", "folder"}}), "folder is a directory");
}

TEST_F(FsRead, GuardRootCheckAndLinks) {
  // The path "out/etc/hostname" looks inside by its text; only following the link shows that it
  // leaves the project.
  fs::create_directory_symlink("/", root / "out");
  EXPECT_EQ(error_of("fs_read_text", {{"path", "out/etc/hostname"}}), "path outside project");
  EXPECT_EQ(error_of("fs_read_text", {{"path", "../x"}}), "path outside project");
  EXPECT_EQ(error_of("fs_read_text", {{"path", "/etc/hostname"}}), "path outside project");
  EXPECT_EQ(error_of("fs_read_text", {{"root", "/nowhere"}, {"path", "a"}}), "project not open: /nowhere");
  EXPECT_TRUE(error_of("fs_read_text", {{"path", 3}}).starts_with("invalid args `path` for command `fs_read_text`"));

  // A loose file: readable through its folder when granted, nothing else of the folder.
  fs::path loose = *canonical_form(dir.path()) / "downloads";
  write_text(loose / "report.txt", "granted");
  write_text(loose / "other.txt", "not granted");
  // The grant is for one name in one folder and does not open the folder as a project.
  state.grant_loose_file(loose, "report.txt");
  // The path is normalised before it is matched with the grant, so "./report.txt" counts as
  // "report.txt".
  EXPECT_EQ(call("fs_read_text", {{"root", loose.string()}, {"path", "./report.txt"}})->get<std::string>(), "granted");
  EXPECT_EQ(error_of("fs_read_text", {{"root", loose.string()}, {"path", "other.txt"}}),
            "project not open: " + loose.string());
  // The grant serves fs_read_text; fs_read_asset refuses the same file.
  EXPECT_EQ(error_of("fs_read_asset", {{"root", loose.string()}, {"path", "report.txt"}, {"base64", false}}),
            "project not open: " + loose.string());
}

TEST_F(FsRead, BytesRangesAndBase64) {
  write_text(root / "ten.bin", "0123456789");
  write_text(root / "empty", "");
  // A maxBytes of 0 is a real limit of zero bytes, not a sign for "no limit".
  EXPECT_EQ(error_of("fs_read_bytes", {{"path", "ten.bin"}, {"maxBytes", 0u}}), "ten.bin is too large (10 bytes > 0)");
  EXPECT_EQ(
      test::bytes_of(*call("fs_read_bytes", {{"path", "ten.bin"}, {"maxBytes", 200000000u}, {"noDownload", true}})),
      "0123456789");
  EXPECT_EQ(test::bytes_of(*call("fs_read_bytes", {{"path", "empty"}})), "");

  // The file is missing, yet the error is about the length: the limit of 1048576 bytes is checked
  // before the file is opened. With length 0 the missing file is what gets reported.
  EXPECT_EQ(error_of("fs_read_range", {{"path", "missing"}, {"offset", 0u}, {"length", 1048577u}}),
            "range of 1048577 bytes is too large (> 1048576)");
  EXPECT_TRUE(
      error_of("fs_read_range", {{"path", "missing"}, {"offset", 0u}, {"length", 0u}}).starts_with("cannot read"));
  // A range past the end is cut: from offset 3 of ten bytes, 100 requested become 7. An offset
  // right at the end gives an empty answer, not an error.
  EXPECT_EQ(test::bytes_of(*call("fs_read_range", {{"path", "ten.bin"}, {"offset", 3u}, {"length", 100u}})), "3456789");
  EXPECT_EQ(test::bytes_of(*call("fs_read_range", {{"path", "ten.bin"}, {"offset", 10u}, {"length", 5u}})), "");

  // Ten bytes are three groups of three and one left over, hence 16 characters ending in "==".
  EXPECT_EQ(call("fs_read_base64", {{"path", "ten.bin"}})->get<std::string>(), "MDEyMzQ1Njc4OQ==");
  EXPECT_EQ(call("fs_read_base64", {{"path", "empty"}})->get<std::string>(), "");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64_encode("abc"), "YWJj");
}

TEST_F(FsRead, PrototypeAssetsAndModelParts) {
  write_text(root / "a/b.txt", "asset");
  write_text(root / "a/.env", "secret");
  write_text(root / ".git/config", "x");
  write_text(root / "models/Tex.PNG", "png");
  write_text(root / "a/b.c.bin", "bin");
  fs::create_directory(root / "docs");
  // The link stays inside the project, so its refusal below comes from being a link and not from
  // leaving the root.
  fs::create_directory_symlink(root / "a", root / "alink");
  // Names starting with a full stop, any ".." and backslashes are refused by their text, even
  // where the path would stay inside. fs_read_dep also looks at the last extension, whatever its
  // letter case: "Tex.PNG" passes, while ".png", "png" and "x." count as having none.
  struct Case {
    const char* command;
    const char* path;
    const char* expected;  // the answer's text, or the error
  } cases[] = {
      {"fs_read_asset", "a/b.txt", "asset"},
      {"fs_read_asset", "./a//b.txt", "asset"},
      {"fs_read_asset", ".git/config", ".git/config: not a prototype asset"},
      {"fs_read_asset", "a/.env", "a/.env: not a prototype asset"},
      {"fs_read_asset", "docs/../x.txt", "docs/../x.txt: not a prototype asset"},
      {"fs_read_asset", "", ": not a file"},
      {"fs_read_asset", ".", ".: not a file"},
      {"fs_read_asset", "alink/b.txt", "alink/b.txt: symlinks are not read for prototypes"},
      {"fs_read_dep", "models/Tex.PNG", "png"},
      {"fs_read_dep", "a/b.c.bin", "bin"},
      {"fs_read_dep", "models/scene.gltf", "models/scene.gltf: not a model part type"},
      {"fs_read_dep", "models/.png", "models/.png: not a model part type"},
      {"fs_read_dep", "models/png", "models/png: not a model part type"},
      {"fs_read_dep", "models/x.", "models/x.: not a model part type"},
      {"fs_read_dep", "models\\tex.png", "models\\tex.png: not a prototype asset"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, {{"path", c.path}, {"base64", false}});
    // With base64 false an answer may be binary or a string, so both are turned into plain text,
    // as is an error.
    std::string got = !r ? r.error() : r->is_binary() ? test::bytes_of(*r) : r->get<std::string>();
    EXPECT_EQ(got, c.expected) << c.command << " " << c.path;
  }
  EXPECT_EQ(call("fs_read_asset", {{"path", "a/b.txt"}, {"base64", true}})->get<std::string>(), "YXNzZXQ=");
}

}  // namespace
}  // namespace q7
