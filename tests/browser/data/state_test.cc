#include "browser/data/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "core/clock.h"
#include "support/corrupt_stores.h"
#include "support/held_file.h"
#include "support/test_env.h"
#include "util/files.h"

namespace q7::browser {
namespace {

namespace fs = std::filesystem;

BrowserStateOptions options(const fs::path& base) {
  return {[base]() -> std::expected<fs::path, std::string> { return base; }, {"q7app://app"}};
}

// The web data folder of the store "profile:a".
fs::path folder_of_a(BrowserState& state) {
  auto guard = state.lock();
  return store_data_folder(state.store_context_copy(), "profile:a");
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(BrowserStateLoading, FreshInstallWritesStoresOwnerOnly) {
  test::TempDir base;
  test::write_text(base / "browser/downloads-pending/x.part", "x");
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto dir = base.path() / "browser";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(test::read_text(dir / "profiles.json"), profiles_file_text(default_profiles()));
  EXPECT_EQ(mode_of(dir / "profiles.json"), 0600u);
  auto secret = test::read_text(dir / "install-secret");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(mode_of(dir / "install-secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "downloads-pending"));
  {
    auto guard = state.lock();
    EXPECT_EQ(state.stores().store_context->install_secret, secret);
    EXPECT_EQ(state.stores().internal_origins, std::vector<std::string>{"q7app://app"});
  }
  BrowserState again(options(base.path()));
  ASSERT_TRUE(again.ensure_loaded());
  auto guard = again.lock();
  EXPECT_EQ(again.stores().store_context->install_secret, secret);
}

TEST(BrowserStateLoading, DamagedStoresAreKeptAsideAndStaleDataDeleted) {
  test::TempDir base;
  auto dir = base.path() / "browser";
  test::write_text(dir / "install-secret", std::string(31, 'a'));
  test::write_text(dir / "permissions.json", "[1]");
  StoreContext context{dir, std::string(32, 'B'), true};
  test::write_text(dir / "profiles.json",
                   R"({"profiles":[{"id":"default","name":"D","color":"#000000"}],"defaultProfile":"default",
                       "staleContainers":["profile:gone"],"stores":["profile:gone","project:x"]})");
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto secret = test::read_text(dir / "install-secret");
  EXPECT_EQ(secret.size(), 64u);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(aside, 2);
  auto guard = state.lock();
  EXPECT_EQ(state.stores().profile_file.stores, std::vector<std::string>{"project:x"});
  EXPECT_TRUE(state.stores().profile_file.stale_containers.empty());
  EXPECT_EQ(state.stores().site_permissions, Json::object());
}

TEST(BrowserStateLoading, DamagedProfilesAndPermissionsAreSetAsideOnceWithOneLine) {
  const std::string profiles =
      R"({"profiles":[{"id":"default","name":"D","color":"#000000"}],"defaultProfile":"default"})";
  const std::pair<std::string, std::vector<test::Corruption>> stores[] = {
      {"profiles.json", test::store_corruptions(profiles, R"({"profiles":{}})")},
      {"permissions.json", test::store_corruptions(R"({"decided":{}})", R"({"decided":[]})")},
  };
  for (const auto& [name, damaged] : stores) {
    for (const auto& c : damaged) {
      SCOPED_TRACE(name + ": " + c.name);
      test::TempDir base;
      test::write_text(base / "browser" / name, c.bytes);
      testing::internal::CaptureStderr();
      {
        BrowserState state(options(base.path()));
        ASSERT_TRUE(state.ensure_loaded());
      }
      BrowserState again(options(base.path()));
      ASSERT_TRUE(again.ensure_loaded());
      std::string err = testing::internal::GetCapturedStderr();
      test::expect_set_aside_once(base / "browser", fs::path(name).stem().string() + ".corrupt-", c.bytes, err);
      EXPECT_TRUE(err.starts_with("q7 browser: ")) << err;
    }
  }
}

TEST(BrowserStateLoading, UncreatableFolderFailsAndRetries) {
  test::TempDir base;
  test::write_text(base / "blocker", "file");
  BrowserState state(options(base / "blocker"));
  auto first = state.ensure_loaded();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("cannot create browser data: ")) << first.error();
  fs::remove(base / "blocker");
  EXPECT_TRUE(state.ensure_loaded());
}

TEST(BrowserStateLoading, ForgetStoreDropsItsDecisionsOnly) {
  test::TempDir base;
  BrowserState state(options(base.path()));
  ASSERT_TRUE(state.ensure_loaded());
  auto dir = base.path() / "browser";
  {
    auto guard = state.lock();
    auto& s = state.stores();
    s.site_permissions[std::string("profile:a") + '\0' + "https://x|camera"] = true;
    s.site_permissions[std::string("profile:ab") + '\0' + "https://x|camera"] = false;
    s.profile_file.stores = {"profile:a"};
  }
  auto folder = folder_of_a(state);
  test::write_text(folder / "cookies.sqlite", "x");
  state.forget_store("profile:a");
  EXPECT_FALSE(fs::exists(folder));
  auto perms = test::read_text(dir / "permissions.json");
  EXPECT_EQ(perms, "{\n  \"decided\": {\n    \"profile:ab\\u0000https://x|camera\": false\n  }\n}");
  auto guard = state.lock();
  EXPECT_TRUE(state.stores().profile_file.stores.empty());
  EXPECT_TRUE(state.stores().profile_file.stale_containers.empty());
}

TEST(BrowserStateLoading, AStaleFolderBehindALinkIsLeftAndTriedOnceMore) {
  test::TempDir base;
  auto state = std::make_shared<BrowserState>(options(base.path()));
  ASSERT_TRUE(state->ensure_loaded());
  auto folder = folder_of_a(*state);
  // A planted link in place of the web data folder: nothing behind it is removed.
  auto elsewhere = base.path() / "elsewhere";
  test::write_text(elsewhere / folder.filename() / "keep.txt", "x");
  fs::remove_all(folder.parent_path());
  fs::create_symlink(elsewhere, folder.parent_path());
  // The real folder that takes the link's place is made beforehand, so the swap is quick even on a busy machine.
  auto replacement = base.path() / "replacement";
  test::write_text(replacement / folder.filename() / "cookies.sqlite", "x");
  state->forget_store("profile:a");
  EXPECT_TRUE(fs::exists(elsewhere / folder.filename() / "keep.txt"));
  // The second try, two seconds later, removes a real folder that is there by then.
  fs::remove(folder.parent_path());
  fs::rename(replacement, folder.parent_path());
  // The folder goes first, then the key: both are waited for.
  auto stale_left = [&] {
    auto guard = state->lock();
    return !state->stores().profile_file.stale_containers.empty();
  };
  for (int i = 0; i < 100 && (fs::exists(folder) || stale_left()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(stale_left());
}

// The engine's network process can still write a page's storage files into the folder after the first removal:
// the second pass takes them too, and the store stays listed as stale until then.
TEST(BrowserStateLoading, FilesWrittenAfterTheFirstRemovalGoOnTheSecondPass) {
  test::TempDir base;
  auto state = std::make_shared<BrowserState>(options(base.path()));
  ASSERT_TRUE(state->ensure_loaded());
  auto folder = folder_of_a(*state);
  test::write_text(folder / "cookies.sqlite", "x");
  state->forget_store("profile:a");
  EXPECT_FALSE(fs::exists(folder));
  test::write_text(folder / "storage/origin", "late");
  {
    auto guard = state->lock();
    EXPECT_EQ(state->stores().profile_file.stale_containers, std::vector<std::string>{"profile:a"});
  }
  for (int i = 0; i < 100 && fs::exists(folder); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder));
  for (int i = 0; i < 50 && test::read_text(base / "browser/profiles.json").find("profile:a") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(test::read_text(base / "browser/profiles.json").find("profile:a"), std::string::npos);
  auto guard = state->lock();
  EXPECT_TRUE(state->stores().profile_file.stale_containers.empty());
}

TEST(BrowserStateLoading, HistoriesAreReadInTheBackgroundSoTheFirstKeyFindsThemReady) {
  test::TempDir base;
  auto now = static_cast<uint64_t>(unix_millis_now());
  ProfileHistory kept;
  add_history_visit(kept, "https://news.example/a", "News", true, now);
  add_history_visit(kept, "https://docs.example/b", "Docs", false, now);
  test::write_text(base / "browser/history/default.json", history_file_bytes(kept));
  auto state = std::make_shared<BrowserState>(options(base.path()));
  ASSERT_TRUE(state->ensure_loaded());
  // Nothing asks for the history: it is read, and its index built, all the same.
  auto ready = [&] {
    auto guard = state->lock();
    const auto& cache = state->stores().history;
    return cache.histories.contains("default") && cache.indexes.contains("default");
  };
  for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(ready());
  auto guard = state->lock();
  auto& history = state->profile_history(guard, "default", now);
  EXPECT_EQ(history.size(), 2u);
  const auto& index = profile_history_index(state->stores().history, "default");
  EXPECT_EQ(suggest_history_indexed(history, index, "news", 8, now).items.size(), 1u);

  // A history the cache got while the file was read is newer than the file: it stays.
  HistoryCache cache;
  add_history_visit(cache.histories["default"], "https://fresh.example/", "", false, now);
  EXPECT_FALSE(adopt_read_history(cache, "default", read_profile_history(base / "browser/history", "default", now)));
  EXPECT_EQ(cache.histories["default"].size(), 1u);
  EXPECT_TRUE(adopt_read_history(cache, "other", read_profile_history(base / "browser/history", "default", now)));
  EXPECT_EQ(cache.histories["other"].size(), 2u);
}

// The history file is held back, so that its read waits until the test lets it go.
TEST(BrowserStateLoading, KeysAndVisitsDuringTheHistoryReadDoNotWaitAndVisitsAreKept) {
  test::TempDir base;
  auto now = static_cast<uint64_t>(unix_millis_now());
  ProfileHistory on_disk;
  add_history_visit(on_disk, "https://news.example/a", "News", true, now - 1000);
  const auto file = base / "browser/history/default.json";
  test::HeldFile held(file);
  ASSERT_TRUE(held.made());
  auto state = std::make_shared<BrowserState>(options(base.path()));
  ASSERT_TRUE(state->ensure_loaded());

  // What the address field and a loaded page do meanwhile, under the lock as the engine does.
  auto typed = std::async(std::launch::async, [&] {
    auto guard = state->lock();
    auto& cache = state->stores().history;
    auto dir = state->stores().data_dir / "history";
    auto before = state->suggest_from_history(guard, "default", "news", 8, now).items.size();
    change_profile_history(cache, dir, "default", {.url = "https://news.example/a", .visit = true, .at = now});
    change_profile_history(cache, dir, "default", {.url = "https://fresh.example/", .visit = true, .at = now});
    change_profile_history(cache, dir, "default", {.url = "https://fresh.example/", .title = "Fresh"});
    cache.dirty.insert("default");
    auto fresh = state->suggest_from_history(guard, "default", "fresh", 8, now).items;
    return std::pair{before, fresh};
  });
  bool answered = typed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A save asked for meanwhile waits for the read rather than writing what it has.
  auto saved = std::async(std::launch::async, [&] { state->flush_history(); });
  ASSERT_TRUE(held.release(history_file_bytes(on_disk)));
  EXPECT_TRUE(answered) << "the key waited for the history file";
  auto [before, fresh] = typed.get();
  EXPECT_EQ(before, 0u);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].title, "Fresh");
  saved.get();

  auto guard = state->lock();
  auto& history = state->profile_history(guard, "default", now);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history.at("https://news.example/a").visits, 2u);
  EXPECT_EQ(history.at("https://news.example/a").title, "News");
  EXPECT_EQ(history.at("https://fresh.example/").title, "Fresh");
  EXPECT_EQ(state->suggest_from_history(guard, "default", "news", 8, now).items.size(), 1u);
  ASSERT_TRUE(fs::is_regular_file(file)) << "the save did not come";
  EXPECT_EQ(load_history_file(base / "browser/history", "default", now), history);
}

TEST(BrowserStateLoading, PermissionsFileForms) {
  test::TempDir dir;
  save_permissions_file(dir.path(), Json::object());
  EXPECT_EQ(test::read_text(dir / "permissions.json"), "{\n  \"decided\": {}\n}");
  EXPECT_FALSE(parse_permissions_file(R"({"decided":{}} x)"));
  EXPECT_FALSE(parse_permissions_file(R"({"other":{}})"));
}

}  // namespace
}  // namespace q7::browser

#include "browser/data/tab_files.h"

namespace q7::browser {
namespace {

TEST(TabStateFiles, WritesGuardsAndPruning) {
  test::TempDir dir;
  auto folder = dir.path() / "tabstate";
  auto id = [](int n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "bt%014x", n);
    return std::string(buf);
  };
  SavedTab open{.id = id(1), .url = "u", .session = SessionSpec::profile("default"), .saved_at = 1000};
  ASSERT_TRUE(write_tab_state(folder, open, std::string(kMaxStateBytes, 's'), std::string("jpg")));
  EXPECT_EQ(read_tab_view_state(folder, id(1))->size(), kMaxStateBytes);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / (id(1) + ".json")), 0600u);
  ASSERT_TRUE(write_tab_state(folder, {.id = id(2), .url = "u", .session = SessionSpec::profile("default")},
                              std::string(kMaxStateBytes + 1, 's'), std::nullopt));
  EXPECT_FALSE(fs::exists(folder / (id(2) + ".state")));
  EXPECT_FALSE(write_tab_state(folder, {.id = "nope"}, std::nullopt, std::nullopt));
  // A sign-in's password reaches neither the record nor the web view's state, which lists every address of the
  // tab's history; a sign-in without a password and other at signs are kept.
  struct Case {
    std::string bytes;
    bool kept;
  } cases[] = {
      {std::string("\x01\0https://user:secret@example.com/a\0title\0", 42), false},
      {"v1 ftp://me:pw@files.example/ x", false},
      {"https://example.com/next?to=http://a:b@c/", false},
      {"https://user@example.com/ https://example.com/@x:y mailto:a:b@c https://user:@example.com/", true},
  };
  for (const auto& c : cases) {
    SavedTab signed_in{
        .id = id(4), .url = "https://user:secret@example.com/a", .session = SessionSpec::profile("default")};
    ASSERT_TRUE(write_tab_state(folder, signed_in, std::string("older"), std::nullopt));
    ASSERT_TRUE(write_tab_state(folder, signed_in, c.bytes, std::nullopt));
    EXPECT_EQ(read_tab_view_state(folder, id(4)).value_or("none"), c.kept ? c.bytes : "none") << c.bytes;
    EXPECT_EQ(read_tab_state(folder, id(4))->url, "https://user@example.com/a");
    EXPECT_EQ(read_file(folder / (id(4) + ".json"))->find("secret"), std::string::npos);
  }
  ASSERT_TRUE(write_tab_state(folder, {.id = id(3), .session = SessionSpec::clean()}, std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(folder / (id(3) + ".json")));

  // Closing keeps savedAt and the picture, and marks the place.
  ASSERT_TRUE(
      record_tab_closing(folder, id(1), 5000, {.agent = true, .pinned = true, .view = "v", .closed_by = "user"}));
  auto closed = read_tab_state(folder, id(1));
  EXPECT_EQ(closed->saved_at, 1000u);
  EXPECT_EQ(closed->closed_at, 5000u);
  EXPECT_TRUE(closed->agent && closed->pinned);
  EXPECT_TRUE(fs::exists(folder / (id(1) + ".jpg")));
  EXPECT_FALSE(record_tab_closing(folder, id(9), 5000, {}));
  EXPECT_FALSE(fs::exists(folder / (id(9) + ".json")));

  // 25 closed tabs: the 5 closed first go; expired and unreadable records go; open ones and strangers stay.
  fs::remove_all(folder);
  const uint64_t now = 10'000'000'000;
  for (int n = 1; n <= 25; ++n) {
    ASSERT_TRUE(write_tab_state(folder,
                                {.id = id(n),
                                 .url = "u",
                                 .session = SessionSpec::profile("p"),
                                 .saved_at = now - 1000,
                                 .closed_at = now - 1000 + n},
                                std::nullopt, std::nullopt));
  }
  ASSERT_TRUE(write_tab_state(folder, {.id = id(30), .url = "u", .session = SessionSpec::profile("p"), .saved_at = 1},
                              std::nullopt, std::nullopt));
  ASSERT_TRUE(write_tab_state(folder,
                              {.id = id(31),
                               .url = "u",
                               .session = SessionSpec::profile("p"),
                               .saved_at = now - 91ull * 86400000,
                               .closed_at = now},
                              std::nullopt, std::nullopt));
  ASSERT_TRUE(write_tab_state(folder, {.id = id(32), .url = "u", .session = SessionSpec::profile("p"), .saved_at = now},
                              std::nullopt, std::nullopt));
  test::write_text(folder / (id(33) + ".json"), "{broken");
  test::write_text(folder / (id(33) + ".jpg"), "x");
  test::write_text(folder / (id(34) + ".jpg"), "x");
  test::write_text(folder / "notes.txt", "x");
  auto gone = prune_tabstate_folder(folder, now);
  std::set<std::string> deleted(gone.begin(), gone.end());
  std::set<std::string> expected = {id(30), id(33), id(34), id(1), id(2), id(3), id(4), id(5)};
  // id(31) was saved 91 days ago but closed just now: it is judged by its closing, and as the newest closed tab
  // it pushes id(6) out.
  expected.insert(id(6));
  EXPECT_EQ(deleted, expected);
  EXPECT_TRUE(fs::exists(folder / (id(32) + ".json")));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / (id(33) + ".jpg")));
  EXPECT_TRUE(prune_tabstate_folder(dir.path() / "missing", now).empty());
}

}  // namespace
}  // namespace q7::browser

namespace q7::browser {
namespace {

// A session's removal takes every saved page of it, open-and-saved or closed, but none of another session's and
// none still open.
TEST(TabStateFiles, ASessionsPagesGoTogether) {
  test::TempDir dir;
  auto folder = dir.path() / "tabstate";
  struct Page {
    std::string id;
    SessionSpec session;
    std::optional<uint64_t> closed_at;
    bool removed;
  } pages[] = {
      {"bt00000000000001", SessionSpec::app("mail"), 5, true},
      {"bt00000000000002", SessionSpec::app("mail"), std::nullopt, true},
      {"bt00000000000003", SessionSpec::app("mail"), std::nullopt, false},  // open
      {"bt00000000000004", SessionSpec::app("mail2"), 5, false},
      {"bt00000000000005", SessionSpec::profile("mail"), 5, false},
  };
  for (const auto& p : pages) {
    SavedTab record{
        .id = p.id, .url = "http://a/", .title = "t", .session = p.session, .saved_at = 1, .closed_at = p.closed_at};
    ASSERT_TRUE(write_tab_state(folder, record, std::string("history"), std::string("jpg")));
  }
  auto removed = delete_session_tab_states(folder, SessionSpec::app("mail"), {"bt00000000000003"});
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{"bt00000000000001", "bt00000000000002"}));
  for (const auto& p : pages) {
    for (auto ext : {".json", ".state", ".jpg"}) {
      EXPECT_EQ(fs::exists(folder / (p.id + ext)), !p.removed) << p.id << ext;
    }
  }
}

}  // namespace
}  // namespace q7::browser
