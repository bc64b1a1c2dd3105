/*
 * Checks read_page_message, which turns the JSON text a page sends into a typed message with
 * checked fields, or an error. The first test is about which texts are accepted and as what type,
 * the second about what happens to single fields: defaults, nulls, number types and repeats.
 */
#include <gtest/gtest.h>

#include "browser/data/records.h"

namespace q7::browser {
namespace {

using T = PageMessage::Type;

TEST(PageMessageReader, TagsAndUnitAlternatives) {
  // The tag is a name or a whole number: 3 and "focus" both give kFocus, while 19, -1, 3.0 and
  // "Focus" name nothing. A repeated tag or known field refuses the message, but a repeated
  // unknown one, like z, is skipped. Fields a type requires must be there, so frameEdits fails
  // without frame.
  struct Case {
    const char* text;
    // Empty means that the text must be refused.
    std::optional<T> type;
  } cases[] = {
      {R"({"t":"focus","x":[1,2],"k":5})", T::kFocus},
      {R"({"t":3})", T::kFocus},
      {R"({"t":19})", std::nullopt},
      {R"({"t":-1})", std::nullopt},
      {R"({"t":3.0})", std::nullopt},
      {R"({"t":"Focus"})", std::nullopt},
      {R"({"n":"x"})", std::nullopt},
      {R"({"t":"post","t":"nav"})", std::nullopt},
      {R"({"t":"key","k":"a","k":"b"})", std::nullopt},
      {R"({"t":"key","k":"a","z":1,"z":2})", T::kKey},
      {R"({"t":"edits"})", std::nullopt},
      {R"({"t":"frameEdits","on":true,"f":"k2x","frame":"http://a.test/f.html"})", T::kFrameEdits},
      {R"({"t":"frameEdits","on":true,"f":"k2x"})", std::nullopt},
      {R"({"t":"framePasskey","op":"get","err":"NotSupportedError","href":"http://b.test/f.html"})", T::kFramePasskey},
      {R"({"t":"framePasskey","op":"get","err":"NotSupportedError"})", std::nullopt},
      {R"({"t":"icon","href":""})", T::kIcon},
      {R"({"t":"dictationHello","popup":null})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_page_message(c.text);
    if (c.type) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->type, *c.type) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(PageMessageReader, FieldsDefaultsAndTypes) {
  std::string nonce;
  auto blur = read_page_message(R"({"n":"abc","t":"dictation","e":"blur"})", &nonce);
  ASSERT_TRUE(blur);
  EXPECT_EQ(nonce, "abc");
  // The nonce left through the pointer and is not among the fields; all that the page left out is
  // filled in with an empty string or false.
  EXPECT_EQ(blur->fields, Json::parse(R"({"e":"blur","code":"","key":"","letter":false,"ctrl":false,"alt":false,
                                          "shift":false,"meta":false,"repeat":false})"));

  auto res = read_page_message(R"({"t":"res","id":7,"ok":true,"value":null})");
  ASSERT_TRUE(res);
  // A null in an optional field counts as absent, so no key is left behind for it.
  EXPECT_FALSE(res->fields.contains("value"));
  // id has to be written as an integer and has no default.
  EXPECT_FALSE(read_page_message(R"({"t":"res","id":7.0,"ok":true})"));
  EXPECT_FALSE(read_page_message(R"({"t":"res","ok":true})"));

  // An unfinished object: each case below adds one more field and the closing brace.
  const char* net = R"({"t":"net","rid":"r","phase":"end",)";
  EXPECT_FALSE(read_page_message(std::string(net) + R"("status":200.0})"));
  // One past 65535, the largest value of 16 bits.
  EXPECT_FALSE(read_page_message(std::string(net) + R"("status":65536})"));
  EXPECT_FALSE(read_page_message(std::string(net) + R"("reqHeaders":[]})"));
  auto headers = read_page_message(std::string(net) + R"("reqHeaders":{"b":1,"a":2,"b":3},"started":5,"left":null})");
  ASSERT_TRUE(headers) << headers.error().message;
  // Inside the headers a repeated name is allowed and the last value wins, unlike a repeated field
  // of the message: b is 1, then 3. The names come out sorted.
  EXPECT_EQ(to_compact(headers->fields["reqHeaders"]), R"({"a":2,"b":3})");
  // started is kept as a floating-point number even when the page writes the integer 5.
  EXPECT_TRUE(headers->fields["started"].is_number_float());
  EXPECT_FALSE(headers->fields.contains("left"));
  auto no_headers = read_page_message(std::string(net) + R"("reqHeaders":null})");
  ASSERT_TRUE(no_headers);
  EXPECT_FALSE(no_headers->fields.contains("reqHeaders"));
}

}  // namespace
}  // namespace q7::browser
