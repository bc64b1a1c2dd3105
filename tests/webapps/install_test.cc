// Installing: the install arguments, the record checks and the filling of what the arguments leave open.
#include "webapps/install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/test_env.h"
#include "webapps/lookup.h"

namespace q7::webapps {
namespace {

// Follows an install from its JSON arguments through the checked list of records to a fully filled
// app, and ends with finding an app by a typed key. The saving test gives the state its own data
// folder and a replacement for the icon fetch, which notes each address and time limit, so it can
// tell when the site was asked. The saves in that test share one state, so its list grows from
// call to call.
WebApp app(std::string id) { return {.id = std::move(id), .name = "A", .startUrl = "https://a.test/"}; }

TEST(WebAppInstall, ReadsArguments) {
  // Arguments may come as an array read by position: the name first, the address second, shortcuts
  // eighth as pairs of name and address, and the catalogue id tenth. Null leaves a place open.
  auto array = read_install_args(
      Json::array({"Name", "https://a.test/", nullptr, nullptr, nullptr, nullptr, nullptr,
                   Json::array({Json::array({"Inbox", "https://a.test/in"})}), nullptr, "gmail", nullptr}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->name, "Name");
  EXPECT_EQ(array->catalog, "gmail");
  EXPECT_EQ(array->shortcuts, (std::vector<Shortcut>{{"Inbox", "https://a.test/in"}}));
  EXPECT_FALSE(array->session);

  // The object form is read by key, and an explicit null session counts as no session.
  auto suggestion =
      read_install_args(Json{{"name", "N"}, {"icons", Json::array()}, {"hasManifest", false}, {"session", nullptr}});
  ASSERT_TRUE(suggestion);
  EXPECT_FALSE(suggestion->session);
  // One wrong part refuses the whole set, be it a number as name, a shortcut with only one part or
  // the session kind "tab".
  for (const Json& bad :
       {Json::array({1, 2}), Json{{"name", 5}}, Json{{"shortcuts", "x"}},
        Json{{"shortcuts", Json::array({Json::array({"one"})})}}, Json{{"session", {{"kind", "tab"}}}}, Json("text")}) {
    EXPECT_FALSE(read_install_args(bad)) << bad.dump();
  }
}

TEST(WebAppInstall, AddsCheckedRecords) {
  std::vector<WebApp> apps;
  EXPECT_TRUE(add_web_app_record(apps, app("w1")));
  EXPECT_EQ(add_web_app_record(apps, app("w1")).error(), "duplicate web app id");
  auto nameless = app("w2");
  nameless.name = " ";
  EXPECT_EQ(add_web_app_record(apps, nameless).error(), "invalid web app (needs a name and an http(s) address)");
  // The loop can start at w2 because the refused nameless record was not added. With w1 already in
  // the list it ends at exactly 64.
  for (int i = 2; i <= 64; ++i) ASSERT_TRUE(add_web_app_record(apps, app(fmt::format("w{}", i))));
  EXPECT_EQ(add_web_app_record(apps, app("w65")).error(), "at most 64 web apps");
  EXPECT_EQ(apps.size(), 64u);
  EXPECT_TRUE(std::regex_match(mint_app_id(), std::regex("w[0-9a-f]{12}")));
  EXPECT_NE(mint_app_id(), mint_app_id());
}

TEST(WebAppInstall, IconsComeFromTheArgumentsOrTheSite) {
  test::TempDir dir;
  WebAppsState state;
  state.data_dir = [&] { return std::expected<std::filesystem::path, std::string>(dir.path()); };
  std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;
  state.site_icon = [&](const std::string& address, std::chrono::milliseconds limit) -> std::optional<std::string> {
    asked.emplace_back(address, limit);
    return "data:image/png;base64,SITE";
  };
  // The prefix is 22 characters long, so the whole text has 262144 characters, the longest icon
  // accepted. The next save adds one "A", and that icon is dropped in favour of the site's own.
  const std::string given = "data:image/png;base64," + std::string(262144 - 22, 'A');
  auto kept = save_web_app(state, InstallArgs{.startUrl = "https://a.test/x?y", .icon = given});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->icon, given);
  EXPECT_TRUE(asked.empty());

  auto fetched = save_web_app(state, InstallArgs{.startUrl = "b.example", .icon = given + "A", .themeColor = ""});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->icon, "data:image/png;base64,SITE");
  // With no name given and no catalogue entry, the host serves as the name.
  EXPECT_EQ(fetched->name, "b.example");
  EXPECT_FALSE(fetched->themeColor);
  ASSERT_EQ(asked.size(), 1u);
  // The icon is asked for at the completed address, not at the "b.example" that was typed, and
  // with a limit of eight seconds.
  EXPECT_EQ(asked[0], std::pair(std::string("https://b.example/"), std::chrono::milliseconds(8000)));

  // An unknown catalogue id is ignored; a known one gives scope and extra scopes around a given start address.
  auto unknown = save_web_app(state, InstallArgs{.startUrl = "https://c.test/", .catalog = "nothing"});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->catalog);
  EXPECT_FALSE(unknown->themeColor);
  auto outlook = save_web_app(state, InstallArgs{.startUrl = "https://elsewhere.test/", .catalog = "outlook"});
  ASSERT_TRUE(outlook);
  // The given start address decides the scope, while the name and the three extra scopes still
  // come from the catalogue entry.
  EXPECT_EQ(outlook->scope, "https://elsewhere.test/");
  EXPECT_EQ(outlook->extraScopes.size(), 3u);
  EXPECT_EQ(outlook->name, "Outlook");
  EXPECT_EQ(state.apps.size(), 4u);
}

TEST(WebAppLookup, MatchesIdThenLabelThenNameThenWebPrefix) {
  std::vector<WebApp> apps = {app("w1"), app("w2"), app("w3")};
  apps[0].name = "Mail";
  apps[0].account = "Work";
  apps[1].name = "w1";  // a name that looks like another app's id loses to the id
  apps[2].name = "\u00c9cole";
  // Keys are trimmed, and names and labels ignore case beyond ASCII too, as the accented letter
  // shows. The "web:" prefix is taken off before the rest is matched as an id.
  const std::pair<const char*, const char*> cases[] = {
      {" w1 ", "w1"}, {"mail \u00b7 work", "w1"}, {"MAIL", "w1"}, {"\u00e9COLE", "w3"}, {"web:w2", "w2"},
  };
  for (const auto& [key, id] : cases) {
    auto found = match_web_app(apps, key);
    EXPECT_EQ(found ? found->id : "none", id) << key;
  }
  // A prefix with nothing after it must not match some app by accident.
  EXPECT_FALSE(match_web_app(apps, "web:"));
  EXPECT_EQ(match_web_app(apps, "W1")->id, "w2");  // ids compare exactly; the name "w1" ignores case
}

}  // namespace
}  // namespace q7::webapps
