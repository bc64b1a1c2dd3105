// Web-app records: reading, writing and normalization.
#include "webapps/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "webapps/normalize.h"

namespace q7::webapps {
namespace {

// Tests copy this record and change a member or two. A record that lacks `id`, or an array that
// ends before `startUrl`, fails to read, so those two must stay in the base.
Json minimal() { return Json{{"id", "wabc"}, {"name", "Mail"}, {"startUrl", "https://mail.example.test/inbox"}}; }

// A failed read is reported with the JSON and the reason, and the test then goes on with a default
// WebApp instead of stopping. `error()` is reached only in the branch where there is no value,
// because calling it on a successful result is undefined.
WebApp read_ok(const Json& value) {
  auto app = read_web_app(value);
  EXPECT_TRUE(app) << value.dump() << ": " << (app ? "" : app.error());
  return app.value_or(WebApp{});
}

// An empty result can come from the read or from the normalizer, so EXPECT_FALSE on it does not
// tell which of the two refused the record. Callers that expect success dereference it directly.
std::optional<WebApp> normalized(Json value) {
  auto app = read_web_app(value);
  if (!app) return std::nullopt;
  return normalize_web_app(std::move(*app));
}

TEST(WebAppRecords, MissingMembersTakeTheirDefaults) {
  auto app = read_ok(minimal());
  EXPECT_EQ(app.scope, "");
  EXPECT_TRUE(app.extraScopes.empty());
  EXPECT_TRUE(app.shortcuts.empty());
  EXPECT_TRUE(app.restoreLast);
  EXPECT_TRUE(app.notifications);
  EXPECT_FALSE(app.background);
  EXPECT_EQ(app.zoom, 1.0);
  EXPECT_EQ(app.installedAt, 0u);
  EXPECT_EQ(app.session, AppSession{});
  // This checks for an empty optional, not for zero: 0 is a value of its own that has to survive
  // writing and reading.
  EXPECT_FALSE(app.restartAboveMb);
  EXPECT_FALSE(app.icon);
}

TEST(WebAppRecords, WritesInDeclarationOrderAndReadsBack) {
  auto app = read_ok(minimal());
  // The scopes are deliberately out of alphabetical order; the expected text keeps b before a,
  // which shows that writing does not sort them.
  app.extraScopes = {"https://b.test/", "https://a.test/"};
  // Comparing the whole text pins the member order, the `null` written for empty optionals, and
  // the absence of `nameSource` and `restartAboveMb` when they hold their defaults. A new member
  // that is written by default has to be added here.
  EXPECT_EQ(to_compact(web_app_to_ordered(app)),
            R"({"id":"wabc","name":"Mail","startUrl":"https://mail.example.test/inbox","scope":"",)"
            R"("extraScopes":["https://b.test/","https://a.test/"],"icon":null,"themeColor":null,)"
            R"("backgroundColor":null,"manifestUrl":null,"shortcuts":[],"account":null,"catalog":null,)"
            R"("lastUrl":null,"restoreLast":true,"notifications":true,"background":false,"zoom":1.0,)"
            R"("installedAt":0,"session":{"kind":"own"}})");

  // "site" is the default and is never written; "user" and restartAboveMb 0 survive a round trip.
  auto site = minimal();
  site["nameSource"] = "site";
  EXPECT_EQ(web_app_to_ordered(read_ok(site)).count("nameSource"), 0u);
  auto user = minimal();
  user["nameSource"] = "user";
  user["restartAboveMb"] = 0;
  // `id` is given before `kind` here, while the expected text has `kind` first, so that order must
  // come from the writer and not from the input.
  user["session"] = {{"id", "p1"}, {"kind", "profile"}};
  user["zoom"] = 1.25;
  auto text = to_compact(web_app_to_ordered(read_ok(user)));
  // The searched piece ends with the record's closing brace, so it also proves that
  // `restartAboveMb` is the last member written.
  EXPECT_NE(text.find(R"("zoom":1.25,"installedAt":0,"session":{"kind":"profile","id":"p1"},)"
                      R"("nameSource":"user","restartAboveMb":0})"),
            std::string::npos)
      << text;
  auto back = read_ok(*parse_json(text));
  EXPECT_EQ(back.nameSource, NameSource::kUser);
  // Comparing with an optional that holds 0 tells a stored zero from a missing value; a plain
  // truth test would only show that something is there.
  EXPECT_EQ(back.restartAboveMb, std::optional<uint64_t>(0));
}

TEST(WebAppRecords, UnreadableEntries) {
  // Each call starts from a fresh minimal record and replaces one member, so a case fails to read
  // because of that member alone.
  auto with = [](const char* key, Json value) {
    auto j = minimal();
    j[key] = std::move(value);
    return j;
  };
  // Wrong types are refused, not converted: the text "1" is no zoom and 7 is no id. A profile
  // session needs its `id`, and a time below zero does not fit the unsigned field. The long array
  // fills the 21 member positions and adds a 22nd value; if the record gains a member, this array
  // needs one more value, or the surplus text may be read as that member.
  const std::vector<Json> cases = {
      with("session", {{"kind", "tab"}}),
      with("session", {{"kind", "profile"}}),
      with("id", 7),
      with("zoom", "1"),
      with("installedAt", -1),
      with("nameSource", "robot"),
      with("extraScopes", Json::array({1})),
      Json{{"name", "x"}, {"startUrl", "https://x.test/"}},
      Json::array({"wa", "A"}),
      Json::array({"wa",
                   "A",
                   "https://a.test/",
                   "",
                   Json::array(),
                   nullptr,
                   nullptr,
                   nullptr,
                   nullptr,
                   Json::array(),
                   nullptr,
                   nullptr,
                   nullptr,
                   true,
                   true,
                   false,
                   1.0,
                   0,
                   {{"kind", "own"}},
                   "site",
                   nullptr,
                   "one too many"}),
      Json("text"),
  };
  for (const auto& value : cases) EXPECT_FALSE(read_web_app(value)) << value.dump();

  // The array form: values in declaration order, the ones left off take their defaults.
  auto array = read_ok(Json::array({"wa", "A", "https://a.test/", "https://a.test/x/"}));
  // The four values fill id, name, startUrl and scope; `restoreLast` lies further on in the order
  // and so takes its default of true.
  EXPECT_EQ(array.scope, "https://a.test/x/");
  EXPECT_TRUE(array.restoreLast);
}

TEST(WebAppRecords, Normalization) {
  // The edit works on a fresh copy of the minimal record, so changes in one case do not leak into
  // the next.
  auto base = [](std::function<void(Json&)> edit) {
    auto j = minimal();
    edit(j);
    return j;
  };
  // Refused records.
  for (const auto& id : {std::string("w") + std::string(40, 'a'), std::string("xabc"), std::string("wa.b"),
                         std::string("wa b"), std::string("w")}) {
    // The ids fail in different ways: 41 characters is too long, "xabc" does not begin with w, a
    // dot and a space are not allowed inside, and a lone "w" has nothing after the prefix. "wz"
    // below is accepted, so one character after the w is enough.
    EXPECT_FALSE(normalized(base([&](Json& j) { j["id"] = id; }))) << id;
  }
  EXPECT_TRUE(normalized(base([](Json& j) { j["id"] = "wz"; })));
  // Blanks and control characters are removed before the name is judged, so this one ends up
  // empty, and an empty name refuses the whole record.
  EXPECT_FALSE(normalized(base([](Json& j) { j["name"] = " \t\u0001 "; })));
  EXPECT_FALSE(normalized(base([](Json& j) { j["startUrl"] = "ftp://x.test/"; })));

  // Cleaned fields.
  auto app = *normalized(base([](Json& j) {
    // The cut at 60 characters falls just after the first space, which would leave a name ending
    // in a blank. The result has 59 characters because that blank is trimmed after the cut.
    j["name"] = std::string(59, 'n') + "    tail";
    j["themeColor"] = " #ABC ";
    j["backgroundColor"] = "#abcde";
    // A zoom beyond the range goes back to 1.0 and is not clamped to the nearest limit of 5.
    j["zoom"] = 6;
    // A slash is not accepted in a profile id; the session then falls back to the default one
    // while the record itself is kept.
    j["session"] = {{"kind", "profile"}, {"id", "a/b"}};
    j["icon"] = "https://x.test/icon.png";
    j["account"] = "\u0007";
    // The start address does not lie under this scope, so the scope is replaced by the root of the
    // start address's origin.
    j["scope"] = "https://other.test/";
  }));
  EXPECT_EQ(app.name, std::string(59, 'n'));
  EXPECT_EQ(app.themeColor, "#abc");
  EXPECT_FALSE(app.backgroundColor);
  EXPECT_EQ(app.zoom, 1.0);
  EXPECT_EQ(app.session, AppSession{});
  EXPECT_FALSE(app.icon);
  EXPECT_FALSE(app.account);
  EXPECT_EQ(app.scope, "https://mail.example.test/");

  auto eighty = *normalized(base([](Json& j) { j["name"] = std::string(80, 'n'); }));
  EXPECT_EQ(eighty.name, std::string(60, 'n'));
  for (double zoom : {0.0, 6.0}) EXPECT_EQ(normalized(base([&](Json& j) { j["zoom"] = zoom; }))->zoom, 1.0);
  // Both ends of the range are included. Exact comparison works because 0.25 and 5.0 have exact
  // binary forms.
  for (double zoom : {0.25, 5.0}) EXPECT_EQ(normalized(base([&](Json& j) { j["zoom"] = zoom; }))->zoom, zoom);

  // Nine valid extra scopes keep eight; an invalid one in between does not count.
  auto scopes = *normalized(base([](Json& j) {
    Json list = Json::array();
    for (int i = 0; i < 9; ++i) {
      list.push_back("https://s" + std::to_string(i) + ".test/");
      // The wildcard entry sits at index 3 of the input. If it used up one of the eight places,
      // the list would end at s6; since it is dropped first, s7 lands at index 7 and s8 is cut.
      if (i == 2) list.push_back("https://*.test/");
    }
    j["extraScopes"] = list;
  }));
  ASSERT_EQ(scopes.extraScopes.size(), 8u);
  EXPECT_EQ(scopes.extraScopes[2], "https://s2.test/");
  EXPECT_EQ(scopes.extraScopes[7], "https://s7.test/");

  // A scope the start address lies under is kept; shortcuts and the last address must be inside the app.
  auto inside = *normalized(base([](Json& j) {
    // "/in" is a plain text prefix of "/inbox", which is enough for the scope to hold; no slash is
    // needed at the boundary. Scheme and host come back in lower case.
    j["scope"] = "HTTPS://Mail.Example.test/in";
    j["lastUrl"] = "https://elsewhere.test/";
    // The outside shortcut comes first and is dropped before the limit counts, so of the eleven
    // inside ones ten remain and S0 moves to the front.
    Json shortcuts = Json::array({{{"name", "Out"}, {"url", "https://elsewhere.test/"}}});
    for (int i = 0; i < 11; ++i)
      shortcuts.push_back(
          {{"name", fmt::format("S{}", i)}, {"url", fmt::format("https://mail.example.test/in/{}", i)}});
    j["shortcuts"] = shortcuts;
  }));
  EXPECT_EQ(inside.scope, "https://mail.example.test/in");
  EXPECT_FALSE(inside.lastUrl);
  ASSERT_EQ(inside.shortcuts.size(), 10u);
  EXPECT_EQ(inside.shortcuts[0].name, "S0");

  // The payload alone is as long as the limit, so the prefix takes the text past it.
  EXPECT_FALSE(keep_data_image_url("data:image/png;base64," + std::string(kMaxIconBytes, 'A')));
  EXPECT_TRUE(keep_data_image_url("data:image/png;base64,AAAA"));
  EXPECT_FALSE(clean_hex_color("#abg"));
}

}  // namespace
}  // namespace q7::webapps
