// Addresses and scopes of web apps: parsing, scope tests, wildcards, sign-in hosts, navigation scopes.
#include "webapps/scopes.h"

#include <gtest/gtest.h>

namespace q7::webapps {
namespace {

TEST(WebAppScopes, ParseHttpUrl) {
  // Blanks around the address are trimmed, scheme and host are lowered, and an empty path becomes
  // "/". Later comparisons of addresses as text rely on this one form.
  EXPECT_EQ(parse_http_url("  HTTPS://Example.TEST  "), "https://example.test/");
  // 443 is the default port of https and is dropped; query and fragment stay.
  EXPECT_EQ(parse_http_url("https://a.test:443/x?q#f"), "https://a.test/x?q#f");
  // A user name or a password alone is enough to refuse an address, as is a scheme other than http
  // or https, or a missing host.
  for (const char* refused : {"https://user@a.test/", "https://:pw@a.test/", "mailto:a@b.test", "ftp://a.test/",
                              "http:///", "not an address", ""}) {
    EXPECT_FALSE(parse_http_url(refused)) << refused;
  }
  EXPECT_EQ(origin_of("https://a.test:8443/x"), "https://a.test:8443");
  // An address without a host has an opaque origin, given as the text "null" and not as an empty
  // result.
  EXPECT_EQ(origin_of("data:text/plain,x"), "null");
  // With true the scope is the folder of the address: everything after the last slash of the path
  // goes, along with query and fragment. "/app" without a closing slash therefore counts as a page
  // and yields "/". With false the scope is the root of the origin.
  EXPECT_EQ(default_scope("https://a.test/app/index.html?q#f", true), "https://a.test/app/");
  EXPECT_EQ(default_scope("https://a.test/app", true), "https://a.test/");
  EXPECT_EQ(default_scope("https://a.test/app/index.html", false), "https://a.test/");
  // Text that does not parse is handed back unchanged.
  EXPECT_EQ(default_scope("no address", false), "no address");
}

TEST(WebAppScopes, WithinScope) {
  struct Case {
    const char* address;
    const char* scope;
    bool inside;
  };
  // Scheme, host and port must agree after parsing, which is why an explicit :443 and an
  // upper-case host still match. The path is then a case-sensitive text prefix: "/app" covers
  // "/application", while "/app/" does not cover "/app". A data: address is outside even a scope
  // with the same text.
  const Case cases[] = {
      {"https://a.test:443/x", "https://a.test/", true},
      {"http://a.test/x", "https://a.test/", false},
      {"https://sub.a.test/", "https://a.test/", false},
      {"https://www.a.test/", "https://a.test/", false},
      {"https://A.TEST/x", "https://a.test/", true},
      {"https://a.test:8443/", "https://a.test/", false},
      {"https://a.test/app/x", "https://a.test/app", true},
      {"https://a.test/application", "https://a.test/app", true},
      {"https://a.test/ap", "https://a.test/app", false},
      {"https://a.test/app", "https://a.test/app/", false},
      {"https://a.test/APP/x", "https://a.test/app", false},
      {"data:text/plain,x", "data:text/plain,x", false},
      {"nonsense", "https://a.test/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_within_scope(c.address, c.scope), c.inside) << c.address << " in " << c.scope;
}

TEST(WebAppScopes, ExtraScopePatterns) {
  struct Case {
    const char* address;
    const char* pattern;
    bool matches;
  };
  // The wildcard covers the named host itself and subdomains at any depth, but only at a dot, so
  // "ad.test" does not pass for "d.test". Scheme, port and path prefix still have to fit. Without
  // a wildcard a subdomain does not match.
  const Case cases[] = {
      {"https://d.test/", "https://*.d.test/", true},
      {"https://x.y.d.test/p", "https://*.d.test/", true},
      {"https://ad.test/", "https://*.d.test/", false},
      {"https://notd.test/", "https://*.d.test/", false},
      {"http://x.d.test/", "https://*.d.test/", false},
      {"https://x.d.test:8443/", "https://*.d.test/", false},
      {"https://x.d.test/app/1", "https://*.d.test/app/", true},
      {"https://x.d.test/other", "https://*.d.test/app/", false},
      {"https://e.test/a", "https://e.test/", true},
      {"https://sub.e.test/a", "https://e.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_pattern_matches(c.address, c.pattern), c.matches) << c.address << " ~ " << c.pattern;
  }
  // A wildcard needs at least two labels after it; "*.test" would take in a whole top-level
  // domain.
  EXPECT_FALSE(is_valid_extra_scope("https://*.test/"));
  EXPECT_TRUE(is_valid_extra_scope("https://*.d.test/"));
  EXPECT_FALSE(is_valid_extra_scope("https://user@d.test/"));
  // The opening bracket starts an IPv6 host that is never closed, so the address cannot be parsed.
  EXPECT_FALSE(is_valid_extra_scope("https://[zz/"));
  EXPECT_FALSE(is_valid_extra_scope("ftp://d.test/"));
}

// Fills the record directly, without the reader or the normalizer, so scopes reach the tests
// exactly as typed. `startUrl` must be copied before `scope` is moved from.
WebApp app_with(std::string scope, std::vector<std::string> extra = {}) {
  WebApp app;
  app.id = "wa";
  app.name = "App";
  app.startUrl = scope;
  app.scope = std::move(scope);
  app.extraScopes = std::move(extra);
  return app;
}

TEST(WebAppScopes, CatalogueDerivedAndContainment) {
  // An app on a catalogued origin inherits the entry's other scopes, but never its own scope text.
  auto outlook = app_with("https://outlook.office.com/");
  // The app has no extra scopes of its own, so these come from the catalogue entry in this order.
  // The scope equal to the app's own is left out.
  EXPECT_EQ(webapp_extra_scopes(outlook),
            (std::vector<std::string>{"https://outlook.cloud.microsoft/", "https://*.cloud.microsoft/",
                                      "https://outlook.office365.com/"}));
  EXPECT_TRUE(webapp_scope_contains(outlook, "https://x.cloud.microsoft/a"));
  // The parent domain of the app's host is not covered by any of the scopes.
  EXPECT_FALSE(webapp_scope_contains(outlook, "https://office.com/"));
  EXPECT_TRUE(catalog_derived_scopes("https://jira.atlassian.net/").empty());  // templates never contribute
  // The app's own scope comes first, followed by the extra ones.
  EXPECT_EQ(webapp_all_scopes(app_with("https://own.test/", {"https://b.test/"})),
            (std::vector<std::string>{"https://own.test/", "https://b.test/"}));
}

TEST(WebAppScopes, SignInAddresses) {
  struct Case {
    const char* address;
    bool sign_in;
  };
  // What decides differs by host. For accounts.google.com the host is enough, even over http and
  // in upper case. Okta needs a subdomain, since okta.com itself is refused. Slack, GitHub and
  // GitLab are recognized by the path, so ordinary pages there stay outside. The Facebook case
  // that matches has the www host and a version before the dialog path.
  const Case cases[] = {
      {"https://accounts.google.com/signin", true}, {"https://okta.com/", false},
      {"https://acme.okta.com/app", true},          {"https://acme.login.microsoftonline.com/", true},
      {"https://slack.com/oauth/v2", true},         {"https://acme.slack.com/signin", true},
      {"https://slack.com/messages", false},        {"https://www.facebook.com/v19.0/dialog/oauth?x", true},
      {"https://facebook.com/dialog/oauth", false}, {"https://github.com/login/oauth", true},
      {"https://github.com/acme", false},           {"https://gitlab.com/users/sign_in", true},
      {"http://ACCOUNTS.GOOGLE.COM/", true},        {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sign_in_address(c.address), c.sign_in) << c.address;
}

TEST(WebAppScopes, NavigationScope) {
  auto app = app_with("https://app.test/inbox/", {"https://x.test/a", "https://x.test/b", "https://*.w.test/",
                                                  "https://y.test/", "https://x.test/c"});
  // Extra scopes are reduced to their origins. The a and b entries of x.test are neighbours and
  // merge into one, the wildcard yields no entry, and c appears again because y.test stands
  // between: only adjacent repeats are merged.
  auto nav = webapp_nav_scope(app);
  EXPECT_EQ(nav.origin, "https://app.test");
  EXPECT_EQ(nav.pathPrefix, "/inbox/");
  // This has to stop the test, because the next check takes an iterator four places in.
  ASSERT_GE(nav.also.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(nav.also.begin(), nav.also.begin() + 4),
      (std::vector<std::string>{"https://x.test", "https://y.test", "https://x.test", "https://accounts.google.com"}));
  // Three origins come from the app; the other 15 are the sign-in origins, beginning with
  // accounts.google.com. A change to that list changes this sum.
  EXPECT_EQ(nav.also.size(), 3u + 15u);
  // A scope at the root restricts nothing by path, so the prefix stays empty.
  EXPECT_FALSE(webapp_nav_scope(app_with("https://app.test/")).pathPrefix);
}

TEST(WebAppScopes, TypedAddresses) {
  EXPECT_EQ(normalize_app_address("   ").error(), "enter the site's address");
  EXPECT_EQ(normalize_app_address("ftp://x.test").error(), "only http(s) sites can be installed");
  // The message quotes the trimmed text, not the blanks the user typed around it.
  EXPECT_EQ(normalize_app_address(" a b ").error(), "\u201ca b\u201d is not a web address");
  // An address without a scheme gets https, while an http scheme that was typed is kept.
  EXPECT_EQ(normalize_app_address("example.com/app"), "https://example.com/app");
  EXPECT_EQ(normalize_app_address("HTTP://Example.com"), "http://example.com/");

  auto app = app_with("https://a.test/");
  EXPECT_EQ(webapp_display_name(app), "App");
  app.account = "work";
  EXPECT_EQ(webapp_display_name(app), "App \u00b7 work");
}

}  // namespace
}  // namespace q7::webapps
