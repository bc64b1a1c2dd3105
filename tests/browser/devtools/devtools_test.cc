/*
 * Pins down the results and exact error texts of the devtools helpers, calling them with plain
 * values and no page open. Route rules come first, then save formats, paper and file names, then
 * the choice between a server's document and the live one, then emulation. The emulation test
 * feeds one merged state on into the description and the page arguments, so a change in merging
 * can show up in those later checks. Several messages are compared in full, so rewording one means
 * editing its expectation here too.
 */
#include <gtest/gtest.h>

#include "browser/devtools/devtools_checks.h"
#include "browser/devtools/emulation.h"

namespace q7::browser {
namespace {

TEST(Routes, RuleChecksInOrder) {
  auto rule = build_route_rule(1, "  /api/  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt);
  // ASSERT ends the test here on an error result, before the dereferences below.
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->url, "/api/");
  EXPECT_EQ(rule->action, "block");
  EXPECT_FALSE(rule->status);
  // With no action given, the other fields decide it: a status alone turns the default block into
  // fulfill.
  EXPECT_EQ(build_route_rule(1, "x", std::nullopt, std::nullopt, 204, std::nullopt, std::nullopt, std::nullopt)->action,
            "fulfill");
  // A body alone also implies fulfill, and the missing status becomes 200. The method is
  // upper-cased, so "post" is stored as "POST".
  auto body = build_route_rule(1, "x", std::nullopt, "post", std::nullopt, std::nullopt, "{}", std::nullopt);
  EXPECT_EQ(body->action, "fulfill");
  EXPECT_EQ(*body->status, 200);
  EXPECT_EQ(*body->method, "POST");
  // The JSON argument on its own does not imply fulfill, so the rule stays a block.
  EXPECT_EQ(
      build_route_rule(1, "x", std::nullopt, std::nullopt, std::nullopt, Json{{"a", "b"}}, std::nullopt, std::nullopt)
          ->action,
      "block");
  EXPECT_EQ(
      build_route_rule(1, "   ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
          .error(),
      "url: a glob (https://api.example.com/v1/*), /regex/ or text the URL contains");
  // Unlike the method, the action is matched case-sensitively, and the message quotes it as given.
  EXPECT_EQ(
      build_route_rule(1, "x", "Fulfill", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt).error(),
      "answer is fulfill or block (got “Fulfill”)");
  // The status range is checked even when the action is block; 600 is the first value above it.
  EXPECT_EQ(build_route_rule(1, "x", "block", std::nullopt, 600, std::nullopt, std::nullopt, std::nullopt).error(),
            "status is 200–599");
  // The limit is inclusive: 1024 * 1024 = 1048576 bytes pass and one more is refused.
  EXPECT_TRUE(build_route_rule(1, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::string(1048576, 'a'), std::nullopt));
  EXPECT_EQ(build_route_rule(1, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string(1048577, 'a'),
                             std::nullopt)
                .error(),
            "body is larger than 1024 kB");
  EXPECT_TRUE(require_clean_session_for_routes(SessionSpec::clean()));
  EXPECT_TRUE(require_clean_session_for_routes(SessionSpec::window("w"))
                  .error()
                  .starts_with("browser.route works in clean tabs only"));
}

TEST(Saving, FormatsPaperAndNames) {
  EXPECT_EQ(*parse_save_format("pdf"), SaveFormat::kPdf);
  // Format names must be lower case, while paper names below are trimmed and lower-cased first.
  EXPECT_EQ(parse_save_format("HTML").error(), "format is webarchive or html (got “HTML”); a PDF is browser.pdf");
  auto letter = resolve_pdf_paper(" Letter ", true, std::nullopt);
  ASSERT_TRUE(letter);
  EXPECT_EQ(letter->name, "letter");
  // The true argument swaps the sides: portrait letter is 612 by 792 points, so the width becomes
  // 792.
  EXPECT_EQ(letter->width, 792);
  EXPECT_EQ(letter->height, 612);
  // A blank paper name is an error, not a request for the default, and is quoted after trimming.
  EXPECT_EQ(resolve_pdf_paper("  ", false, std::nullopt).error(), "paper is a4, letter, legal, a3, a5 (got “”)");
  // Both the paper's upper case and a margin of exactly 144 are accepted; 144.5 below is just
  // outside.
  EXPECT_TRUE(resolve_pdf_paper("A4", false, 144));
  EXPECT_EQ(resolve_pdf_paper(std::nullopt, false, 144.5).error(), "margin is 0–144 points (got 144.5)");
  EXPECT_EQ(resolve_pdf_paper(std::nullopt, false, -1).error(), "margin is 0–144 points (got -1)");

  struct Case {
    std::string title, url, ext, want;
  };
  const Case cases[] = {
      {"  Report: Q3 / final  ", "https://h/", "html", "Report Q3 final.html"},
      {"", "https://example.org/x", "html", "example.org.html"},
      {"..notes", "", "html", "notes.html"},
      {"", "about:blank", "pdf", "page.pdf"},
      {"???", "https://h/", "html", "page.html"},
      {std::string(100, 'a'), "", "html", std::string(80, 'a') + ".html"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_file_name(c.title, c.url, c.ext), c.want) << c.title;
  EXPECT_EQ(read_cookies_refusal("about:blank"), "about:blank is not a website (cookies belong to http(s) sites)");
  // An http address passes the website check but still gets a refusal, with a different reason.
  EXPECT_TRUE(read_cookies_refusal("http://127.0.0.1:8/").starts_with("reading cookies is not available"));
}

// The server's document replaces the live one when it is UTF-8 text; the cut counts and keeps characters whole.
TEST(Saving, SourceAsTheServerSentIt) {
  const Json live = {{"url", "https://h/"}, {"contentType", "text/html"}, {"from", "dom"},
                     {"chars", 9},          {"truncated", false},         {"text", "<html>..."}};
  auto sent = network_source_record(live, "<p>caf\u00e9</p>", 1000);
  EXPECT_EQ(sent["from"], "network");
  EXPECT_EQ(sent["text"], "<p>caf\u00e9</p>");
  // Characters are counted, not bytes: 3 + 4 + 4 = 11, though the é takes two bytes in UTF-8. This
  // replaces the live record's 9, while url is carried over.
  EXPECT_EQ(sent["chars"], 11);
  EXPECT_EQ(sent["truncated"], false);
  EXPECT_EQ(sent["url"], "https://h/");
  // U+1F600 counts two, as in the page; a cut inside it leaves it out.
  auto cut = network_source_record(live, "ab\U0001F600cd", 3);
  EXPECT_EQ(cut["text"], "ab");
  // The count covers the whole document before the cut, 2 + 2 + 2 = 6, although just two
  // characters are kept.
  EXPECT_EQ(cut["chars"], 6);
  EXPECT_EQ(cut["truncated"], true);
  // A text exactly as long as the limit is not marked as truncated.
  EXPECT_EQ(network_source_record(live, "abcd", 4)["truncated"], false);
  // An empty body returns the live record unchanged, so "from" still says "dom".
  EXPECT_EQ(network_source_record(live, "", 1000), live);
  EXPECT_EQ(network_source_record(live, "caf\xE9", 1000), live);  // Latin-1 bytes: the live document
}

TEST(Emulation, MergeChecksDescriptionAndPageArgs) {
  // Merges start from an empty state unless a second argument supplies settings already kept.
  auto merge = [](EmulationChange c, Emulation from = {}) { return merge_emulation_change(from, c); };
  EXPECT_EQ(merge({.color_scheme = "Dark"}).error(), "colorScheme is light, dark or system (got “Dark”)");
  auto dark = merge({.color_scheme = "dark"});
  ASSERT_TRUE(dark);
  // "system" is stored as no value, which clears the kept "dark".
  EXPECT_FALSE(merge({.color_scheme = "system"}, *dark)->color_scheme);
  EXPECT_FALSE(merge({.media = "system"})->media);
  EXPECT_EQ(*merge({.user_agent = "  chrome "})->user_agent, "chrome");
  EXPECT_TRUE(merge({.user_agent = "Chrome"})
                  .error()
                  .starts_with("userAgent is default, chrome, firefox, edge, iphone-safari, ipad-safari, "
                               "android-chrome or a whole user agent string (got “Chrome”)"));
  // "safari" clears a kept user agent instead of being stored as a preset.
  EXPECT_FALSE(merge({.user_agent = "safari"}, Emulation{.user_agent = "chrome"})->user_agent);
  EXPECT_FALSE(merge({.user_agent = "Mozilla"}));
  // This string is 2 + 511 = 513 characters long and is refused for all its slash, while the short
  // "abcdef/1" passes.
  EXPECT_FALSE(merge({.user_agent = "a/" + std::string(511, 'b')}));
  EXPECT_TRUE(merge({.user_agent = "abcdef/1"}));
  // No scale of its own for a view: a ratio is refused, never answered as set; 0 (the screen's) clears one kept.
  EXPECT_EQ(merge({.device_scale_factor = 2}).error(), "deviceScaleFactor 2: " + std::string(kDeviceScaleRefusal));
  EXPECT_FALSE(merge({.device_scale_factor = 0}, Emulation{.device_scale_factor = 2})->device_scale_factor);
  // Even a state that already holds a ratio is described without it.
  EXPECT_FALSE(describe_emulation(Emulation{.device_scale_factor = 2}).contains("deviceScaleFactor"));
  // One error is reported at a time: media is reached here because the colour scheme is valid,
  // while below both are wrong and the colour scheme wins.
  EXPECT_EQ(merge({.color_scheme = "dark", .media = "paper"}).error(), "media is screen or print (got “paper”)");
  EXPECT_EQ(merge({.color_scheme = "x", .media = "paper"}).error(), "colorScheme is light, dark or system (got “x”)");

  auto d = describe_emulation(*dark);
  EXPECT_EQ(d["colorScheme"], "dark");
  // Unset fields are described by their effective value, here "screen" and "default", whereas the
  // page arguments below carry null for unset media.
  EXPECT_EQ(d["media"], "screen");
  EXPECT_EQ(d["userAgent"], "default");
  // The note names what was set.
  EXPECT_TRUE(d["covers"].get<std::string>().starts_with("colorScheme: matchMedia")) << d;
  EXPECT_TRUE(describe_emulation(Emulation{.reduced_motion = "reduce"})["covers"].get<std::string>().starts_with(
      "reducedMotion: matchMedia"));
  EXPECT_TRUE(describe_emulation(Emulation{.color_scheme = "dark", .reduced_motion = "reduce"})["covers"]
                  .get<std::string>()
                  .starts_with("colorScheme and reducedMotion: matchMedia"));
  // With nothing set there is no note at all, rather than an empty one.
  EXPECT_FALSE(describe_emulation({}).contains("covers"));
  auto custom = describe_emulation(Emulation{.user_agent = "abcdef/1"});
  // A string that is not a preset is reported as "custom", with the full text under its own key.
  EXPECT_EQ(custom["userAgent"], "custom");
  EXPECT_EQ(custom["userAgentString"], "abcdef/1");
  EXPECT_EQ(*effective_user_agent(Emulation{.user_agent = "firefox"}),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:145.0) Gecko/20100101 Firefox/145.0");
  // The serialized text is compared whole, so key order and the explicit nulls matter.
  EXPECT_EQ(to_compact(emulation_page_args(*dark)),
            R"j({"colorScheme":"dark","media":null,"offline":false,"reducedMotion":null})j");
  // A default emulation with no routes yields no configuration; a single route is enough to
  // produce one, even without an emulation.
  EXPECT_FALSE(page_config_value(Emulation{}, {}));
  EXPECT_TRUE(page_config_value(std::nullopt, {Json{{"id", 1}}})->contains("routes"));
}

}  // namespace
}  // namespace q7::browser
