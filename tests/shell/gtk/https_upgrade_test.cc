// The HTTPS upgrade's rule, which the web-process extension applies to every request of a tab: plain HTTP on
// the default port goes to https, loopback hosts, other ports, switched-off sites (of the address or of the
// page) and hosts that failed over HTTPS stay as they are; the rules reach the web process intact.
#include <gtest/gtest.h>

#include "shell/gtk/https_upgrade_rule.h"

namespace q7 {
namespace {

TEST(HttpsUpgradeRule, WhichAddressesGoToHttps) {
  HttpsUpgradeRules rules{.on = true, .off_sites = {" www.Shop.example "}, .plain_hosts = {"old.example"}};
  struct Case {
    const char* uri;
    const char* page;
    std::optional<std::string> upgraded;
  };
  const std::vector<Case> cases = {
      {"http://news.example/a?b=1#c", nullptr, "https://news.example/a?b=1#c"},
      {"http://news.example:80/a%2Fb", "", "https://news.example/a%2Fb"},
      {"http://user@news.example/", "http://news.example/", "https://user@news.example/"},
      {"HTTP://News.Example/", nullptr, "https://News.Example/"},
      {"https://news.example/", nullptr, std::nullopt},
      {"http://news.example:8080/", nullptr, std::nullopt},
      {"http://127.0.0.1/", nullptr, std::nullopt},
      {"http://127.8.9.10/x", nullptr, std::nullopt},
      {"http://localhost/", nullptr, std::nullopt},
      {"http://app.localhost./", nullptr, std::nullopt},
      {"http://[::1]/", nullptr, std::nullopt},
      {"http://127.example/", nullptr, "https://127.example/"},
      {"http://shop.example/cart", nullptr, std::nullopt},
      {"http://eu.shop.example/cart", nullptr, std::nullopt},
      {"http://cdn.example/x.js", "http://www.shop.example/", std::nullopt},
      {"http://cdn.example/x.js", "https://news.example/", "https://cdn.example/x.js"},
      {"http://old.example/", nullptr, std::nullopt},
      {"ftp://news.example/", nullptr, std::nullopt},
      {"data:text/plain,hi", nullptr, std::nullopt},
      {"not a uri", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(https_upgrade_of(c.uri, c.page, rules), c.upgraded) << c.uri;
  rules.on = false;
  EXPECT_EQ(https_upgrade_of("http://news.example/", nullptr, rules), std::nullopt);
}

TEST(HttpsUpgradeRule, RulesCrossToTheWebProcessIntact) {
  HttpsUpgradeRules rules{.on = true, .off_sites = {"a.example", "b.example"}, .plain_hosts = {"c.example"}};
  GVariant* value = g_variant_ref_sink(https_upgrade_variant(rules));
  auto back = https_upgrade_from_variant(value);
  g_variant_unref(value);
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.off_sites, rules.off_sites);
  EXPECT_EQ(back.plain_hosts, rules.plain_hosts);
  EXPECT_FALSE(https_upgrade_from_variant(nullptr).on);
  GVariant* other = g_variant_ref_sink(g_variant_new_string("on"));
  EXPECT_FALSE(https_upgrade_from_variant(other).on);
  g_variant_unref(other);
}

}  // namespace
}  // namespace q7
