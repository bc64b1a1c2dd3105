/*
 * Drives the settings commands through their table and checks the answer, the file settings.json,
 * the broadcast events and the document passed to the apply callback. `Settings` joins a command
 * table to a recording sink, so a case calls a command by name and then looks at what it left
 * behind. The file lives under app_config_dir(), not in a folder the fixture owns, so cases that
 * count on an empty document need it to be absent, and those that leave damage behind clear it
 * away.
 */
#include "stores/settings_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/app_dirs.h"
#include "support/corrupt_stores.h"
#include "support/test_env.h"

namespace q7 {
namespace {

using test::read_text;
using test::write_text;

// Records broadcasts only. The lock is needed because the concurrent case emits from many threads
// at once.
struct Sink final : EventSink {
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
    std::vector<std::string> names;
    // The names are taken from the ordered payload here, since storing it as `Json` sorts the
    // members and loses the order they were sent in.
    for (const auto& item : payload.items()) names.push_back(item.key());
    member_names.push_back(std::move(names));
  }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::vector<std::string>> member_names;  // of each payload, as sent
};

struct Settings {
  Settings() {
    // The callback holds `this`, so a `Settings` must stay where it was built for as long as its
    // table is used.
    for (auto& c : settings_commands([this](const Json& doc) { applied = doc; })) table.push_back(std::move(c));
  }
  // `window` is what the event later reports as its origin. The call only reads the table, which
  // lets several threads share one fixture.
  CommandResult call(const std::string& name, const Json& args, const std::string& window = "main") {
    CallContext ctx{window, sink, {}};
    for (auto& c : table) {
      if (c.name == name) return c.body(ctx, args);
    }
    return std::unexpected("no command");
  }
  std::filesystem::path file() const { return *app_config_dir() / "settings.json"; }
  CommandTable table;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Json applied;
};

TEST(SettingsStore, PatchWritesPrettySortedFileAndBroadcasts) {
  Settings s;
  // Without a file the document is an empty object, not an error.
  EXPECT_EQ(*s.call("settings_load", Json::object()), Json::object());
  auto patched =
      s.call("settings_patch", {{"patch", {{"theme", "dark"}, {"browser", {{"b", 1}, {"a", Json::array()}}}}}}, "w2");
  ASSERT_TRUE(patched) << patched.error();
  // Two spaces of indent, members sorted at each level, an empty array on one line and no newline
  // at the end.
  EXPECT_EQ(read_text(s.file()), "{\n  \"browser\": {\n    \"a\": [],\n    \"b\": 1\n  },\n  \"theme\": \"dark\"\n}");
  ASSERT_EQ(s.sink->events.size(), 1u);
  EXPECT_EQ(s.sink->events[0].first, "settings:changed");
  // The event carries the whole resulting document, not the patch, together with the window that
  // asked.
  EXPECT_EQ(s.sink->events[0].second, (Json{{"settings", *patched}, {"origin", "w2"}}));
  EXPECT_EQ(s.sink->member_names[0], (std::vector<std::string>{"settings", "origin"}));
  EXPECT_EQ(s.applied, *patched);

  // One level deep: null removes, objects are replaced whole, a null for an absent key still rewrites.
  auto next =
      s.call("settings_patch", {{"patch", {{"theme", nullptr}, {"ghost", nullptr}, {"browser", {{"c", nullptr}}}}}});
  ASSERT_TRUE(next);
  // `a` and `b` went with the old `browser`. The null inside it is kept as a value, because only a
  // null at the top level of the patch removes.
  EXPECT_EQ(*next, (Json{{"browser", {{"c", nullptr}}}}));
  EXPECT_EQ(*s.call("settings_load", Json::object()), *next);
  EXPECT_EQ(s.sink->events.size(), 2u);

  for (Json bad : {Json::array(), Json("x"), Json(3), Json(nullptr)}) {
    EXPECT_EQ(s.call("settings_patch", {{"patch", bad}}).error(), "settings patch must be an object");
  }
  // Still the two events of the two accepted patches: a refused one announces nothing.
  EXPECT_EQ(s.sink->events.size(), 2u);
}

// `settings_set` stores one setting of the schema and refuses what the schema does not allow, naming the type or
// the nearest known key; the document's other members, known or not, stay as they were.
TEST(SettingsStore, SetChecksTheKeyAndTheValueAndKeepsEverythingElse) {
  Settings s;
  write_text(s.file(), R"({"browser": {"oldThing": 7, "saveHistory": false}, "myOwnKey": [1]})");
  struct Case {
    const char* key;
    Json value;
    const char* refusal;  // null: stored
  };
  // The cases run in order on one file, so stored values pile up and a refusal must leave no
  // trace. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and must be
  // refused as the large number it is, not as a wrapped negative one. For oversized text and lists
  // the message gives the size, not the content. The null at the end removes `saveHistory`.
  const Case cases[] = {
      {"browser.searchSuggest", "huge", "`browser.searchSuggest` takes a boolean, not \"huge\""},
      {"browser.noSuchThing", 3, "unknown setting `browser.noSuchThing` (did you mean `browser.searchEngine`?)"},
      {"searchSugest", true, "unknown setting `searchSugest` (did you mean `browser.searchSuggest`?)"},
      {"links.openIn", "elsewhere", "`links.openIn` is one of \"system\", \"builtin\", not \"elsewhere\""},
      {"browser.tabBudgetMb", 1.5, "`browser.tabBudgetMb` takes an integer, not 1.5"},
      {"browser.searchKeywords", Json::object(), "`browser.searchKeywords` takes an array, not {}"},
      // Ranges, items, forms and sizes.
      {"browser.tabBudgetMb", 100, "`browser.tabBudgetMb` is between 256 and 1048576, not 100"},
      {"browser.tabBudgetMb", Json::parse("9223372036854775808"),
       "`browser.tabBudgetMb` is between 256 and 1048576, not 9223372036854775808"},
      {"browser.sleepAfterMin", -1, "`browser.sleepAfterMin` is between 0 and 10080, not -1"},
      {"browser.sleepAfterMin", 1'000'000'000, "`browser.sleepAfterMin` is between 0 and 10080, not 1000000000"},
      {"browser.searchKeywords", Json::parse(R"([1, null, {"a": 1}])"),
       "`browser.searchKeywords[0]` takes an object or an array, not 1"},
      {"browser.searchKeywords", Json::parse(R"([{"a": 1}])"), "`browser.searchKeywords[0]` needs `keyword`"},
      {"browser.searchKeywords", Json::parse(R"([{"keyword": "k", "url": 3}])"),
       "`browser.searchKeywords[0].url` takes a string, not 3"},
      {"browser.searchKeywords", Json::parse(R"([["k", "K"]])"), "`browser.searchKeywords[0]` holds 3 items, not 2"},
      {"browser.blockingOffSites", Json::parse(R"(["a.test", 2])"),
       "`browser.blockingOffSites[1]` takes a string, not 2"},
      {"browser.keepAwakeSites", Json(std::vector<std::string>(1001, "a.test")),
       "`browser.keepAwakeSites` takes at most 1000 items, not 1001"},
      {"browser.searchCustom", std::string(2'000'000, 'x'),
       "`browser.searchCustom` takes at most 2048 bytes, not 2000000"},
      {"browser.tabBudgetMb", 256, nullptr},
      {"browser.searchKeywords",
       Json::parse(R"([{"keyword": "k", "url": "https://k/?q=%s"}, ["j", "J", "https://j/?q=%s"]])"), nullptr},
      {"browser.searchSuggest", true, nullptr},
      {"links.openIn", "system", nullptr},
      {"pullsAllowMerge", true, nullptr},
      {"browser.saveHistory", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto set = s.call("settings_set", {{"key", c.key}, {"value", c.value}});
    if (c.refusal != nullptr) {
      // A value stored by mistake compares as "stored" against the expected refusal, so the
      // failure shows what happened.
      EXPECT_EQ(set ? "stored" : set.error(), c.refusal) << c.key;
    } else {
      EXPECT_TRUE(set) << c.key << ": " << (set ? "" : set.error());
    }
  }
  // Parsed before comparing, so layout does not count. `oldThing` and `myOwnKey` survive, `links`
  // was created on demand and `saveHistory` is gone.
  EXPECT_EQ(Json::parse(read_text(s.file())),
            Json::parse(R"({"browser": {"oldThing": 7, "searchSuggest": true, "tabBudgetMb": 256,
                            "searchKeywords": [{"keyword": "k", "url": "https://k/?q=%s"}, ["j", "J", "https://j/?q=%s"]]},
                            "links": {"openIn": "system"}, "myOwnKey": [1], "pullsAllowMerge": true})"));
  // One event for each of the six cases without a refusal text.
  EXPECT_EQ(s.sink->events.size(), 6u) << "a refusal is announced";
}

// Met by a load or by a patch, a damaged document is set aside once, with one line on standard error; the window
// hears of the copy through "settings:changed" and carries on with the empty document.
TEST(SettingsStore, CorruptDocumentIsSetAsideAtTheFirstReadOrPatch) {
  for (bool load_first : {true, false}) {
    // Making the table again for each pass also clears the notices heard so far. Unlike in the
    // key-value store, an array counts as damage here, since the document must be an object.
    for (const auto& c : test::store_corruptions("{\n  \"theme\": \"dark\"\n}", "[1,2]")) {
      SCOPED_TRACE(c.name + (load_first ? " (load)" : " (patch)"));
      Settings s;
      std::filesystem::remove_all(s.file().parent_path());  // a fresh folder for each case
      write_text(s.file(), c.bytes);
      testing::internal::CaptureStderr();
      if (load_first) {
        auto load = s.call("settings_load", Json::object(), "w2");
        ASSERT_TRUE(load) << load.error();
        EXPECT_EQ(*load, Json::object());
        // The load moves the damaged file and writes no empty one in its place.
        EXPECT_FALSE(std::filesystem::exists(s.file()));
        EXPECT_EQ(*s.call("settings_load", Json::object()), Json::object());
        EXPECT_EQ(read_settings_file(s.file().parent_path()).index(), 0u);
      }
      auto patched = s.call("settings_patch", {{"patch", {{"k", 1}}}});
      std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(patched) << patched.error();
      EXPECT_EQ(*patched, (Json{{"k", 1}}));
      // Loading first gives two events, one from the load and one from the patch; patching first
      // gives 2 - 1 = 1.
      ASSERT_EQ(s.sink->events.size(), 2u - !load_first);
      // Whichever command met the damage sent the first event, so the copy's name is there in both
      // passes.
      std::string recovered = s.sink->events[0].second.at("recovered");
      EXPECT_EQ(s.sink->member_names[0], (std::vector<std::string>{"settings", "origin", "recovered"}));
      if (load_first) {
        EXPECT_EQ(s.sink->events[0].second,
                  (Json{{"settings", Json::object()}, {"origin", "w2"}, {"recovered", recovered}}));
        // The patch that follows found no damage, so it does not report the copy again.
        EXPECT_FALSE(s.sink->events[1].second.contains("recovered"));
      }
      EXPECT_TRUE(recovered.starts_with("settings.corrupt-") && recovered.ends_with(".json")) << recovered;
      // The captured text spans every command above, so its single line also shows that the later
      // ones stayed silent.
      test::expect_set_aside_once(s.file().parent_path(), "settings.corrupt-", c.bytes, err);
      EXPECT_NE(err.find("settings.json "), std::string::npos) << err;
      EXPECT_EQ(read_text(s.file()), "{\n  \"k\": 1\n}");
      std::filesystem::remove_all(s.file().parent_path());
    }
  }
}

TEST(SettingsStore, UnreadableFileFailsWithoutMovingAnything) {
  Settings s;
  // Reading a folder fails as input, before any parsing, so it must not be treated as damage: no
  // move and no event.
  std::filesystem::create_directories(s.file());  // a folder named settings.json
  EXPECT_TRUE(s.call("settings_load", Json::object()).error().starts_with("cannot read " + s.file().string() + ": "));
  EXPECT_TRUE(s.call("settings_patch", {{"patch", {{"k", 1}}}}).error().starts_with("cannot read "));
  EXPECT_TRUE(std::filesystem::is_directory(s.file()));
  EXPECT_TRUE(s.sink->events.empty());
  // Left in place, the folder would make every later read and write of the settings fail.
  std::filesystem::remove_all(s.file());
}

// Each patch reads, changes and writes the whole document. If two of them overlapped, the later
// write would drop the other's key and fewer than 50 would remain.
TEST(SettingsStore, ConcurrentPatchesOfDistinctKeysAllSurvive) {
  Settings s;
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&s, i] {
      // A failed ASSERT leaves only this lambda, so the main thread still joins every thread.
      ASSERT_TRUE(s.call("settings_patch", {{"patch", {{"key" + std::to_string(i), i}}}}));
    });
  }
  for (auto& t : threads) t.join();
  auto doc = *s.call("settings_load", Json::object());
  // Exactly 50 also requires that no settings file was there at the start.
  EXPECT_EQ(doc.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(doc.at("key" + std::to_string(i)), i);
}

}  // namespace
}  // namespace q7
