// Site names from hosts and the judgements of page titles.
#include <gtest/gtest.h>

#include "webapps/site_names.h"

namespace q7::webapps {
namespace {

TEST(SiteNames, RegistrableDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {".Example.COM.", "example.com"},
      {"a.co", "a.co"},
      {"192.168.10.20", "192.168.10.20"},
      {"a.b.example.com", "example.com"},
      {"shop.acme.co.uk", "acme.co.uk"},
      {"www.acme.com.au", "acme.com.au"},
      {"x.acme.gr.jp", "acme.gr.jp"},
      {"docs.acme.github.io", "acme.github.io"},
      {"acme.github.io", "acme.github.io"},
      {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
      {"b.kawasaki.jp", "kawasaki.jp"},
      {"a..acme.test", "acme.test"},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(registrable_domain(host), domain) << host;
}

TEST(SiteNames, SiteName) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.www.acme.test", "Acme"},  {"intranet", "intranet"},   {"10.0.0.1", "10.0.0.1"},
      {"", ""},                       {"mail.acme.co.uk", "Acme"}, {"x..test", "x..test"},
      {"\u00dfeta.test", "SSeta"},    {"acme.github.io", "Acme"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(site_name(host), name) << host;
}

TEST(SiteNames, ErrorTitles) {
  for (const char* title : {"503", "Error 404", "Inbox (502)", "HTTP Error 503", "http error 500", "Just a moment...",
                            "Just a moment\u2026", "", "   ", "(404)", "404 Not Found", "Your browser is not supported",
                            "Attention Required! | Cloudflare", "500 - Internal Server Error"}) {
    EXPECT_TRUE(is_error_title(title)) << title;
  }
  for (const char* title : {"404 Club and friends", "Inbox", "503 Service Unavailable because of a very long status phrase here",
                            ". . .", "Report 2024", "4040"}) {
    EXPECT_FALSE(is_error_title(title)) << title;
  }
}

TEST(SiteNames, TitleBadges) {
  const std::pair<const char*, TitleBadge> cases[] = {
      {"(3) Inbox", {true, 3}},
      {"Inbox (1,234)", {true, 1234}},
      {"Chat (99+)", {true, 99}},
      {"Report (2024)", {}},
      {"(2024) Report", {true, 2024}},
      {"[0] Zero", {}},
      {"[123456] Big", {}},
      {"\u2022 Chat", {true, 0}},
      {"\u2022Chat", {}},
      {"* Starred", {true, 0}},
      {"A long title [5]", {true, 5}},
      {"A long title [5] more", {}},
      {"Short [5] more", {true, 5}},
      {"Plain", {}},
  };
  for (const auto& [title, badge] : cases) EXPECT_EQ(title_badge(title), badge) << title;
}

TEST(SiteNames, RepairErrorNames) {
  std::vector<WebApp> apps(3);
  apps[0] = {.id = "w1", .name = "Just a moment...", .startUrl = "https://www.acme.test/app"};
  apps[1] = {.id = "w2", .name = "HTTP Error 503", .startUrl = "https://acme.test/", .nameSource = NameSource::kUser};
  apps[2] = {.id = "w3", .name = "Mail", .startUrl = "https://mail.test/"};
  EXPECT_EQ(repair_error_names(apps), std::vector<std::string>{"w1"});
  EXPECT_EQ(apps[0].name, "Acme");
  EXPECT_EQ(apps[1].name, "HTTP Error 503");
  EXPECT_EQ(apps[2].name, "Mail");
}

}  // namespace
}  // namespace q7::webapps
