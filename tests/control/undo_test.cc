// The undo journal's limits, stored format, folder hygiene and refusal of secret files, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/control.h"
#include "control/control_state.h"
#include "control/protocol.h"
#include "control/undo_internal.h"
#include "support/test_env.h"

namespace q7::control {
namespace {

namespace fs = std::filesystem;

// Record files get the real clock's write time, which pruning compares with "now".
const uint64_t kNow = now_ms();
constexpr uint64_t kDay = 86'400'000;

class UndoJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "control";
    root_ = (dir_ / "project").string();
  }
  NewRecord write_record(std::string token, std::optional<std::string> before = std::nullopt) {
    return NewRecord{std::move(token), "write", "Undo edit", root_, "a.txt", std::move(before), "new", "x", "y"};
  }
  // Sets a record file's last-write time to `ms`.
  void age(const std::string& token, uint64_t ms) {
    auto path = folder_ / "undo" / (token + ".json");
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                  std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
  }

  q7::test::TempDir dir_;
  fs::path folder_;
  std::string root_;
};

TEST_F(UndoJournal, StoresTheDocumentedRecordAndKeepsTheLimits) {
  ASSERT_TRUE(put_undo_record(folder_, write_record("t1", "old"), kNow));
  EXPECT_EQ(
      q7::test::read_text(folder_ / "undo" / "t1.json"),
      R"({"token":"t1","kind":"write","label":"Undo edit","root":")" + root_ +
          R"(","path":"a.txt","before":"old","writtenSha":"11507a0e2f5e69d5dfa40a62a1bd7b6ee57e6bcd85c67c9b8431b36fff21c437","at":)" +
          std::to_string(kNow) + "}");
  NewRecord rename{"t2", "rename", "Undo rename", root_, "p", "before", "w", "a", "b"};
  ASSERT_TRUE(put_undo_record(folder_, rename, kNow));
  // The view goes out in its declared order, `before` null when the record has none.
  EXPECT_EQ(to_compact(get_undo_record(folder_, "t2", std::nullopt, kNow).value()),
            R"({"kind":"rename","label":"Undo rename","root":")" + root_ +
                R"(","before":null,"created":false,"from":"a","to":"b","unchanged":true,"at":)" + std::to_string(kNow) +
                "}");
  Json view;

  EXPECT_EQ(put_undo_record(folder_, write_record("bigger", std::string(20 * 1024 * 1024 + 1, 'b')), kNow).error(),
            "not undoable: the file is too large");
  NewRecord long_label = write_record("t3");
  long_label.label = std::string(4097, 'l');
  EXPECT_EQ(put_undo_record(folder_, long_label, kNow).error(), "bad undo record");
  EXPECT_TRUE(put_undo_record(folder_, write_record(std::string(64, 'k')), kNow));

  // The same token again keeps only the second record.
  ASSERT_TRUE(put_undo_record(folder_, write_record("t1"), kNow + 5));
  view = get_undo_record(folder_, "t1", "new", kNow + 5).value();
  EXPECT_EQ(view["before"], nullptr);
  EXPECT_EQ(view["created"], true);
  EXPECT_EQ(view["unchanged"], true);
  EXPECT_EQ(view["at"], kNow + 5);
  // Exactly seven days old is kept; older is gone.
  EXPECT_TRUE(get_undo_record(folder_, "t1", std::nullopt, kNow + 5 + 7 * kDay));
  EXPECT_FALSE(get_undo_record(folder_, "t1", std::nullopt, kNow + 6 + 7 * kDay));
  EXPECT_FALSE(fs::exists(folder_ / "undo" / "t1.json"));
}

TEST_F(UndoJournal, SecretFilesAreNeverCopiedIntoARecord) {
  fs::path home = q7::test::TempDir().path();
  struct Case {
    std::string root;
    std::string path;
  } cases[] = {
      {folder_.string(), "endpoint.json"},
      {(dir_ / "me").string(), ".ssh/id_ed25519"},
      {root_, "../me/.aws/credentials"},
  };
  for (const auto& c : cases) {
    NewRecord record = write_record("s1", "secret content");
    record.root = c.root;
    record.path = c.path;
    auto stored = put_undo_record(folder_, record, kNow);
    ASSERT_FALSE(stored) << c.path;
    EXPECT_TRUE(stored.error().starts_with("not undoable: ")) << stored.error();
  }
  EXPECT_FALSE(fs::exists(folder_ / "undo" / "s1.json"));

  // A name that is not UTF-8 is checked by its bytes, which its text only shows.
  NewRecord exact = write_record("s2", "secret content");
  exact.path = "../me/.aws/credential\uFFFD";
  exact.raw_path = "../me/.aws/credentials";
  auto stored = put_undo_record(folder_, exact, kNow);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("not undoable: ")) << stored.error();
}

// A write to a name that is not UTF-8 keeps its exact form beside the text, and gives both back.
TEST_F(UndoJournal, ANameThatIsNotUtf8KeepsItsExactForm) {
  NewRecord record = write_record("n1", "old");
  record.path = "caf\uFFFD.txt";
  record.raw_path = "caf%E9.txt";
  ASSERT_TRUE(put_undo_record(folder_, record, kNow));
  auto view = get_undo_record(folder_, "n1", "new", kNow).value();
  EXPECT_EQ(view["path"], "caf\uFFFD.txt");
  EXPECT_EQ(view["rawPath"], "caf%E9.txt");
  EXPECT_EQ(view["unchanged"], true);
  auto read = read_new_record(Json{{"token", "n2"},
                                   {"kind", "write"},
                                   {"label", "l"},
                                   {"root", root_},
                                   {"path", "x\uFFFD"},
                                   {"rawPath", "x%FF"},
                                   {"written", "w"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->raw_path, "x%FF");
  for (const char* bad : {"x%zz", "x%00"}) {
    record.raw_path = bad;
    EXPECT_EQ(put_undo_record(folder_, record, kNow).error(), "bad undo record") << bad;
  }
}

TEST_F(UndoJournal, ListingCleansTheFolderAndPruningKeepsAgeAndSize) {
  EXPECT_TRUE(undo_record_tokens(folder_, kNow).empty());
  EXPECT_FALSE(fs::exists(folder_ / "undo"));  // a fresh installation gets no folder from a listing

  ASSERT_TRUE(put_undo_record(folder_, write_record("old"), kNow));
  ASSERT_TRUE(put_undo_record(folder_, write_record("new"), kNow));
  age("old", kNow - 8 * kDay);
  age("new", kNow - kDay);
  q7::test::write_text(folder_ / "undo" / "notes.txt", "x");
  q7::test::write_text(folder_ / "undo" / ".x.tmp", "x");
  q7::test::write_text(folder_ / "undo" / "bad token.json", "x");
  fs::create_directories(folder_ / "undo" / "sub.json");
  EXPECT_EQ(undo_record_tokens(folder_, kNow), std::vector<std::string>{"new"});
  EXPECT_FALSE(fs::exists(folder_ / "undo" / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "undo" / "bad token.json"));
  EXPECT_TRUE(fs::exists(folder_ / "undo" / ".x.tmp"));
  EXPECT_TRUE(fs::exists(folder_ / "undo" / "sub.json"));

  // Over 200 MiB in all: the oldest records go first until the rest fits. The records are sparse files, as the
  // listing goes by the sizes the folder reports.
  for (int i = 0; i < 20; ++i) {
    std::string token = "r" + std::to_string(i);
    q7::test::write_text(folder_ / "undo" / (token + ".json"), "");
    fs::resize_file(folder_ / "undo" / (token + ".json"), 10 * 1024 * 1024);
    age(token, kNow - 1000 + i);
  }
  ASSERT_TRUE(put_undo_record(folder_, write_record("last"), kNow));
  auto tokens = undo_record_tokens(folder_, kNow);
  ASSERT_EQ(tokens.size(), 20u);
  EXPECT_EQ(tokens.front(), "r1");  // "new" (older) and r0 made room
  EXPECT_EQ(tokens.back(), "last");
}

// A record put under an entry's token that names another file than the entry's call wrote is not that call's:
// Undo refuses it, and the record of the call itself is answered as before.
TEST_F(UndoJournal, UndoActsOnlyOnTheFileTheEntrysCallWrote) {
  auto state = load_control_settings(ControlOptions{.control_folder = folder_, .version = "1"});
  auto table = undo_commands(state);
  auto get = std::ranges::find(table, std::string("control_undo_get"), &Command::name);
  ASSERT_NE(get, table.end());
  CallContext call;
  for (const auto& [token, path] : {std::pair{"t-own", "innocent.txt"}, std::pair{"t-forged", "innocent.txt"}}) {
    AuditEntry entry;
    entry.action = "files.write";
    entry.target = Json{{"kind", "file"}, {"root", root_}, {"path", path}};
    entry.undo = Json{{"token", token}, {"label", "Undo"}};
    log_activity_entry(*state, entry);
  }
  NewRecord own{"t-own", "write", "Undo", root_, "innocent.txt", std::nullopt, "x", std::nullopt, std::nullopt};
  NewRecord forged{"t-forged", "write", "Undo", root_, "thesis.txt", std::nullopt, "x", std::nullopt, std::nullopt};
  ASSERT_TRUE(put_undo_record(folder_, own, kNow));
  ASSERT_TRUE(put_undo_record(folder_, forged, kNow));
  auto answered = get->body(call, Json{{"token", "t-own"}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["path"], "innocent.txt");
  auto refused = get->body(call, Json{{"token", "t-forged"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("thesis.txt, which the call of its activity entry did not write"), std::string::npos);
}

}  // namespace
}  // namespace q7::control
