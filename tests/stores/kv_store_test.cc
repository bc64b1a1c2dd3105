/*
 * Tests the key-value store at two levels: functions that take a data folder, run in temporary
 * folders, and the command table, which works on the application's own data folder. A key is one
 * JSON file under `store`, and writing null deletes it. Damaged input comes from the shared
 * corruption table; making that table also clears the notices that the set-aside check counts, so
 * it has to be made before the reads. The sweep of stale temporary files is tested here too.
 */
#include "stores/kv_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/app_dirs.h"
#include "stores/store_sweep.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7 {
namespace {

// The context names a window but carries no sink, so this helper suits only cases that expect no
// event. An unknown name comes back as an error and fails the caller's expectation.
CommandResult call(const CommandTable& table, std::string_view name, const Json& args) {
  for (const auto& command : table) {
    if (command.name == name) return command.body(CallContext{.window = "main"}, args);
  }
  return std::unexpected(command_not_found(name));
}

TEST(KvStorePath, KeyRules) {
  test::TempDir dir;
  // The longest key taken has 128 bytes; the same string with one more `k`, 129, heads the refused
  // list below. A dot may stand inside a key or at its end, but not in front.
  std::string longest(128, 'k');
  for (std::string key : {longest, std::string("a.b"), std::string("end."), std::string("A-z_0")}) {
    auto path = kv_store_path(dir.path(), key);
    ASSERT_TRUE(path) << key;
    EXPECT_EQ(*path, dir / "store" / (key + ".json"));
  }
  // A slash would lead into another folder. The last key ends in a two-byte UTF-8 letter: letters
  // outside ASCII are refused as well.
  for (std::string key : {longest + "k", std::string(""), std::string(".hidden"), std::string("a b"),
                          std::string("a/b"), std::string("a\\b"), std::string("caf\xC3\xA9")}) {
    auto path = kv_store_path(dir.path(), key);
    ASSERT_FALSE(path) << key;
    EXPECT_EQ(path.error(), "invalid store key: " + key);
  }
}

TEST(KvStore, WriteReadDeleteAndUnparsableFiles) {
  test::TempDir dir;
  // Neither the file nor its folder exists yet: an absent key reads as null, not as an error.
  EXPECT_EQ(kv_store_read(dir.path(), "k"), Json(nullptr));
  ASSERT_TRUE(kv_store_write(dir.path(), "absent", nullptr));  // deleting nothing is fine
  EXPECT_FALSE(std::filesystem::exists(dir / "store"));

  ASSERT_TRUE(kv_store_write(dir.path(), "k", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}));
  // The file is compact and its members are sorted at both levels, though `z` and `y` were given
  // first.
  EXPECT_EQ(test::read_text(dir / "store/k.json"), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(kv_store_read(dir.path(), "k"), (Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}));

  ASSERT_TRUE(kv_store_write(dir.path(), "k", nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir / "store/k.json"));
}

// A key whose file does not parse reads as absent and is set aside at that read, so that the next save cannot
// replace it unseen; a value of another shape than the page expects is its own business and is handed over.
TEST(KvStore, UnparsableKeysAreSetAsideAtTheFirstRead) {
  // Each round has its own folder, so the count of copies sees this case alone.
  for (const auto& c : test::store_corruptions(R"({"recent":["/p/a","/p/b"]})", "[1,2,3]")) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::write_text(dir / "store/k.json", c.bytes);
    testing::internal::CaptureStderr();
    auto read = kv_store_read(dir.path(), "k");
    // The second read finds no file any more. Both reads fall inside one capture, so a second
    // warning would break the one-line check below.
    auto again = kv_store_read(dir.path(), "k");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read && again) << read.error();
    // This store takes any JSON that parses as a value, so the array is returned and nothing is
    // printed.
    if (c.name == "wrong shape") {
      EXPECT_EQ(*read, Json::parse(c.bytes));
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(*read, Json(nullptr));
    EXPECT_EQ(*again, Json(nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir / "store/k.json"));
    test::expect_set_aside_once(dir / "store", "k.corrupt-", c.bytes, err);
    ASSERT_TRUE(kv_store_write(dir.path(), "k", 5));
    EXPECT_EQ(kv_store_read(dir.path(), "k"), Json(5));
    // The save made a new k.json and must leave the copy alone: still one copy, with the damaged
    // bytes.
    test::expect_set_aside_once(dir / "store", "k.corrupt-", c.bytes, err);
  }
}

TEST(KvCommands, ALoadThatSetsItsKeyAsideTellsTheCallingWindow) {
  // Broadcasts are dropped, so what is counted below went to one named window.
  struct Sink final : EventSink {
    void emit(std::string_view, const OrderedJson&) override {}
    void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
      sent.push_back({std::string(window), std::string(event), payload});
    }
    std::vector<std::tuple<std::string, std::string, Json>> sent;
  };
  auto sink = std::make_shared<Sink>();
  test::write_text(*app_data_dir() / "store/panel.json", "{\"open\":");
  auto table = kv_commands();
  auto load = [&] {
    for (const auto& command : table) {
      // `call` above cannot serve here: the command needs a sink, and a window name to address the
      // event to.
      if (command.name == "kv_load") return command.body(CallContext{"w2", sink, {}}, {{"key", "panel"}});
    }
    return CommandResult(std::unexpected(std::string("no command")));
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(), Json(nullptr));
  EXPECT_EQ(load(), Json(nullptr));
  testing::internal::GetCapturedStderr();
  // The first load moves the file away and the second finds none, hence one event for two loads.
  ASSERT_EQ(sink->sent.size(), 1u);
  auto [window, event, payload] = sink->sent[0];
  EXPECT_EQ(window, "w2");
  EXPECT_EQ(event, "store:set-aside");
  EXPECT_EQ(payload["file"], "store/panel.json");
  // The name is relative to the data folder, which is why it can be joined to app_data_dir()
  // below.
  std::string kept = payload["keptAs"];
  EXPECT_TRUE(kept.starts_with("store/panel.corrupt-")) << kept;
  EXPECT_EQ(test::read_text(*app_data_dir() / kept), "{\"open\":");
}

TEST(KvStore, ReservedKeysAreLeftToTheirOwnArea) {
  test::TempDir dir;
  for (const char* key : {"session", "workspaces", "workspace-session"}) {
    // The text is unparsable on purpose: under an ordinary key this read would move the file, so
    // finding it unchanged shows that reserved keys are left out.
    test::write_text(dir / "store" / (std::string(key) + ".json"), "{not json");
    EXPECT_EQ(kv_store_read(dir.path(), key), Json(nullptr));
    EXPECT_EQ(test::read_text(dir / "store" / (std::string(key) + ".json")), "{not json");
  }
}

TEST(KvStore, FilesAreTheUsersOnly) {
  test::TempDir dir;
  test::write_text(dir / "store/old.json", "1");
  // The old file starts as 0644, so overwriting has to narrow its mode to 0600 and not keep what
  // it finds.
  std::filesystem::permissions(dir / "store/old.json", std::filesystem::perms(0644));
  for (const char* key : {"new", "old"}) {
    ASSERT_TRUE(kv_store_write(dir.path(), key, 2));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "store" / (std::string(key) + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
}

TEST(StoreSweep, StaleTemporaryFilesGoFromEveryStoreFolderAtStart) {
  auto folders = store_folders();
  auto data = *app_data_dir();
  // The list is searched, not compared whole, so further folders in it do no harm.
  for (const auto& expected : {*app_config_dir(), data, data / "store", data / "control/undo"}) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), expected), folders.end()) << expected;
  }
  std::vector<std::filesystem::path> stale, fresh;
  for (const auto& folder : {*app_config_dir(), data / "store", data / "control/undo"}) {
    stale.push_back(folder / ".x.json.q7tmp-1");
    fresh.push_back(folder / ".x.json.q7tmp-2");
    test::write_text(stale.back(), "partial");
    test::write_text(fresh.back(), "partial");
    // Each pair differs only in the final digit and in age: two hours back makes a file stale,
    // while the one just written might still be in use and must stay.
    auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(stale.back(), old);
  }
  // The result is the number of files removed: one from each of three folders, so 3. A stale file
  // left elsewhere in the swept folders would upset it.
  EXPECT_EQ(sweep_store_folders(), stale.size());
  for (const auto& path : stale) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : fresh) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(KvStore, ReadAndDeleteFailuresNameTheKey) {
  test::TempDir dir;
  // The folder is empty, and std::filesystem::remove would take an empty folder, so the delete
  // below has to refuse it by itself.
  std::filesystem::create_directories(dir / "store/k.json");  // a folder where the file should be
  auto read = kv_store_read(dir.path(), "k");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("cannot read k: ")) << read.error();
  auto deleted = kv_store_write(dir.path(), "k", nullptr);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("cannot delete k: ")) << deleted.error();
  auto saved = kv_store_write(dir.path(), "k", 1);
  ASSERT_FALSE(saved);
  // A failed save gives the full path, where read and delete give just the key.
  EXPECT_TRUE(saved.error().starts_with("cannot save " + (dir / "store/k.json").string() + ": ")) << saved.error();
}

TEST(KvCommands, LoadSaveAndReservedKeys) {
  auto table = kv_commands();
  EXPECT_EQ(call(table, "kv_load", {{"key", "ui"}}), Json(nullptr));
  EXPECT_EQ(call(table, "kv_save", {{"key", "ui"}, {"value", {{"open", true}}}}), Json(nullptr));
  EXPECT_EQ(call(table, "kv_load", {{"key", "ui"}}), (Json{{"open", true}}));
  EXPECT_TRUE(std::filesystem::exists(*app_data_dir() / "store/ui.json"));
  for (const char* key : {"session", "workspaces", "workspace-session"}) {
    // Null would delete an ordinary key; a reserved one is refused before that, while loading it
    // still succeeds.
    auto refused = call(table, "kv_save", {{"key", key}, {"value", nullptr}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("reserved store key: ") + key);
    EXPECT_TRUE(call(table, "kv_load", {{"key", key}}));
  }
  auto missing = call(table, "kv_load", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `key` for command `kv_load`: command kv_load missing required key key");
}

}  // namespace
}  // namespace q7
