// Site names from hosts and the judgements of page titles.
#include "webapps/site_names.h"

#include <gtest/gtest.h>

namespace q7::webapps {
namespace {

TEST(SiteNames, RegistrableDomain) {
  // Dots at either end are ignored, case is lowered, and an IP address stays whole. Normally the
  // last two labels remain, or three when the ending is a shared suffix such as co.uk or
  // github.io. Under kawasaki.jp the label before it belongs to the suffix, so "a.b.kawasaki.jp"
  // keeps four labels.
  const std::pair<const char*, const char*> cases[] = {
      {".Example.COM.", "example.com"},     {"a.co", "a.co"},
      {"192.168.10.20", "192.168.10.20"},   {"a.b.example.com", "example.com"},
      {"shop.acme.co.uk", "acme.co.uk"},    {"www.acme.com.au", "acme.com.au"},
      {"x.acme.gr.jp", "acme.gr.jp"},       {"docs.acme.github.io", "acme.github.io"},
      {"acme.github.io", "acme.github.io"}, {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
      {"b.kawasaki.jp", "kawasaki.jp"},     {"a..acme.test", "acme.test"},
  };
  for (const auto& [host, domain] : cases) EXPECT_EQ(registrable_domain(host), domain) << host;
}

TEST(SiteNames, SiteName) {
  const std::pair<const char*, const char*> cases[] = {
      {"www.www.acme.test", "Acme"}, {"intranet", "intranet"}, {"10.0.0.1", "10.0.0.1"},    {"", ""},
      {"mail.acme.co.uk", "Acme"},   {"x..test", "x..test"},   {"\u00dfeta.test", "SSeta"}, {"acme.github.io", "Acme"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(site_name(host), name) << host;
}

TEST(SiteNames, ErrorTitles) {
  // A status code counts alone, in a badge, or with a short status text. An empty or blank title
  // is treated as an error too.
  for (const char* title : {"503", "Error 404", "Inbox (502)", "HTTP Error 503", "http error 500", "Just a moment...",
                            "Just a moment\u2026", "", "   ", "(404)", "404 Not Found", "Your browser is not supported",
                            "Attention Required! | Cloudflare", "500 - Internal Server Error"}) {
    EXPECT_TRUE(is_error_title(title)) << title;
  }
  // These mark the limits: a code followed by unrelated or very long text, a number with four
  // digits, and a title made of dots and blanks are all ordinary titles.
  for (const char* title :
       {"404 Club and friends", "Inbox", "503 Service Unavailable because of a very long status phrase here", ". . .",
        "Report 2024", "4040"}) {
    EXPECT_FALSE(is_error_title(title)) << title;
  }
}

TEST(SiteNames, TitleBadges) {
  // The empty braces mean no badge, while {true, 0} means a badge without a count, as for a
  // leading bullet or star. A bullet needs a blank after it. Position matters: "(2024)" counts at
  // the start but not at the end, and a bracketed count in the middle is taken only from a short
  // title. Zero and six-digit numbers give no badge; commas and a closing plus are dropped from
  // the count.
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
  // This name is an error title as well, but it was chosen by the user, and that protects it from
  // repair.
  apps[1] = {.id = "w2", .name = "HTTP Error 503", .startUrl = "https://acme.test/", .nameSource = NameSource::kUser};
  apps[2] = {.id = "w3", .name = "Mail", .startUrl = "https://mail.test/"};
  // The records are changed in place, and the returned ids name just those whose name was
  // replaced.
  EXPECT_EQ(repair_error_names(apps), std::vector<std::string>{"w1"});
  EXPECT_EQ(apps[0].name, "Acme");
  EXPECT_EQ(apps[1].name, "HTTP Error 503");
  EXPECT_EQ(apps[2].name, "Mail");
}

TEST(SiteNames, SuggestionNames) {
  // Returns the name by value, since the suggestion it is taken from is a temporary.
  auto name_of = [](const PageHead& head, std::optional<ManifestInfo> manifest = std::nullopt) {
    return build_site_suggestion("https://www.acme.test/x?q", head, manifest, "https://acme.test/m.json").name;
  };
  ManifestInfo m{.name = "Long Manifest Name",
                 .short_name = std::string(14, 's'),
                 .start_url = "https://acme.test/",
                 .scope = "https://acme.test/"};
  EXPECT_EQ(name_of({}, m), std::string(14, 's'));
  // Fourteen characters is the longest short name taken; at fifteen the full manifest name is used
  // instead.
  m.short_name = std::string(15, 's');
  EXPECT_EQ(name_of({}, m), "Long Manifest Name");
  // With no full name left, the overlong short name is still not used and the name declared by the
  // page comes next.
  m.name.reset();
  EXPECT_EQ(name_of({.app_name = "Declared"}, m), "Declared");
  // A title is split at both kinds of separator and here yields its last part.
  EXPECT_EQ(name_of({.title = "Inbox - Mail | Acme"}), "Acme");
  EXPECT_EQ(name_of({.title = "Inbox | " + std::string(25, 'x') + " - Acme"}), "Acme");
  // A title without separators is used as a whole and cut to 40 characters.
  EXPECT_EQ(name_of({.title = std::string(50, 't')}), std::string(40, 't'));
  EXPECT_EQ(name_of({}), "Acme");
  // With no usable address there is no host to fall back on, so the name stays empty.
  EXPECT_EQ(build_site_suggestion("not an address", {}, std::nullopt, std::nullopt).name, "");
}

TEST(SiteNames, SuggestionFieldsAndRefreshFacts) {
  PageHead head{.theme_color = "#111",
                .icons = {{"https://acme.test/a.png", "icon", std::nullopt, 32},
                          {"https://acme.test/favicon.ico", "favicon", std::nullopt, 32}}};
  // A manifest address is passed without a manifest, and the suggestion must not report it. The
  // start address keeps its query and fragment, while the scope falls back to the origin root.
  auto plain = build_site_suggestion("https://acme.test/app/page?x#y", head, std::nullopt, "https://acme.test/m.json");
  EXPECT_EQ(plain.startUrl, "https://acme.test/app/page?x#y");
  EXPECT_EQ(plain.scope, "https://acme.test/");
  EXPECT_FALSE(plain.manifestUrl);
  EXPECT_FALSE(plain.hasManifest);
  EXPECT_EQ(plain.themeColor, "#111");

  ManifestInfo m{.name = "Acme App",
                 .start_url = "https://acme.test/app/",
                 .scope = "https://acme.test/app/",
                 .theme_color = "#222",
                 .background_color = "#333",
                 .icons = {{"https://acme.test/a.png", "manifest-any", std::nullopt, 192}}};
  // Scope and colours of the manifest take precedence over those of the page. Its icon has the
  // same address as one on the page, so three candidates become two and the 192 pixel entry
  // replaces the 32 pixel one.
  auto full = build_site_suggestion("https://acme.test/app/page", head, m, "https://acme.test/m.json");
  EXPECT_EQ(full.scope, "https://acme.test/app/");
  EXPECT_EQ(full.themeColor, "#222");
  EXPECT_EQ(full.backgroundColor, "#333");
  EXPECT_EQ(full.manifestUrl, "https://acme.test/m.json");
  ASSERT_EQ(full.icons.size(), 2u);  // one candidate per address, the better one first
  EXPECT_EQ(full.icons[0].kind, "manifest-any");

  // The suggestion has a name made from the host and a list of icon candidates, but neither counts
  // as an answer from the site.
  EXPECT_EQ(refresh_facts(plain, "https://www.acme.test/").error(),
            "www.acme.test gave no name or icon (is the site reachable?)");
  plain.name = "Acme Mail";
  EXPECT_EQ(refresh_facts(plain, "https://acme.test/")->name, "Acme Mail");
  // An error title is dropped from the facts, yet the icon alone is enough for the refresh to
  // succeed.
  plain.name = "Just a moment...";
  plain.icon = "data:image/png;base64,AA";
  auto facts = refresh_facts(plain, "https://acme.test/");
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->name);
  EXPECT_EQ(facts->icon, plain.icon);
}

}  // namespace
}  // namespace q7::webapps
