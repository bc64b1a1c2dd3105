// The open-files registry: its file, its limit, its canonical paths; choosing a file's project; saving.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "openfile/openfile.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Exercises OpenFiles against a JSON array on disk, then the free functions that pick a file's
// project and save a chosen file. Registry supplies a private store path and real files to record.
// Each make() builds a new OpenFiles over the same store, so a second one shows what a restart
// would load, while stored() reads the raw list. Tests that need old content write the store
// before calling make().
struct Registry {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path store = base / "data/opened-files.json";
  // Creates the file on first use, because remember ignores a path that does not exist. Later
  // calls return the same path and leave the file alone.
  fs::path file(int n) {
    fs::path path = base / "files" / fmt::format("f{}.txt", n);
    if (!fs::exists(path)) test::write_text(path, "x");
    return path;
  }
  // The callback holds this, so the Registry must outlive the OpenFiles it makes.
  OpenFiles make() {
    return OpenFiles([this] { return std::optional<fs::path>(store); });
  }
  json stored() { return json::parse(test::read_text(store)); }
};

TEST(OpenFilesRegistry, ADamagedListIsSetAsideOnceWithOneLine) {
  for (const auto& c : test::store_corruptions(R"(["/a/one.txt","/a/two.txt"])", R"(["/a/one.txt",2])")) {
    SCOPED_TRACE(c.name);
    Registry r;
    test::write_text(r.store, c.bytes);
    // Capture starts before the first load and ends after the second make(), so a repeated warning
    // from either object would be counted.
    testing::internal::CaptureStderr();
    auto files = r.make();
    EXPECT_FALSE(files.contains(fs::path("/a/one.txt")));
    files.remember(r.file(1));
    // This new object reads the list that remember has just rewritten, which must be valid and no
    // longer hold the damaged entries.
    EXPECT_FALSE(r.make().contains(fs::path("/a/one.txt")));
    std::string err = testing::internal::GetCapturedStderr();
    test::expect_set_aside_once(r.store.parent_path(), "opened-files.corrupt-", c.bytes, err);
    EXPECT_EQ(r.stored(), json::array({r.file(1).string()}));
  }
}

TEST(OpenFilesRegistry, KeepsTheNewest200InCanonicalFormOnce) {
  Registry r;
  auto files = r.make();
  // f0 to f200 are 201 files, one over the limit, so f0 is dropped and f1 becomes the front.
  for (int i = 0; i < 201; ++i) files.remember(r.file(i));
  auto stored = r.stored();
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front(), r.file(1).string()) << "the oldest went";
  EXPECT_EQ(stored.back(), r.file(200).string()) << "newest last";
  EXPECT_EQ(test::read_text(r.store).find(' '), std::string::npos) << "compact";

  // Recording again moves the file to the newest end; a path through a link or a relative one is one entry.
  fs::create_directory_symlink(r.base / "files", r.base / "link");
  files.remember(r.base / "link/f5.txt");
  std::error_code ec;
  // The relative path below is resolved against the process's working directory, so that must be
  // the base folder first.
  fs::current_path(r.base, ec);
  files.remember("files/f5.txt");
  stored = r.stored();
  // f5 was already among the 200, so recording it again moves it without pushing another entry
  // out.
  EXPECT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.back(), r.file(5).string());
  EXPECT_EQ(std::count(stored.begin(), stored.end(), json(r.file(5).string())), 1);

  // A path that does not exist changes nothing.
  auto before = test::read_text(r.store);
  files.remember(r.base / "gone.txt");
  EXPECT_EQ(test::read_text(r.store), before);
  EXPECT_TRUE(files.contains(r.file(5)));
  EXPECT_FALSE(files.contains(r.base / "FILES/f5.txt")) << "letter case counts";
}

TEST(OpenFilesRegistry, LoadsLeniently) {
  struct Case {
    std::string content;
    size_t loaded;
  };
  json many = json::array();
  for (int i = 0; i < 250; ++i) many.push_back("/x/" + std::to_string(i));
  // One entry of the wrong type or trailing text discards the whole list, while surrounding spaces
  // are accepted. Duplicates are kept on load, and the paths need not exist.
  const std::vector<Case> cases = {
      {"{}", 0}, {"", 0}, {R"(["/a", 5])", 0}, {R"(["/a"] x)", 0}, {" [\"/a\", \"/a\"] ", 2}, {many.dump(), 200}};
  for (const auto& c : cases) {
    Registry r;
    test::write_text(r.store, c.content);
    auto files = r.make();
    auto recent = files.recent();
    EXPECT_EQ(recent.size(), c.loaded) << c.content.substr(0, 40);
    if (c.loaded == 200) {
      // Newest entries are last, so 250 entries lose the first 50 and the list starts at /x/50.
      EXPECT_EQ(recent.front(), "/x/50");
    }
    files.remember(r.file(1));
    auto stored = r.stored();
    // One new file is added to what was loaded: 0 becomes 1, the duplicate pair becomes 3, and a
    // full list stays at 200.
    EXPECT_EQ(stored.size(), std::min<size_t>(c.loaded + 1, 200)) << c.content.substr(0, 40);
    EXPECT_EQ(stored.back(), r.file(1).string());
  }
}

// A name that is not UTF-8 cannot be written in the list's text: it is kept in memory, and the files opened
// around it are still written.
TEST(OpenFilesRegistry, ANameThatIsNotUtf8KeepsTheOthersWritten) {
  Registry r;
  auto files = r.make();
  // A lone E9 byte followed by a dot is not valid UTF-8, and nlohmann's dump throws on such text
  // by default.
  const fs::path latin = r.base / "files" / "caf\xE9.txt";
  test::write_text(latin, "x");
  files.remember(r.file(1));
  files.remember(latin);
  files.remember(r.file(2));
  // The bad name was recorded between the two good ones, so this shows that it blocks neither the
  // earlier entry nor the later one.
  EXPECT_EQ(r.stored(), json::array({r.file(1).string(), r.file(2).string()}));
  EXPECT_TRUE(files.contains(latin));
}

TEST(OpenFilesRegistry, WorksInMemoryWithoutADataFolder) {
  Registry r;
  OpenFiles files([] { return std::optional<fs::path>(); });
  files.remember(r.file(1));
  EXPECT_TRUE(files.contains(r.file(1)));
  EXPECT_FALSE(fs::exists(r.store));
}

TEST(OpenFilesRegistry, PendingFilesWaitForTheirWindow) {
  OpenFiles files([] { return std::optional<fs::path>(); });
  EXPECT_TRUE(files.take("main", {"main"}).empty());
  // The files are addressed to window A. The second argument of take lists the open windows, which
  // decides whether A still has first claim.
  files.add_pending({{"/a.txt", false}, {"/d", true}}, "A");
  EXPECT_TRUE(files.take("B", {"A", "B"}).empty()) << "addressed to a window that is open";
  auto taken = files.take("B", {"B"});
  ASSERT_EQ(taken.size(), 2u) << "A closed: whoever asks gets them";
  EXPECT_EQ(pending_open_json(taken[1]).dump(), R"({"path":"/d","dir":true})");
  // Taking hands the files over once; a second call finds nothing.
  EXPECT_TRUE(files.take("B", {"B"}).empty());
}

TEST(ProjectForPath, PicksTheDeepestRootThatHoldsThePath) {
  struct Case {
    std::vector<fs::path> roots;
    fs::path path;
    std::optional<std::pair<fs::path, std::string>> want;
  };
  // The deepest root wins whatever the order of the list. Matching goes by whole path components,
  // so /w/a does not hold /w/ab/x.txt. A path equal to its root has no file part and gives
  // nullopt, and a root with a trailing slash is returned as it was given.
  const std::vector<Case> cases = {
      {{"/w/a", "/w/a/b"}, "/w/a/b/c/d.txt", std::pair<fs::path, std::string>{"/w/a/b", "c/d.txt"}},
      {{"/w/a/b", "/w/a"}, "/w/a/b/c/d.txt", std::pair<fs::path, std::string>{"/w/a/b", "c/d.txt"}},
      {{"/w/a", "/w/ab"}, "/w/ab/x.txt", std::pair<fs::path, std::string>{"/w/ab", "x.txt"}},
      {{"/w/a"}, "/w/a", std::nullopt},
      {{}, "/w/a/x", std::nullopt},
      {{"/w/a/"}, "/w/a/x", std::pair<fs::path, std::string>{"/w/a/", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(project_for_path(c.roots, c.path), c.want) << c.path;
}

TEST(SaveChosenFile, WritesAtomicallyAndRefusesFolders) {
  test::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::create_directory(base / "folder");
  EXPECT_EQ(save_chosen_file(base / "folder", "x").error(), (base / "folder").string() + " is a folder");
  test::write_text(base / "old.txt", "old content");
  // Empty content is a valid save: it must replace the old text with a file of zero bytes.
  auto saved = save_chosen_file(base / "old.txt", "");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, base / "old.txt");
  EXPECT_EQ(test::read_text(base / "old.txt"), "");
  // The parent here is a regular file, so the save must fail. The test compares the start of the
  // message and leaves the reason after it open.
  auto under_file = save_chosen_file(base / "old.txt/x.txt", "x");
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("can't save " + (base / "old.txt/x.txt").string() + ": "))
      << under_file.error();
}

}  // namespace
}  // namespace q7
