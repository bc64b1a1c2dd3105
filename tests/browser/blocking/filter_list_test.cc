// Filter lists into content rules: the network-rule compiler's table, the list parser's groups, exceptions and
// limits, and the built-in list.
#include "browser/blocking/filter_list.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

// The rules one network filter gives, as compact JSON, or "refused".
std::string compile(std::string_view line) {
  RuleGroups groups;
  if (!compile_network_rule(line, groups)) return "refused";
  Json all = Json::array();
  for (auto* g : {&groups.generichide_exceptions, &groups.domain_hiding, &groups.elemhide_exceptions, &groups.blocking,
                  &groups.network_exceptions, &groups.document_exceptions}) {
    for (const auto& rule : *g) all.push_back(rule);
  }
  return all.dump();
}

TEST(NetworkRuleCompiler, Table) {
  struct Case {
    std::string line;
    std::string rules;
  };
  const std::string host = R"(^[^:]+://+([^:/]+\\.)?)";
  const Case cases[] = {
      {"||example.com^",
       R"([{"action":{"type":"block"},"trigger":{"url-filter":")" + host + R"(example\\.com[/:]"}}])"},
      {"||ads.example/tr^$third-party",
       R"([{"action":{"type":"block"},"trigger":{"load-type":["third-party"],"url-filter":")" + host +
           R"(ads\\.example/tr[/:?=&]"}},{"action":{"type":"block"},"trigger":{"load-type":["third-party"],"url-filter":")" +
           host + R"(ads\\.example/tr$"}}])"},
      {"|ads.example/|", R"([{"action":{"type":"block"},"trigger":{"url-filter":"^ads\\.example/$"}}])"},
      {"word^|",
       R"([{"action":{"type":"block"},"trigger":{"url-filter":"word[/:?=&]"}},{"action":{"type":"block"},"trigger":{"url-filter":"word$"}}])"},
      {"/ads/*.js", R"([{"action":{"type":"block"},"trigger":{"url-filter":"/ads/.*\\.js"}}])"},
      {"/ads/", "refused"},
      {"a{1}", "refused"},
      {"a\tb", "refused"},
      {"**", "refused"},
      {"*$image", R"([{"action":{"type":"block"},"trigger":{"resource-type":["image"],"url-filter":".*"}}])"},
      {"$third-party", R"([{"action":{"type":"block"},"trigger":{"load-type":["third-party"],"url-filter":".*"}}])"},
      {"x$script,image",
       R"([{"action":{"type":"block"},"trigger":{"resource-type":["image","script"],"url-filter":"x"}}])"},
      {"x$image,popup",
       R"([{"action":{"type":"block"},"trigger":{"resource-type":["image","popup"],"url-filter":"x"}}])"},
      {"x$~script",
       R"([{"action":{"type":"block"},"trigger":{"resource-type":["document","image","style-sheet","font","raw","svg-document","media"],"url-filter":"x"}}])"},
      {"x$script,~script", "refused"},
      {"x$THIRD-PARTY,MATCH-CASE",
       R"([{"action":{"type":"block"},"trigger":{"load-type":["third-party"],"url-filter":"x","url-filter-is-case-sensitive":true}}])"},
      {"x$third-party,first-party",
       R"([{"action":{"type":"block"},"trigger":{"load-type":["first-party"],"url-filter":"x"}}])"},
      {"x$match-case,~match-case", R"([{"action":{"type":"block"},"trigger":{"url-filter":"x"}}])"},
      {"x$redirect=noop", "refused"},
      {"x$~popup", "refused"},
      {"x$~document", "refused"},
      {"x$domain=~", "refused"},
      {"x$domain=a.com|~b.com", R"([{"action":{"type":"block"},"trigger":{"if-domain":["*a.com"],"url-filter":"x"}}])"},
      {"x$domain=~b.com", R"([{"action":{"type":"block"},"trigger":{"unless-domain":["*b.com"],"url-filter":"x"}}])"},
      {"a$b/c", R"([{"action":{"type":"block"},"trigger":{"url-filter":"a\\$b/c"}}])"},
      {"x$elemhide", "refused"},
      {"x$document", R"([{"action":{"type":"block"},"trigger":{"resource-type":["document"],"url-filter":"x"}}])"},
      {"@@||example.com^$document",
       R"([{"action":{"type":"ignore-previous-rules"},"trigger":{"if-domain":["*example.com"],"url-filter":".*"}}])"},
      {"@@||Example.COM/^$elemhide",
       R"([{"action":{"type":"ignore-previous-rules"},"trigger":{"if-domain":["*example.com"],"url-filter":".*"}}])"},
      {"@@||example.com/path^$generichide", "refused"},
      {"@@$generichide,domain=a.com",
       R"([{"action":{"type":"ignore-previous-rules"},"trigger":{"if-domain":["*a.com"],"url-filter":".*"}}])"},
      {"@@||example.com^$script",
       R"([{"action":{"type":"ignore-previous-rules"},"trigger":{"resource-type":["script"],"url-filter":")" + host +
           R"(example\\.com[/:]"}}])"},
      {"x\xC3\xA9", "refused"},
      {std::string(2048, 'a'),
       R"([{"action":{"type":"block"},"trigger":{"url-filter":")" + std::string(2048, 'a') + R"("}}])"},
      {std::string(2049, 'a'), "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(compile(c.line), c.rules) << c.line;
  // Page-level exceptions land in their own groups.
  RuleGroups groups;
  ASSERT_TRUE(compile_network_rule("@@||example.com^$document", groups));
  ASSERT_TRUE(compile_network_rule("@@||example.com^$elemhide", groups));
  ASSERT_TRUE(compile_network_rule("@@$ghide,domain=a.com", groups));
  EXPECT_EQ(groups.document_exceptions.size(), 1u);
  EXPECT_EQ(groups.elemhide_exceptions.size(), 1u);
  EXPECT_EQ(groups.generichide_exceptions.size(), 1u);
}

TEST(FilterListParser, DomainLists) {
  auto lists = parse_domain_list("Example.COM|~Sub.Example.com");
  EXPECT_EQ(lists.if_domains, std::vector<std::string>{"*example.com"});
  EXPECT_EQ(lists.unless_domains, std::vector<std::string>{"*sub.example.com"});
  EXPECT_EQ(parse_domain_list(" a.com , , b.com ").if_domains, (std::vector<std::string>{"*a.com", "*b.com"}));
  EXPECT_EQ(parse_domain_list("*.*.a.com,*b.com,a.*,a/b,\xC3\xA9.com,~,*.").if_domains,
            std::vector<std::string>{"*a.com"});
}

TEST(FilterListParser, HidingExceptionsAndSkips) {
  struct Case {
    std::string list;
    std::string json;
    uint64_t skipped;
  };
  const Case cases[] = {
      {"", "[]", 0},
      {"! comment\n[Adblock Plus 2.0]\n", "[]", 0},
      {"##.ad\r\n", R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"url-filter":".*"}}])", 0},
      {"example.com##.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"if-domain":["*example.com"],"url-filter":".*"}}])",
       0},
      {"~example.com##.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"unless-domain":["*example.com"],"url-filter":".*"}}])",
       0},
      {"a.com,~b.a.com##.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"if-domain":["*a.com"],"url-filter":".*"}}])",
       0},
      {"##.ad\nexample.com#@#.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"unless-domain":["*example.com"],"url-filter":".*"}}])",
       0},
      {"##.ad\n#@#.ad", "[]", 0},
      {"example.com##.ad\n#@#.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"if-domain":["*example.com"],"url-filter":".*"}}])",
       0},
      {"~c.com##.ad\nb.com#@#.ad\na.com#@#.ad\nc.com#@#.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"unless-domain":["*a.com","*b.com","*c.com"],"url-filter":".*"}}])",
       0},
      {"a.com#?#.x\na.com#$#x\na.com#%#x\na.com#@$#x\n##+js(x)\n##^x\n##a{b}\n##p:has-text(x)\n##p:-abp-x\n##  \n##" +
           std::string(1025, 'a'),
       "[]", 11},
      {"##div:has(> .ad)\n##" + std::string(1024, 'a'), "", 0},
      {"\xEF\xBB\xBF##.ad", "[]", 1},
      {"||ads.example^$third-party\n##.ad",
       R"([{"action":{"selector":".ad","type":"css-display-none"},"trigger":{"url-filter":".*"}},{"action":{"type":"block"},"trigger":{"load-type":["third-party"],"url-filter":"^[^:]+://+([^:/]+\\.)?ads\\.example[/:]"}}])",
       0},
      {"# word", R"([{"action":{"type":"block"},"trigger":{"url-filter":"# word"}}])", 0},
  };
  for (const auto& c : cases) {
    auto compiled = parse_filter_list(c.list);
    if (!c.json.empty()) {
      EXPECT_EQ(compiled.json, c.json) << c.list.substr(0, 80);
    }
    EXPECT_EQ(compiled.skipped, c.skipped) << c.list.substr(0, 80);
    EXPECT_EQ(compiled.json, parse_filter_list(c.list).json);  // byte-identical every run
  }
  EXPECT_EQ(parse_filter_list("##.ad\n##.ad").rules, 2u);
  EXPECT_EQ(parse_filter_list("##div:has(> .ad)\n##" + std::string(1024, 'a')).rules, 2u);
  EXPECT_EQ(parse_filter_list("a/b#c\nx#y").rules, 2u);
}

TEST(FilterListParser, SizeLimitShortensGenericHidingFirst) {
  std::string list;
  for (int i = 0; i < 139990; ++i) list += "||h" + std::to_string(i) + ".com^\n";
  for (int i = 0; i < 30; ++i) list += "##.g" + std::to_string(i) + "\n";
  auto compiled = parse_filter_list(list);
  EXPECT_EQ(compiled.rules, kMaxFilterRules);
  EXPECT_EQ(compiled.skipped, 20u);
  EXPECT_NE(compiled.json.find("\".g9\""), std::string::npos);
  EXPECT_EQ(compiled.json.find("\".g10\""), std::string::npos);
}

TEST(FilterListParser, BuiltinList) {
  const auto& builtin = builtin_filter_list();
  EXPECT_EQ(builtin.rules, 61u);
  EXPECT_EQ(builtin.skipped, 0u);
  auto rules = Json::parse(builtin.json);
  for (const auto& rule : rules) EXPECT_EQ(rule["trigger"]["load-type"], Json::array({"third-party"}));
  EXPECT_EQ(&builtin, &builtin_filter_list());
}

}  // namespace
}  // namespace q7::browser

#include "browser/blocking/blocking.h"

namespace q7::browser {
namespace {

TEST(BlockingSites, SiteOfUrlMatchAndReader) {
  EXPECT_EQ(site_of_url("https://WWW.Example.COM./x"), "example.com");
  EXPECT_EQ(site_of_url("https://www.www.a.com/"), "www.a.com");
  EXPECT_EQ(site_of_url("http://www./"), "www");
  EXPECT_EQ(site_of_url("http://[::1]:8080/"), "[::1]");
  for (const char* none : {"ftp://a.com/", "about:blank", "file:///x", ""})
    EXPECT_EQ(site_of_url(none), std::nullopt) << none;
  EXPECT_TRUE(host_matches_site("a.example.com", "example.com"));
  EXPECT_TRUE(host_matches_site("a.example.com", " www.www.EXAMPLE.com "));
  EXPECT_FALSE(host_matches_site("a.example.com", "WWW.example.com"));
  EXPECT_FALSE(host_matches_site("a.example.com", "ample.com"));
  EXPECT_FALSE(host_matches_site("a.example.com", "www."));
  EXPECT_FALSE(host_matches_site("a.example.com", "  "));
  EXPECT_EQ(normalize_site("  Example.com/path "), "example.com");
  EXPECT_EQ(normalize_site("http://a.com:8080/x"), "a.com");
  EXPECT_EQ(normalize_site("a.com:8080"), "a.com");
  EXPECT_EQ(normalize_site("[::1]"), "[::1]");
  for (const char* bad : {"ftp://a.com", "a_b.com", "a b.com", ""}) {
    EXPECT_EQ(normalize_site(bad).error(), std::string("not a site: ") + bad + " (a host like github.com)");
  }
  EXPECT_EQ(updated_off_sites({"example.com"}, "a.example.com", false), std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(updated_off_sites({" www.Example.COM ", "a.example.com"}, "example.com", true),
            std::vector<std::string>{"a.example.com"});
  EXPECT_EQ(updated_off_sites({"x.com", "y.com"}, "x.com", false), (std::vector<std::string>{"y.com", "x.com"}));
  auto settings = read_blocking_settings(
      Json::parse(R"({"browser":{"blockTrackers":"no","httpsUpgrade":false,"blockingOffSites":["a.com"," B.com "]}})"));
  EXPECT_TRUE(settings.block_trackers);
  EXPECT_FALSE(settings.https_upgrade);
  EXPECT_EQ(settings.off_sites, (std::vector<std::string>{"a.com", " B.com "}));
  // A list the schema refuses (items that are not sites) reads as the default: blocking stays on everywhere.
  EXPECT_TRUE(
      read_blocking_settings(Json::parse(R"({"browser":{"blockingOffSites":[1,null,"a.com"]}})")).off_sites.empty());
  EXPECT_EQ(read_blocking_settings(Json::parse(R"({"browser":5})")), BlockingSettings{});
}

}  // namespace
}  // namespace q7::browser
