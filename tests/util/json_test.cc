#include "util/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "util/files.h"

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

  // Large objects: distinct keys pass, a key repeated after many others is still found.
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_EQ(parse_json(large + "\"end\":{\"k1\":1}}")->size(), 101u);
  auto repeated = parse_json(large + "\"k77\":0}");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "duplicate field `k77`");
}

TEST(JsonParse, ErrorsNameLineAndColumn) {
  auto bad = parse_json("{\n  \"a\": tru }");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("line 2"), std::string::npos) << bad.error().message;
  EXPECT_TRUE(parse_json(" 42 \n"));
  EXPECT_FALSE(parse_json("42 x"));
}

std::string nested(int depth, char open = '[', char close = ']', std::string_view inner = "") {
  return std::string(size_t(depth), open) + std::string(inner) + std::string(size_t(depth), close);
}

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "1" + std::string(size_t(depth), '}');
}

TEST(JsonParse, RefusesMoreThan127OpenArraysAndObjects) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parse_json(nested_objects(kMaxJsonDepth)));
  // Mixed: an array inside 126 objects is the 127th.
  std::string mixed = nested_objects(kMaxJsonDepth - 1);
  mixed.replace(mixed.find('1'), 1, "[1]");
  EXPECT_TRUE(parse_json(mixed));
  mixed.replace(mixed.find("[1]"), 3, "[[1]]");
  for (const std::string& deep : {nested(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1), mixed, nested(20000),
                                  R"({"id":)" + nested(20000) + "}", nested(100000, '[', ']')}) {
    auto refused = parse_json(deep);
    ASSERT_FALSE(refused) << deep.size();
    EXPECT_EQ(refused.error().message, "nesting too deep: more than 127 arrays and objects open at once");
    EXPECT_FALSE(parse_ordered_json(deep));
    EXPECT_FALSE(parse_json_noting_duplicate(deep));
  }
  // Width is not depth: many shallow values side by side read.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += nested(100) + ",";
  wide += "1]";
  EXPECT_TRUE(parse_json(wide));
}

TEST(JsonParse, JudgesTheWholeInput) {
  using namespace std::string_literals;
  for (const std::string& bad : {"123\0"s, "123\0 456"s, "[1]\0"s, "\"a\0b\""s, "\0"s, "{}\n\0"s, "1 2"s, "{} {}"s}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
    EXPECT_FALSE(parse_json_noting_duplicate(bad)) << bad;
  }
  auto nul = parse_json("[1,\n 2]\0"s);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "syntax error at line 2, column 4: a NUL byte is not allowed");
}

TEST(JsonParse, NotingDuplicatesKeepsTheLastValueAndTellsWhere) {
  auto top = parse_json_noting_duplicate(R"({"method":"hello","id":1,"method":"ping"})");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->duplicate, (DuplicateField{"method", 1}));
  EXPECT_EQ(top->value["method"], "ping");

  auto inner = parse_json_noting_duplicate(R"({"params":[{"t":1,"t":2}],"x":{"y":1,"y":2}})");
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->duplicate, (DuplicateField{"y", 2}));  // the shallowest, though met second

  // A repeat at the top level is reported even after a deeper one.
  auto both = parse_json_noting_duplicate(R"({"params":{"a":1,"a":2},"method":"ping","method":"hello"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->duplicate, (DuplicateField{"method", 1}));

  auto none = parse_json_noting_duplicate(R"({"a":{"a":1}})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->duplicate);
}

// JavaScript writes a string cut inside an emoji with a lone surrogate escape: each one becomes \ufffd, so that the
// strict reader reads the text (and its request's id); pairs, other escapes and an escaped backslash stay.
TEST(JsonLoneSurrogates, ReplacedByTheReplacementCharacterAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> replaced;  // none: the text holds no lone surrogate
  };
  const Case cases[] = {
      {R"({"id":7,"text":"fix the \ud83c"})", R"({"id":7,"text":"fix the \ufffd"})"},
      {R"("\udc00x")", R"("\ufffdx")"},
      {R"("\uD83C\u0041")", R"("\ufffd\u0041")"},
      {R"("\ud83c\ud83c\udf00")", R"("\ufffd\ud83c\udf00")"},  // the second high one has its low one
      {R"("\udf00\ud83c")", R"("\ufffd\ufffd")"},              // the wrong way round
      {R"(["\ud800",{"k\udbff":"\udfff"}])", R"(["\ufffd",{"k\ufffd":"\ufffd"}])"},
      {R"("\\\ud800")", R"("\\\ufffd")"},
      {R"("\ud800)", R"("\ufffd)"},  // an unterminated string still fails to parse
      {R"("\ud83d\ude00")", std::nullopt},
      {R"("\\ud800")", std::nullopt},  // a backslash, then letters
      {R"("\"\ud83c\udf00\n")", std::nullopt},
      {R"("\ud8")", std::nullopt},  // no escape: refused by the reader as ever
      {R"({"a":"plain"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto replaced = with_lone_surrogates_replaced(c.text);
    EXPECT_EQ(replaced, c.replaced) << c.text;
    if (replaced) {
      EXPECT_EQ(replaced->size(), c.text.size()) << c.text;
    }
  }
  auto read = parse_json(*with_lone_surrogates_replaced(R"({"id":7,"text":"fix the \ud83c"})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["text"], "fix the \xEF\xBF\xBD");
}

// Values come out with the library's types (integers that fit 64 bits keep a signed or unsigned type, the rest
// is a double); what no document can hold is refused with where it stands.
TEST(JsonParse, ValuesAndRefusals) {
  struct Case {
    std::string text;
    std::string read;  // compact, or the error's text
  };
  const Case cases[] = {
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"[1E2,-1.5e-3,1e-400]", "[100.0,-0.0015,0.0]"},
      {R"(["\ud83d\ude00","\u00e9\/\b\f\n\r\t\"\\","\u0000"])",
       "[\"\xF0\x9F\x98\x80\",\"\xC3\xA9/\\b\\f\\n\\r\\t\\\"\\\\\",\"\\u0000\"]"},
      {"\xEF\xBB\xBF {\"a\":[{}]}", R"({"a":[{}]})"},
      {"1e400", "syntax error at line 1, column 1: number out of range"},
      {"[\n 01]", "syntax error at line 2, column 3: expected ',' or ']' after an element"},
      {"1.", "syntax error at line 1, column 3: invalid number: expected a digit after the decimal point"},
      {R"("\ud800")",
       "syntax error at line 1, column 8: invalid \\u escape: a high surrogate must be followed by a low one"},
      {R"("\udc00")",
       "syntax error at line 1, column 8: invalid \\u escape: a low surrogate without a high one before it"},
      {R"("\u12")", "syntax error at line 1, column 2: invalid \\u escape: expected four hex digits"},
      {R"("a\x")", "syntax error at line 1, column 3: invalid escape in a string"},
      {"\"\xC0\x80\"", "syntax error at line 1, column 2: invalid UTF-8 in a string"},
      {"\"\xED\xA0\x80\"", "syntax error at line 1, column 2: invalid UTF-8 in a string"},
      {"\"a\tb\"", "syntax error at line 1, column 3: control character in a string: it must be written as an escape"},
      {"[\"a]", "syntax error at line 1, column 2: unterminated string"},
      {"[1,]", "syntax error at line 1, column 4: expected a value"},
      {R"({"a" 1})", "syntax error at line 1, column 6: expected ':' after a key"},
      {"{1:2}", "syntax error at line 1, column 2: expected a string key"},
      {"[tru]", "syntax error at line 1, column 2: invalid literal"},
      {"[", "syntax error at line 1, column 2: unexpected end of input: expected a value"},
      {"", "syntax error at line 1, column 1: unexpected end of input: expected a value"},
  };
  for (const auto& [text, read] : cases) {
    auto parsed = parse_json(text);
    EXPECT_EQ(parsed ? to_compact(*parsed) : parsed.error().message, read) << text;
    auto ordered = parse_ordered_json(text);
    EXPECT_EQ(ordered ? to_compact(*ordered) : ordered.error().message, read) << text;
  }
  auto signs = parse_json("[-1,1]");
  ASSERT_TRUE(signs);
  EXPECT_TRUE((*signs)[0].is_number_integer() && !(*signs)[0].is_number_unsigned());
  EXPECT_TRUE((*signs)[1].is_number_unsigned());
}

// JSONTestSuite's parsing cases (tests/util/data/jsontestsuite, MIT licence): y_ must be accepted, n_ refused,
// i_ is ours to choose but must not crash. Our reader refuses repeated keys by design. What it reads, it reads as
// the JSON library's own reader does, and it chooses the i_ cases as that reader does (but for nesting).
TEST(JsonParse, JsonTestSuite) {
  const std::set<std::string> duplicates = {"y_object_duplicated_key.json", "y_object_duplicated_key_and_value.json"};
  int seen = 0;
  for (const auto& file : std::filesystem::directory_iterator(Q7_JSON_SUITE_DIR)) {
    std::string name = file.path().filename().string();
    if (!name.ends_with(".json")) continue;
    auto text = read_file(file.path());
    ASSERT_TRUE(text) << name;
    auto parsed = parse_json(*text);
    ++seen;
    auto reference = Json::parse(*text, nullptr, false);
    if (parsed) {
      EXPECT_EQ(*parsed, reference) << name;
    } else if (name.starts_with("i_") && name != "i_structure_500_nested_arrays.json") {
      EXPECT_TRUE(reference.is_discarded()) << name;
    }
    if (name.starts_with("y_")) {
      EXPECT_EQ(bool(parsed), !duplicates.contains(name)) << name << ": " << (parsed ? "" : parsed.error().message);
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed) << name;
    } else if (name == "i_structure_500_nested_arrays.json") {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().message.find("nesting too deep"), std::string::npos);
    }
  }
  EXPECT_GT(seen, 300);  // the folder is there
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

TEST(JsonStringList, KeepsOnlyTheTopLevelStringsInOrder) {
  using List = std::vector<std::string>;
  struct Case {
    const char* json;
    List list;
  };
  for (const Case& c : {Case{R"(["a", 1, "b", null, "a"])", {"a", "b", "a"}}, Case{"[]", {}}, Case{"[1, true, {}]", {}},
                        Case{R"({"a": "b"})", {}}, Case{R"("a")", {}}, Case{R"([["a"], "b"])", {"b"}}}) {
    Json value = Json::parse(c.json);
    EXPECT_EQ(json_string_list(&value), c.list) << c.json;
  }
  EXPECT_EQ(json_string_list(nullptr), List{});
}

}  // namespace
}  // namespace q7
