// The built-in catalogue and the team-address template.
#include "webapps/catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "webapps/normalize.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// Checks the built-in catalogue as data, entry by entry, and then the function that puts a team
// name into an address template. Each entry's start address and scope are filled with the sample
// site "acme" and must pass the address parser unchanged, with the start inside the scope. The
// second test drives the same filling function with accepted and refused site names, mostly
// against one template.
TEST(WebAppCatalog, EveryEntryPassesTheRecordChecks) {
  auto catalog = webapp_catalog();
  ASSERT_EQ(catalog.size(), 19u);
  std::set<std::string> ids;
  const std::set<std::string> categories{"Work", "Code", "Design", "Chat", "Mail & calendar", "AI"};
  for (const auto& e : catalog) {
    EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    EXPECT_EQ(clean_hex_color(e.color), e.color) << e.id;
    EXPECT_EQ(e.color.size(), 7u) << e.id;
    EXPECT_TRUE(categories.contains(e.category)) << e.id;
    auto start = fill_site_template(e.startUrl, "acme");
    auto scope = fill_site_template(e.scope, "acme");
    ASSERT_TRUE(start && scope) << e.id;
    EXPECT_EQ(parse_http_url(*start), *start) << e.id;
    EXPECT_EQ(parse_http_url(*scope), *scope) << e.id;
    EXPECT_TRUE(url_within_scope(*start, *scope)) << e.id;
    // Filling changes the start address only where the template holds a placeholder, and such an
    // entry must carry a siteLabel. Entries with a fixed address pass on the first half.
    EXPECT_TRUE(*start == e.startUrl || e.siteLabel) << e.id;
    for (const auto& extra : e.extraScopes) EXPECT_TRUE(is_valid_extra_scope(extra)) << e.id << " " << extra;
  }
  // Entries are addressed by position here and below, so adding or moving one earlier in the
  // catalogue shifts indices 8, 13 and 16.
  EXPECT_EQ(catalog[8].extraScopes[1], catalog[13].extraScopes[1]);
  auto value = web_app_catalog_to_value(catalog);
  EXPECT_EQ(value[0].dump(), R"({"category":"Work","color":"#5e6ad2","id":"linear","name":"Linear",)"
                             R"("scope":"https://linear.app/","startUrl":"https://linear.app/"})");
  EXPECT_EQ(value[16]["siteLabel"], "Sentry organization");
  EXPECT_EQ(value[16]["siteHint"], "your-org");
  EXPECT_EQ(find_catalog_entry("gmail")->name, "Gmail");
  EXPECT_FALSE(find_catalog_entry("Gmail"));
}

TEST(WebAppCatalog, FillSiteTemplate) {
  const std::string templ = "https://{site}.atlassian.net/jira";
  struct Case {
    std::optional<std::string> site;
    std::string filled;  // empty: refused
  };
  const Case cases[] = {
      {"  Acme-Team ", "https://acme-team.atlassian.net/jira"},
      {"HTTPS://Acme.atlassian.net/jira/x", "https://acme.atlassian.net/jira"},
      {"acme.atlassian.net", "https://acme.atlassian.net/jira"},
      {std::nullopt, ""},
      {"", ""},
      {"   ", ""},
      {"-acme", ""},
      {"acme-", ""},
      {std::string(64, 'a'), ""},
      {std::string(63, 'a'), "https://" + std::string(63, 'a') + ".atlassian.net/jira"},
      {"ac_me", ""},
      {"ac\u00e9me", ""},
      {"http://https://acme", ""},
  };
  for (const auto& c : cases) {
    auto filled = fill_site_template(templ, c.site);
    if (c.filled.empty()) {
      EXPECT_EQ(filled ? std::string("(filled)") : filled.error(), "enter the site name (letters, digits and dashes)")
          << c.site.value_or("(none)");
    } else {
      EXPECT_EQ(filled.value_or(""), c.filled) << c.site.value_or("(none)");
    }
  }
  EXPECT_EQ(fill_site_template("https://{org}.sentry.io/", "Org"), "https://org.sentry.io/");
  EXPECT_EQ(fill_site_template("https://plain.test/", std::nullopt), "https://plain.test/");
  // Without a placeholder the site name is not checked at all, so even "bad_site" gives no error.
  EXPECT_EQ(fill_site_template("https://plain.test/", "bad_site"), "https://plain.test/");
}

}  // namespace
}  // namespace q7::webapps
