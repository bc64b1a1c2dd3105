/*
 * Checks how a browser session becomes a named store on disk or in memory, how the profile file's
 * lists follow that store's use, and how the install secret behind the names is made and accepted.
 * A session spec resolves to a key, and the key with the context's secret gives the container
 * name, folders and identifier. The later tests cover settings that fall back to defaults on wrong
 * types, and the unit of the clock used for replies.
 */
#include "browser/data/stores.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

StoreContext context(const std::string& secret = std::string(64, 'a')) { return {"/data/browser", secret, true}; }

TEST(SessionStores, NamesDeriveFromKeyAndSecret) {
  auto a = context();
  auto name = store_container_name(a, "profile:default");
  EXPECT_TRUE(name.starts_with("q7-profile-"));
  // The prefix `q7-profile-` is 11 characters long, and 16 characters derived from the key and the
  // secret follow it.
  EXPECT_EQ(name.size(), 11u + 16u);
  EXPECT_EQ(name, store_container_name(a, "profile:default"));
  EXPECT_NE(name, store_container_name(context(std::string(64, 'b')), "profile:default"));
  // The container folder drops the leading `q7-` (3 characters) from the name, while the data
  // folder below keeps the whole name.
  EXPECT_EQ(store_container_folder(a, "profile:default"),
            std::filesystem::path("/data/browser/containers") / name.substr(3));
  EXPECT_EQ(store_data_folder(a, "profile:default"), std::filesystem::path("/data/browser/webkit") / name);
  auto id = store_identifier(a, "profile:default");
  // The identifier carries the marks of a version 4 UUID: the high half of byte 6 is 4, and the
  // top two bits of byte 8 are binary 10, so that byte lies between 0x80 and 0xBF.
  EXPECT_EQ(id[6] >> 4, 4);
  EXPECT_EQ(id[8] >> 6, 2);
  // Trailing slashes don't count, so both spellings of a project path share one store. Backslashes
  // are not turned into slashes.
  EXPECT_EQ(project_session_digest("/p/x//"), project_session_digest("/p/x"));
  EXPECT_NE(project_session_digest("\\p\\x"), project_session_digest("/p/x"));
  EXPECT_EQ(project_session_digest("/p/x").size(), 24u);
  // The kind ends at the first colon, not the last; a key without a colon is its own kind.
  EXPECT_EQ(store_kind("window:w:1"), "window");
  EXPECT_EQ(store_kind("plain"), "plain");
}

TEST(SessionStores, Resolution) {
  auto file = default_profiles();
  std::map<std::string, std::string> guests = {{"main", "0000000a"}};
  auto resolve = [&](const SessionSpec& spec, uint64_t counter = 7) {
    return resolve_session_store(spec, file, context(), guests, counter);
  };
  EXPECT_EQ(resolve(SessionSpec::profile("default"))->key, "profile:default");
  EXPECT_EQ(resolve(SessionSpec::profile("x")).error(), "no browser profile x");
  EXPECT_EQ(resolve(SessionSpec::project("  ")).error(), "a project session needs a project");
  // Only slashes is still a project, unlike the blank text above.
  EXPECT_TRUE(resolve(SessionSpec::project("//")).has_value());
  // The guest id from the map becomes part of the key, so a new id for the same window leads to a
  // different store.
  EXPECT_EQ(resolve(SessionSpec::window("main"))->key, "window:main:0000000a");
  EXPECT_EQ(resolve(SessionSpec::window("w2")).error(), "window w2 has no guest session");
  // The counter keeps two clean sessions apart, so reusing a number would give both the same key.
  EXPECT_NE(resolve(SessionSpec::clean(), 1)->key, resolve(SessionSpec::clean(), 2)->key);
  EXPECT_EQ(resolve(SessionSpec::app(std::string(41, 'a'))).error(), "invalid app id " + std::string(41, 'a'));
  EXPECT_EQ(resolve(SessionSpec::app("a.b")).error(), "invalid app id a.b");

  auto clean = *resolve(SessionSpec::clean());
  EXPECT_TRUE(clean.in_memory && clean.transient);
  auto profile = *resolve(SessionSpec::profile("default"));
  EXPECT_FALSE(profile.in_memory || profile.transient);
  // The same profile that was kept on disk above is held in memory under this context, so the kind
  // of session alone does not decide it.
  auto loose = resolve_session_store(SessionSpec::profile("default"), file, {"/d", "", false}, guests, 0);
  EXPECT_TRUE(loose->in_memory);
}

TEST(SessionStores, StoreListsFollowUse) {
  auto file = default_profiles();
  // The key is listed twice to show that use removes each copy from the stale list, not just the
  // first.
  file.stale_containers = {"profile:default", "profile:default"};
  ResolvedStore profile{.key = "profile:default"};
  EXPECT_TRUE(note_store_in_use(file, profile));
  EXPECT_EQ(file.stores, std::vector<std::string>{"profile:default"});
  EXPECT_TRUE(file.stale_containers.empty());
  // The result tells whether the lists changed: the store is already listed and no longer stale,
  // so there is nothing to save.
  EXPECT_FALSE(note_store_in_use(file, profile));

  // A transient store on disk joins both lists at once: it is in use, and already marked for later
  // removal. One in memory has nothing on disk and changes neither list.
  ResolvedStore guest{.key = "window:w:1", .transient = true};
  note_store_in_use(file, guest);
  EXPECT_EQ(file.stale_containers, std::vector<std::string>{"window:w:1"});
  ResolvedStore clean{.key = "clean:3", .in_memory = true, .transient = true};
  EXPECT_FALSE(note_store_in_use(file, clean));

  forget_store_lists(file, "profile:default");
  // Forgetting twice must add the key to the stale list once, as the expected list below shows.
  forget_store_lists(file, "profile:default");
  EXPECT_EQ(file.stores, std::vector<std::string>{"window:w:1"});
  EXPECT_EQ(file.stale_containers, (std::vector<std::string>{"window:w:1", "profile:default"}));
  EXPECT_TRUE(drop_stale_key(file, "profile:default"));
  EXPECT_FALSE(drop_stale_key(file, "profile:default"));
}

TEST(SessionStores, InstallSecrets) {
  auto secret = new_install_secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(secret, new_install_secret());
  // Surrounding whitespace is trimmed and the letter case is kept. 32 characters are enough and 31
  // are not; the last case has 40, so it is the `g`, not a hex digit, that refuses it.
  EXPECT_EQ(accept_install_secret("\n\n" + std::string(32, 'A') + "  \n"), std::string(32, 'A'));
  EXPECT_FALSE(accept_install_secret(std::string(31, 'a')));
  EXPECT_FALSE(accept_install_secret(std::string(39, 'a') + "g"));
}

}  // namespace
}  // namespace q7::browser

#include "browser/data/settings.h"
#include "support/test_env.h"

namespace q7::browser {
namespace {

TEST(BrowserSettings, WrongTypesCountAsNotSet) {
  test::TempDir dir;
  // `saveHistory` holds the text "false", not a boolean, so it must not switch history off. The
  // valid `searchEngine` beside it still counts.
  test::write_text(dir / "settings.json", R"({"browser":{"saveHistory":"false","searchEngine":"bing"},"links":[]})");
  auto doc = read_settings_document(dir.path());
  EXPECT_TRUE(setting_bool(doc, "browser.saveHistory"));
  EXPECT_EQ(setting_string(doc, "browser.searchEngine"), "bing");
  EXPECT_EQ(setting_string(doc, "links.openIn"), "builtin") << "links is not an object: the default";
  test::write_text(dir / "settings.json", R"({"browser":[1]})");
  doc = read_settings_document(dir.path());
  EXPECT_TRUE(setting_bool(doc, "browser.shareWithAgents")) << "browser is not an object: the default";
  EXPECT_TRUE(setting_json(doc, "browser.notSharedWithAgents").is_null());
  test::write_text(dir / "settings.json", "{broken");
  // Text that does not parse reads as an empty object, so callers get the defaults and no error.
  EXPECT_EQ(read_settings_document(dir.path()), Json::object());
}

}  // namespace
}  // namespace q7::browser

#include "browser/data/replies.h"

namespace q7::browser {
namespace {

// The bound tells milliseconds from seconds: a present-day time in seconds is about a thousand
// times smaller and would fail.
TEST(BrowserReplies, Bodies) { EXPECT_GT(now_unix_ms(), 1'600'000'000'000u); }

}  // namespace
}  // namespace q7::browser
