#include "browser/devtools/har.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

NetEntry har_entry() { return {.id = 1, .kind = "fetch", .method = "GET", .url = "https://h/p", .state = "done"}; }

TEST(Har, EntryFieldsFromTheLog) {
  auto e = har_entry();
  auto har = net_entry_to_har(e);
  EXPECT_EQ(har["startedDateTime"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(to_compact(har["time"]), "0.0");
  EXPECT_EQ(to_compact(har["timings"]), R"j({"receive":0,"send":0,"wait":-1.0})j");
  EXPECT_EQ(har["request"]["bodySize"], -1);
  EXPECT_FALSE(har["request"].contains("postData"));
  EXPECT_EQ(har["response"]["status"], 0);
  EXPECT_EQ(har["response"]["redirectURL"], "");
  EXPECT_FALSE(har.contains("comment"));
  EXPECT_FALSE(har["response"]["content"].contains("text"));

  e.ms = 12.5;
  e.req_body = "";
  e.req_headers = Json{{"Content-Type", "a/json"}, {"content-type", "b/x"}};
  e.res_headers = Json{{"Location", "/next"}, {"Set-Token", "(redacted)"}};
  e.error = "the page navigated away before it finished";
  e.state = "canceled";
  e.kind = "script";
  e.url = "https://h/p?a=1&b=x+y&c=%C3%A9&&d";
  e.started = 1700000000123;
  har = net_entry_to_har(e);
  EXPECT_EQ(har["time"], 12.5);
  EXPECT_EQ(har["timings"]["wait"], 12.5);
  EXPECT_EQ(har["request"]["bodySize"], 0);
  EXPECT_EQ(har["request"]["postData"]["mimeType"], "a/json");
  EXPECT_EQ(har["request"]["postData"]["text"], "");
  EXPECT_EQ(har["response"]["statusText"], "the page navigated away before it finished");
  EXPECT_EQ(har["response"]["redirectURL"], "/next");
  EXPECT_EQ(har["_state"], "canceled");
  EXPECT_EQ(har["comment"], "timing only: q7 sees the bodies and headers of fetch / XHR");
  EXPECT_EQ(har["startedDateTime"], "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(
      to_compact(har["request"]["queryString"]),
      R"j([{"name":"a","value":"1"},{"name":"b","value":"x y"},{"name":"c","value":"é"},{"name":"d","value":""}])j");
  EXPECT_EQ(to_compact(har["response"]["headers"][1]), R"j({"name":"Set-Token","value":"(redacted)"})j");
  e.url = "/relative?a=1";
  EXPECT_EQ(net_entry_to_har(e)["request"]["queryString"], Json::array());
}

TEST(Har, HeaderLookupAndDocument) {
  EXPECT_EQ(find_header_ignore_case(Json{{"LOCATION", 5}, {"location", "x"}}, "Location"), std::nullopt);
  EXPECT_EQ(find_header_ignore_case(std::nullopt, "a"), std::nullopt);
  EXPECT_EQ(rfc3339_millis(253402300800000), "");

  auto empty = har_document({}, "1.2.3");
  EXPECT_EQ(empty["log"]["version"], "1.2");
  EXPECT_EQ(empty["log"]["creator"]["name"], "q7");
  EXPECT_EQ(empty["log"]["creator"]["version"], "1.2.3");
  EXPECT_EQ(empty["log"]["entries"], Json::array());
  EXPECT_EQ(empty["log"]["pages"], Json::array());
  auto comment = empty["log"]["comment"].get<std::string>();
  EXPECT_TRUE(comment.ends_with("timing only"));

  auto a = har_entry(), b = har_entry();
  a.id = 2;
  b.state = "pending";
  auto doc = har_document({&a, &b}, "v");
  ASSERT_EQ(doc["log"]["entries"].size(), 2u);
  EXPECT_EQ(doc["log"]["entries"][1]["_state"], "pending");
}

}  // namespace
}  // namespace q7::browser
