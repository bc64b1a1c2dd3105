#include "util/json.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(JsonParse, RefusesDuplicateKeysAtAnyDepth) {
  auto top = parse_json(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "duplicate field `a`");

  auto nested = parse_json(R"({"x":{"b":1,"c":2,"b":3}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "duplicate field `b`");

  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(parse_json(R"({"a":{"a":1}})"));
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  auto bad = parse_json("{\n  \"a\": tru }");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("line 2"), std::string::npos) << bad.error().message;
  EXPECT_TRUE(parse_json(" 42 \n"));
  EXPECT_FALSE(parse_json("42 x"));
}

struct Entry {
  std::string name;
  std::optional<uint64_t> size;
  bool flag = false;
};

Result<Entry> read_entry(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error());
  RecordReader r(*value);
  Entry e{.name = r.required<std::string>("name"),
          .size = r.optional<uint64_t>("size"),
          .flag = r.value_or<bool>("flag", false)};
  if (!r.ok()) return std::unexpected(r.error());
  return e;
}

TEST(RecordReader, ReadsMembersInAnyOrderAndSkipsUnknownKeys) {
  auto e = read_entry(R"({"extra":[1,2],"size":7,"name":"n"})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->name, "n");
  EXPECT_EQ(e->size, 7u);
  EXPECT_FALSE(e->flag);
}

TEST(RecordReader, RefusesMissingAndMistypedMembers) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"size":1})", "missing field `name`"},
      {R"({"name":3})", "invalid type for field `name`: expected a string"},
      {R"({"name":"n","size":-1})", "invalid type for field `size`: expected an unsigned integer"},
      {R"([1])", "invalid type: expected an object"},
      {R"({"name":"n","name":"m"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto e = read_entry(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().message, c.message) << c.text;
  }
}

TEST(RecordReader, NonNegativeSignedValuesReadAsUnsigned) {
  Json built{{"name", "n"}, {"size", 5000}};  // a plain int: stored signed
  RecordReader r(built);
  EXPECT_EQ(r.optional<uint64_t>("size"), 5000u);
  EXPECT_TRUE(r.ok());
}

TEST(JsonWrite, CompactPrettyAndOrder) {
  OrderedJson ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xff";  // invalid UTF-8 is written as U+FFFD, never throws
  EXPECT_EQ(to_compact(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
  Json sorted{{"z", 1}, {"a", 2}};
  EXPECT_EQ(to_compact(sorted), R"({"a":2,"z":1})");
  EXPECT_EQ(to_pretty(sorted), "{\n  \"a\": 2,\n  \"z\": 1\n}");
}

}  // namespace
}  // namespace q7
