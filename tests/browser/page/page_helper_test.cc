/*
 * Checks the text of the two scripts put into pages, one for the top frame and one for sub-frames;
 * nothing here runs them. Assembly replaces named spots in a template with the values of one page,
 * so the tests search the result for what must be there and what must not.
 */
#include "browser/page/page_helper.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q7::browser {
namespace {

TEST(PageHelper, AssemblyFillsEverySpotOnce) {
  auto plain = assemble_page_helper("0123abcd", std::nullopt, true);
  for (const char* spot :
       {"__Q7_AGENT_JS__", "__Q7_NONCE__", "__Q7_SCOPE__", "__Q7_BROWSER_TAB__", "__Q7_PASSKEYS__"}) {
    EXPECT_EQ(plain.find(spot), std::string::npos) << spot;
  }
  // The expected lines are exact text from the template, so a change of spacing or naming there
  // has to be made here too.
  EXPECT_NE(plain.find("var NONCE = '0123abcd';"), std::string::npos);
  EXPECT_NE(plain.find("var SCOPE = null;"), std::string::npos);
  // The flag is filled in as text between quotes: true gives 'true' !== 'false', which holds, and
  // false gives 'false' !== 'false', which does not.
  EXPECT_NE(plain.find("var BROWSER_TAB = 'true' !== 'false';"), std::string::npos);
  EXPECT_NE(plain.find("var PASSKEYS = 'observe';"), std::string::npos);
  // The model travels as a quoted string inside the script, so its first line break has to appear
  // as a backslash and an n; the raw literal here matches those two characters.
  EXPECT_NE(plain.find(R"(var Q7_AGENT = newFunction('hearFromStart', "var __q7host = { listen: hearFromStart };\n)"),
            std::string::npos);

  auto scoped = assemble_page_helper("n", NavScope{"https://a.com", "/app", {"https://b.com"}}, false);
  EXPECT_NE(scoped.find(R"(var SCOPE = {"origin":"https://a.com","pathPrefix":"/app","also":["https://b.com"]};)"),
            std::string::npos);
  EXPECT_NE(scoped.find("var BROWSER_TAB = 'false' !== 'false';"), std::string::npos);
}

TEST(PageHelper, TheTopFrameAndTheSubFramesGetHelpersOfTheirOwn) {
  // The top frame's helper stops in a sub-frame; the sub-frames' helper carries its secret and never the nonce.
  auto top = assemble_page_helper("0123abcd", std::nullopt, true);
  EXPECT_NE(top.find("if (window.top !== window) return;"), std::string::npos);
  EXPECT_EQ(top.find("q7frame"), std::string::npos);
  auto frames = assemble_frame_helper("5ec7e7");
  // The bare prefix catches a leftover spot of whatever name.
  EXPECT_EQ(frames.find("__Q7_"), std::string::npos);
  EXPECT_EQ(frames.find("0123abcd"), std::string::npos);
  EXPECT_NE(frames.find("if (window.top === window) return;"), std::string::npos);
  EXPECT_NE(frames.find("m.n = '5ec7e7';"), std::string::npos);
  EXPECT_NE(frames.find(R"(var Q7_AGENT = newFunction('hearFromStart', "var __q7host = { listen: hearFromStart };\n)"),
            std::string::npos);
  // __q7agent is the function that scripts such as the dictation one call with the nonce; the
  // sub-frames' helper must not even name it.
  EXPECT_EQ(frames.find("__q7agent"), std::string::npos);
}

TEST(PageHelper, HelpersAreAsciiThoughTheModelIsNot) {
  auto model = agent_model_script();
  // The cast matters where char is signed: a byte such as 0xE2 would be negative there and never
  // compare as 0x80 or more.
  ASSERT_TRUE(std::ranges::any_of(model, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      << "the model has no character past ASCII left, so this checks nothing: drop it";
  for (const auto& helper : {assemble_page_helper("0123abcd", std::nullopt, true), assemble_frame_helper("5ec7e7")}) {
    EXPECT_TRUE(std::ranges::none_of(helper, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  }
}

}  // namespace
}  // namespace q7::browser
