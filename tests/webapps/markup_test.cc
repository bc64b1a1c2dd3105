// The tag scanner, character references, icon sizes and the ranking of icon candidates.
#include "webapps/markup.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace q7::webapps {
namespace {

// Tests the reading of web pages and manifests from the smallest step upward: tags, character
// references, icon sizes, scores and address resolving, then the two readers that build on these.
// Both readers return icon candidates with absolute addresses, a kind, an optional type and a
// size, the same shape that the scoring and ordering take. The inputs are inline strings, so
// nothing is fetched. Several cases are malformed on purpose, because real markup often is.
TEST(WebAppMarkup, ScansTagsAndAttributes) {
  auto tags = scan_tags(
      "<LINK REL=Icon HREF=/i.png SIZES=16x16><linked rel=x><link rel = 'shortcut icon' "
      "href=\"a&amp;b>c\"/><link a b=c/d'e'>",
      "link");
  // The tag name must match as a whole, so "<linked" is skipped. Attribute names are put in lower
  // case while values keep theirs. A ">" inside quotes does not end the tag, and an unquoted value
  // keeps slashes and quotes, as in "c/d'e'".
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0], (Tag{{"rel", "Icon"}, {"href", "/i.png"}, {"sizes", "16x16"}}));
  EXPECT_EQ(tags[1], (Tag{{"rel", "shortcut icon"}, {"href", "a&b>c"}}));
  EXPECT_EQ(tags[2], (Tag{{"a", ""}, {"b", "c/d'e'"}}));
  EXPECT_EQ(tag_attribute(tags[1], "href"), "a&b>c");
  EXPECT_FALSE(tag_attribute(tags[1], "sizes"));

  // An unterminated tag ends the scan; a duplicate attribute is kept and the first one wins.
  auto cut = scan_tags("<meta name=a name=b><meta content='never closed>", "meta");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(tag_attribute(cut[0], "name"), "a");
  EXPECT_EQ(cut[0].size(), 2u);
  EXPECT_TRUE(scan_tags("<link", "link").empty());
}

TEST(WebAppMarkup, DecodesTheSixReferencesOnePassEach) {
  EXPECT_EQ(decode_entities("Fish &amp;amp; Chips"), "Fish &amp; Chips");
  // The ampersand is replaced before the less-than reference: "&amp;lt;" becomes "&lt;" and then
  // "<". In the line above, "&amp;amp;" stops at "&amp;" because the ampersand pass does not run
  // again over its own result.
  EXPECT_EQ(decode_entities("x &amp;lt; y"), "x < y");
  // Names are case-sensitive, and a reference outside the known six stays as it was written.
  EXPECT_EQ(decode_entities("&quot;&#39;&#x27;&lt;&gt;&AMP;&eacute;"), "\"''<>&AMP;&eacute;");
}

TEST(WebAppMarkup, IconSizes) {
  // The larger side counts, so "32X64" gives 64 and "+16x+8" gives 16. A missing side, a minus
  // sign or a number too large for 32 bits gives no size.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"48x48", 48},         {"32X64", 64},         {"+16x+8", 16},         {"192x", std::nullopt},
      {"x32", std::nullopt}, {"any", std::nullopt}, {"-1x2", std::nullopt}, {"99999999999x1", std::nullopt},
  };
  for (const auto& [token, size] : cases) EXPECT_EQ(parse_icon_size(token), size) << token;
  EXPECT_EQ(largest_icon_size("16x16 32x32 any"), 32u);
  // Zero stands for no known size.
  EXPECT_EQ(largest_icon_size("any"), 0u);
}

TEST(WebAppMarkup, IconScoresAndOrder) {
  // A lower score is better. The kind weighs most, then the size: a 512 pixel manifest icon scores
  // 20 worse than one of 192, yet still beats the touch icon. SVG is recognised by its type or by
  // the ending of the path, ignoring case and query, and gets the same score whether the stated
  // size is 0 or 16.
  const std::pair<IconCandidate, int64_t> cases[] = {
      {{"https://a.test/192.png", "manifest-any", std::nullopt, 192}, -1500},
      {{"https://a.test/512.png", "manifest-any", std::nullopt, 512}, -1480},
      {{"https://a.test/t.png", "apple-touch-icon", std::nullopt, 180}, -1400},
      {{"https://a.test/m.png", "manifest-maskable", std::nullopt, 192}, -1300},
      {{"https://a.test/i", "icon", "image/svg+xml", 0}, -1196},
      {{"https://a.test/logo.SVG?v=2", "icon", std::nullopt, 16}, -1196},
      {{"https://a.test/96.png", "icon", std::nullopt, 96}, -794},
      {{"https://a.test/32.png", "icon", std::nullopt, 32}, -190},
      {{"https://a.test/favicon.ico", "favicon", "image/x-icon", 32}, 10},
      {{"https://a.test/huge.png", "icon", std::nullopt, 4096}, -948},
  };
  for (const auto& [candidate, score] : cases) EXPECT_EQ(icon_score(candidate), score) << candidate.url;

  // The same address appears twice, and the better entry stays: -1500 as a manifest icon against
  // -190 as a plain one. The two manifest icons tie and keep their input order.
  auto ordered = order_icon_candidates({{"https://a.test/same.png", "icon", std::nullopt, 32},
                                        {"https://a.test/favicon.ico", "favicon", std::nullopt, 32},
                                        {"https://a.test/same.png", "manifest-any", std::nullopt, 192},
                                        {"https://a.test/other.png", "manifest-any", std::nullopt, 192}});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].kind, "manifest-any");
  EXPECT_EQ(ordered[0].url, "https://a.test/same.png");
  EXPECT_EQ(ordered[1].url, "https://a.test/other.png");
  EXPECT_EQ(ordered[2].kind, "favicon");
}

TEST(WebAppMarkup, ResolvesAddresses) {
  const std::string base = "https://a.test/dir/page.html?q#f";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/i.png", "https://a.test/i.png"},
      {"i.png", "https://a.test/dir/i.png"},
      {"../i.png", "https://a.test/i.png"},
      {"//cdn.test/x", "https://cdn.test/x"},
      {"?v=2", "https://a.test/dir/page.html?v=2"},
      {"https://B.test", "https://b.test/"},
      {"data:image/png;base64,AA", "data:image/png;base64,AA"},
      {"javascript:void(0)", std::nullopt},
      // The base's own scheme without "//" keeps the reference relative; tabs and line breaks are dropped.
      {"https:/x.png", "https://a.test/x.png"},
      {"HTTPS:x.png", "https://a.test/dir/x.png"},
      {"https:\\\\b.test/x", "https://b.test/x"},
      {"http:x.png", "http://x.png/"},
      {"i\t.png\n", "https://a.test/dir/i.png"},
  };
  for (const auto& [text, resolved] : cases) EXPECT_EQ(resolve_icon_url(text, base), resolved) << text;
  // Control characters and spaces around the reference are trimmed before it is resolved.
  EXPECT_EQ(resolve_url("\x01 a ", base), "https://a.test/dir/a");
  // Port 443 is the default for https, so both addresses have the same origin. The first is
  // returned as written, with its port.
  EXPECT_EQ(keep_same_origin_url("https://a.test:443/x", "https://a.test/"), "https://a.test:443/x");
  EXPECT_FALSE(keep_same_origin_url("http://a.test/x", "https://a.test/"));
  // A data address has no origin that could be shared, so it does not even match itself.
  EXPECT_FALSE(keep_same_origin_url("data:text/plain,x", "data:text/plain,x"));
}

TEST(WebAppMarkup, ReadsThePageHead) {
  const std::string markup =
      "<html><head><title>Fish &amp;amp; Chips</title>"
      "<base href='https://cdn.test/assets/'>"
      "<meta name='theme-color' media='(prefers-color-scheme: dark)' content='#000'>"
      "<meta name=theme-color media='(prefers-color-scheme: light)' content='#FFF'>"
      "<meta property='OG:SITE_NAME' content='Fish Site'><meta name=application-name content='Later'>"
      "<LINK REL=Icon HREF=i.png SIZES=16x16><link rel='apple-touch-icon-precomposed' href='/t.png'>"
      "<link rel='manifest icon' href='/app.webmanifest'><link rel=icon href='javascript:void(0)'>"
      "</head><body><link rel=icon href=/body.png></body>";
  auto head = read_page_head(markup, "https://a.test/page");
  EXPECT_EQ(head.title, "Fish &amp; Chips");
  // The light colour wins although the dark one comes first, and it is put in lower case.
  EXPECT_EQ(head.theme_color, "#fff");
  EXPECT_EQ(head.app_name, "Fish Site");
  // A link that is both manifest and icon counts as the manifest only. Its address follows the
  // page's <base>, so it lies on cdn.test.
  EXPECT_EQ(head.manifest_url, "https://cdn.test/app.webmanifest");
  // Two icons come from the head and one is the guessed favicon at the root of the base address.
  // The javascript link does not resolve, and the body's link is ignored because the head already
  // has icons.
  ASSERT_EQ(head.icons.size(), 3u);
  EXPECT_EQ(head.icons[0], (IconCandidate{"https://cdn.test/assets/i.png", "icon", std::nullopt, 16}));
  // A touch icon without a stated size is taken as 180 pixels, and the "precomposed" form becomes
  // the same kind.
  EXPECT_EQ(head.icons[1], (IconCandidate{"https://cdn.test/t.png", "apple-touch-icon", std::nullopt, 180}));
  EXPECT_EQ(head.icons[2], (IconCandidate{"https://cdn.test/favicon.ico", "favicon", "image/x-icon", 32}));

  // No icons in the head: the body's links count within the first 2 MiB only.
  auto body = read_page_head("<head><title> </title></head><body><link rel=icon href=/b.png>", "https://a.test/");
  // A title of blanks counts as no title.
  EXPECT_FALSE(body.title);
  ASSERT_EQ(body.icons.size(), 2u);
  EXPECT_EQ(body.icons[0].url, "https://a.test/b.png");
  // The spaces alone fill the 2 MiB, which puts the link just beyond the part that is searched.
  // Only the guessed favicon is left.
  auto far =
      read_page_head("<head></head>" + std::string(0x200000, ' ') + "<link rel=icon href=/b.png>", "https://a.test/");
  ASSERT_EQ(far.icons.size(), 1u);
  EXPECT_EQ(far.icons[0].kind, "favicon");
  EXPECT_TRUE(read_page_head("<title>x", "not an address").icons.empty());
  // A <base> of another scheme leaves no guessed favicon there.
  for (const char* base : {"<base href=file://host/x>", "<base href=tp://x/y.ico>"}) {
    EXPECT_TRUE(read_page_head(std::string("<head>") + base + "</head>", "https://a.test/").icons.empty()) << base;
  }

  // With no markup to read, the two usual icon addresses are guessed at the root of the site, not
  // below /deep/.
  auto guess = guess_page_head("https://a.test/deep/page");
  ASSERT_EQ(guess.icons.size(), 2u);
  EXPECT_EQ(guess.icons[0],
            (IconCandidate{"https://a.test/apple-touch-icon.png", "apple-touch-icon", "image/png", 180}));
  EXPECT_EQ(guess.icons[1].url, "https://a.test/favicon.ico");
}

TEST(WebAppMarkup, ReadsTheManifest) {
  Json shortcuts = Json::array();
  shortcuts.push_back("not an object");
  for (int i = 1; i <= 11; ++i)
    shortcuts.push_back({{"name", "S" + std::to_string(i)}, {"url", "/app/s" + std::to_string(i)}});
  Json manifest{{"name", "  Fish  "},
                {"short_name", 7},
                {"theme_color", "#ABCDEF"},
                {"background_color", "red"},
                {"start_url", "/app/start?x=1"},
                {"scope", "/other/"},
                {"shortcuts", shortcuts},
                {"icons", Json::array({{{"src", "i192.png"}, {"sizes", "192x192"}, {"type", "image/png"}},
                                       {{"src", "m.png"}, {"purpose", "MASKABLE"}},
                                       {{"src", "mono.png"}, {"purpose", "monochrome"}},
                                       {{"src", "both.png"}, {"purpose", "maskable any"}},
                                       {{"src", 5}}})}};
  // The byte order mark in front must be skipped before the JSON is parsed. Relative icon
  // addresses are resolved against the manifest, so "i192.png" lands under /m/.
  auto info = read_manifest("\xef\xbb\xbf" + manifest.dump(), "https://a.test/m/manifest.json", "https://a.test/page");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Fish");
  // A value of the wrong type, or a colour that is not in hex form, leaves its field empty without
  // spoiling the rest of the manifest.
  EXPECT_FALSE(info->short_name);
  EXPECT_EQ(info->theme_color, "#abcdef");
  EXPECT_FALSE(info->background_color);
  EXPECT_EQ(info->start_url, "https://a.test/app/start?x=1");
  EXPECT_EQ(info->scope, "https://a.test/app/");  // the given scope does not hold the start address
  // Of the five icons, the monochrome one and the one whose address is a number are dropped.
  ASSERT_EQ(info->icons.size(), 3u);
  EXPECT_EQ(info->icons[0], (IconCandidate{"https://a.test/m/i192.png", "manifest-any", "image/png", 192}));
  EXPECT_EQ(info->icons[1].kind, "manifest-maskable");
  // An icon marked "maskable any" counts as the plain kind, which ranks higher than maskable.
  EXPECT_EQ(info->icons[2].kind, "manifest-any");
  ASSERT_EQ(info->shortcuts.size(), 9u);  // the first ten entries, one of them not an object
  EXPECT_EQ(info->shortcuts[8], (Shortcut{"S9", "https://a.test/app/s9"}));

  auto other =
      read_manifest(R"({"start_url":"https://elsewhere.test/"})", "https://a.test/m.json", "https://a.test/p/q");
  ASSERT_TRUE(other);
  // A start address on another origin is replaced by the page's own address, and the scope then
  // becomes that page's folder.
  EXPECT_EQ(other->start_url, "https://a.test/p/q");
  EXPECT_EQ(other->scope, "https://a.test/p/");
  // The top level must be an object, and the manifest's own address must be absolute, since other
  // addresses are resolved against it.
  EXPECT_FALSE(read_manifest("[]", "https://a.test/m.json", "https://a.test/"));
  EXPECT_FALSE(read_manifest("{}", "relative", "https://a.test/"));
}

}  // namespace
}  // namespace q7::webapps
