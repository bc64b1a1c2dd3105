// Routing of agent calls, the rules as tables: the pause gate, proto keys, the prefix filter, flag arguments,
// memory reports and activity queries; and the bookmark root.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "control/actions_internal.h"
#include "control/headless_ops_internal.h"

namespace q7::control {
namespace {

// Compared whole with the refusal further down, so a change of wording in the gate has to be made
// here as well.
const std::string kUserPausedText =
    "paused by the user: the q7 user paused all agents (q7's Activity panel). Nothing ran. Wait until they resume "
    "\u2014 every call is refused until then; do not retry in a loop, tell the user what you were about to do.";

// Tries every id against no pause, the user's pause, an agent's pause and a record that spells
// "user" with a capital. Ids match exactly: "App.info" and "app.info" with a trailing blank are
// refused although "app.info" passes. "headless.memory" is refused here too; that headless mode
// still answers it while paused is decided outside this function.
TEST(RoutingRules, PauseGateLetsOnlyLookUpsAndResumeThrough) {
  const PauseRecord user{"user", "You", 1};
  const PauseRecord agent{"agent", "worker-2 (outside q7)", 1};
  const PauseRecord user_capital{"User", "You", 1};  // not the user: the comparison is exact
  struct Case {
    std::string action;
    bool refused;
  } cases[] = {{"app.info", false},      {"app.windows", false},    {"control.audit", false},
               {"activity.list", false}, {"control.whoami", false}, {"activity.resume", false},
               {"activity.pause", true}, {"app.updates", true},     {"files.read", true},
               {"App.info", true},       {"app.info ", true},       {"headless.memory", true}};
  for (const auto& c : cases) {
    // Without a pause record nothing is refused, whatever the id.
    EXPECT_FALSE(check_agents_paused(std::nullopt, c.action)) << c.action;
    auto refusal = check_agents_paused(user, c.action);
    ASSERT_EQ(refusal.has_value(), c.refused) << c.action;
    if (!refusal) continue;
    EXPECT_EQ(*refusal, rpc_error(-32009, kUserPausedText));
    // The refusals for the other two records are dereferenced without a check, because whether an
    // action is refused depends on its id and not on who paused.
    EXPECT_EQ(check_agents_paused(agent, c.action)->message,
              "paused by an agent (worker-2 (outside q7)): all agents are paused. Nothing ran. activity.resume "
              "resumes them; the q7 user can also resume in q7's Activity panel.");
    // A first field that is not exactly "user" takes the agent wording, even when the name is
    // "You".
    EXPECT_TRUE(check_agents_paused(user_capital, c.action)->message.starts_with("paused by an agent (You)"));
  }
  // This error has its own code, -32003, apart from the gate's -32009: it answers an agent that
  // tries to lift the user's pause.
  EXPECT_EQ(agents_paused_error(),
            rpc_error(-32003,
                      "the q7 user paused agents, and only they can resume them (q7's Activity panel or View "
                      "\u203a Pause All Agents). Tell the user what you need to continue."));
  // The size counts UTF-8 bytes: the text has 147 characters, and U+203A takes three bytes, which
  // makes 149.
  EXPECT_EQ(agents_paused_error().message.size(), 149u);
}

// The search goes depth first and compares whole key names, never values. In the third case "z"
// stands first in the text and holds its key one level higher, yet the hit is under "b", because
// parsed objects keep their keys sorted.
TEST(RoutingRules, ProtoKeysAreFoundByPathOnlyAsKeys) {
  struct Case {
    const char* args;
    // The path to the first hit, with `.key` for members and `[i]` for elements after the given
    // root "args"; nullopt when there is none.
    std::optional<std::string> hit;
  } cases[] = {
      {R"({"a":[1,{"__proto__":1}]})", "args.a[1].__proto__"},
      {R"({"a":"__proto__","b":["__proto__"]})", std::nullopt},
      {R"({"z":{"__proto__":0},"b":{"c":{"__proto__":null}}})", "args.b.c.__proto__"},  // byte order of keys
      {R"({"__proto__x":1,"_proto_":2})", std::nullopt},
      {R"([[{"__proto__":1}]])", "args[0][0].__proto__"},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_proto_key(Json::parse(c.args), "args"), c.hit) << c.args;
}

TEST(RoutingRules, PrefixFilterKeepsOrderAndDropsWhatHasNoTextId) {
  Json records = Json::parse(R"([{"id":"browser.open"},{"id":"files.read"},5,{"id":7},{"title":"x"},
                                 {"id":"browser.close"}])");
  // Reduces each record to its id but leaves a record without one as it is, so a malformed record
  // that slipped through the filter would show up in the comparison.
  auto ids = [](const Json& kept) {
    std::vector<Json> out;
    for (const auto& r : kept) out.push_back(r.is_object() && r.contains("id") ? r["id"] : r);
    return Json(out);
  };
  EXPECT_EQ(filter_actions_by_prefix(records, std::nullopt), records);
  // An empty prefix means no filter at all: even the records without a text id stay, which a real
  // prefix drops.
  EXPECT_EQ(filter_actions_by_prefix(records, ""), records);
  EXPECT_EQ(ids(filter_actions_by_prefix(records, "browser.")), Json::parse(R"(["browser.open","browser.close"])"));
  // Case counts, and no match gives an empty array rather than null.
  EXPECT_EQ(filter_actions_by_prefix(records, "Browser."), Json::array());
}

TEST(RoutingRules, FlagArgumentReader) {
  struct Case {
    const char* args;
    // Holds the flag when reading succeeds, else the error message. The messages are wrapped in
    // std::string because a bare literal is a pointer, which can also convert to bool.
    std::variant<bool, std::string> outcome;
  } cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"check":null})", false},
      {R"({"check":true})", true},
      {R"({"check":"yes"})", std::string("app.updates: check must be boolean")},
      {R"({"force":true})", std::string("app.updates: unknown argument force (expected: check)")},
      {R"({"zeta":1,"check":true,"alpha":1})", std::string("app.updates: unknown argument alpha (expected: check)")},
      {"[true]", std::string("app.updates: args must be an object")},
  };
  // Missing args, an empty object and a null flag all read as false. Unknown arguments are
  // reported in key order and even beside a valid flag, so "alpha" is named although "zeta" is
  // written first.
  for (const auto& c : cases) {
    auto read = read_flag_arg("app.updates", Json::parse(c.args), "check");
    if (std::holds_alternative<bool>(c.outcome)) {
      ASSERT_TRUE(read) << c.args;
      EXPECT_EQ(*read, std::get<bool>(c.outcome)) << c.args;
    } else {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error(), rpc_error(-32602, std::get<std::string>(c.outcome))) << c.args;
    }
  }
}

TEST(RoutingRules, MemoryReportAndPressureLevels) {
  MemoryReport report;
  report.tabs.push_back(TabFootprint{"t1", "main", "mail", "active", 1000, 1.5f, true, "on screen", "hard", 7});
  // A tab with nothing measured. Its cpu is NaN, which JSON cannot express, so it is written as
  // null. The unknown footprint is null too, while the empty app, why, tier and freed and the
  // false shared flag are left out.
  report.tabs.push_back(TabFootprint{"t2", "w2", std::nullopt, "asleep", std::nullopt, std::nanf(""), false,
                                     std::nullopt, std::nullopt, std::nullopt});
  report.pressure = "warning";
  report.at = 42;
  Json json = memory_report_json(report);
  EXPECT_EQ(
      to_compact(json["tabs"][0]),
      R"({"app":"mail","cpu":1.5,"footprint":1000,"freed":7,"id":"t1","shared":true,"state":"active","tier":"hard","why":"on screen","window":"main"})");
  EXPECT_EQ(to_compact(json["tabs"][1]), R"({"cpu":null,"footprint":null,"id":"t2","state":"asleep","window":"w2"})");
  EXPECT_EQ(json["at"], 42);
  EXPECT_EQ(json["pressure"], "warning");
  // Both spellings of the middle level give 1. A text that is not recognised, such as "Warning"
  // with a capital, falls back to 0 instead of failing.
  for (auto [text, level] : {std::pair{"warn", 1}, {"warning", 1}, {"critical", 2}, {"normal", 0}, {"Warning", 0}}) {
    EXPECT_EQ(pressure_level(text), level) << text;
  }
}

// The query can come as an object or as an array in the fixed order limit, area, failed, actor,
// since, reads. Nulls and missing members take the defaults and unknown members are ignored. An
// array may be shorter than six elements but not longer.
TEST(RoutingRules, ActivityQueryReadsObjectsAndArrays) {
  struct Case {
    const char* args;
    std::string outcome;  // the query written back, or the error
  } cases[] = {
      {"{}", "-,-,0,-,-,0"},
      {"null", "-,-,0,-,-,0"},
      {R"({"limit":null,"area":null,"failed":null,"actor":null,"since":null,"reads":null,"page":3})", "-,-,0,-,-,0"},
      {R"({"limit":0,"area":"files","failed":true,"actor":"me","since":10,"reads":true})", "0,files,1,me,10,1"},
      {R"([5,"git",false,"agents",7,true])", "5,git,0,agents,7,1"},
      {"[5]", "5,-,0,-,-,0"},
      {"[1,2,3,4,5,6,7]", "invalid length 7, expected struct ActivityQuery with 6 elements"},
      {R"({"limit":-1})", "invalid type: integer `-1`, expected an unsigned integer for field `limit`"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected an unsigned integer for field `limit`"},
      {R"({"failed":"yes"})", "invalid type: string \"yes\", expected a boolean for field `failed`"},
      {R"("x")", "invalid type: string \"x\", expected struct ActivityQuery"},
  };
  for (const auto& c : cases) {
    auto read = read_activity_query(Json::parse(c.args));
    std::string got;
    if (read) {
      // Writes one field back as text. The bool branch has to come first: a false flag would
      // otherwise satisfy `!v` and be written as "-", the mark of an absent optional, instead of
      // "0".
      auto part = [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
          return std::string(v ? "1" : "0");
        else if (!v)
          return std::string("-");
        else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
          return *v;
        else
          return std::to_string(*v);
      };
      got = part(read->limit) + "," + part(read->area) + "," + part(read->failed) + "," + part(read->actor) + "," +
            part(read->since) + "," + part(read->reads);
    } else {
      got = read.error();
    }
    EXPECT_EQ(got, c.outcome) << c.args;
  }
  // The wrapper only puts the action's name before the reader's text and gives it the code for
  // invalid params.
  EXPECT_EQ(activity_list_params_error(read_activity_query(Json::parse("[1,2,3,4,5,6,7]"))).error(),
            rpc_error(-32602, "activity.list: invalid length 7, expected struct ActivityQuery with 6 elements"));
}

}  // namespace
}  // namespace q7::control
