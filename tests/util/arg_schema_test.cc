// The argument check on the schema forms the browser's table does not use (its cases run in the browser tests).
#include "util/arg_schema.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ArgSchema, TypesBoundsAndNesting) {
  Json schema = Json::parse(R"({"type":"object","required":["id"],"properties":{
    "id":{"type":"string"},
    "count":{"type":"integer","minimum":1,"maximum":500},
    "ratio":{"type":"number","minimum":0.5},
    "any":{"type":["integer","string","array"]},
    "node":{"type":"object","required":["kind"],"properties":{"kind":{"enum":["a","b"]},"n":{"type":"integer"}}},
    "free":{"description":"any JSON"}}})");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"id":"x"})", ""},
      {R"({"id":"x","count":null})", ""},  // null is absent
      {R"({"count":2})", "missing argument `id`"},
      {R"({"id":null})", "missing argument `id`"},
      {R"({"id":"x","zeta":1,"beta":2})", "unknown argument `beta` (expected: any, count, free, id, node, ratio)"},
      {R"({"id":"x","count":2.0})", ""},  // an integral number is an integer, as a JavaScript caller sends it
      {R"({"id":"x","count":2.5})", "`count` must be an integer"},
      {R"({"id":"x","count":501})", "`count` must be between 1 and 500"},
      {R"({"id":"x","ratio":0.25})", "`ratio` must be between 0.5 and ∞"},
      {R"({"id":"x","any":true})", "`any` must be an integer, a string or an array"},
      {R"({"id":"x","node":{"kind":"a","extra":1}})", ""},  // a nested object may hold more
      {R"({"id":"x","node":{"kind":"c"}})", "`node.kind` must be one of a, b"},
      {R"({"id":"x","node":{"kind":"a","n":"1"}})", "`node.n` must be an integer"},
      {R"({"id":"x","free":[1,{"a":2}]})", ""},
  };
  for (const auto& [args, problem] : cases) {
    EXPECT_EQ(argument_problem(schema, Json::parse(args)).value_or(""), problem) << args;
  }
  EXPECT_EQ(argument_problem(schema, Json::array()).value_or(""), "args must be an object");
  EXPECT_EQ(argument_problem(Json::object(), Json{{"any", 1}}), std::nullopt);  // no properties: nothing to check
}

}  // namespace
}  // namespace q7
