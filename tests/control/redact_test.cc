// Secrets never reach the activity log in the clear.
#include "control/redact.h"

#include <gtest/gtest.h>

namespace q7::control {
namespace {

TEST(Redact, UrlsAndVendorTokens) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"see https://bob:hunter2@example.com/x?a=1&b&c=3#t=x now", "see https://bob:(redacted)@example.com/x?a=(redacted)&b&c=(redacted)#t=(redacted) now"},
      {"https://tok@host/p", "https://(redacted)@host/p"},
      {"://user:pw@host", "://user:pw@host"},
      {"a -://x:y@z", "a -://x:y@z"},
      {"https://host/a@b", "https://host/a@b"},
      {"ghp_abcdefgh", "(redacted)"},
      {"ghp_abcdefg-", "ghp_abcdefg-"},
      {"xghp_abcdefgh", "xghp_abcdefgh"},
      {"key.ghp_abcdefgh!", "key.(redacted)!"},
      {"AKIAABCDEFGHIJKL", "(redacted)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
}

TEST(Redact, JsonMembersUnderSecretKeys) {
  Json value = Json::parse(R"({"Private-Key":5,"apiKey":"abc","monkey":true,"key":"k","keys":["a"],"pwd":null,
    "mysql_pwd":"x","nested":{"password":"p","url":"https://u:p@h"},"__proto__":{"a":1}})");
  redact_json_secrets(value);
  EXPECT_EQ(to_compact(value),
            R"x({"Private-Key":"(redacted)","__proto__":"(removed)","apiKey":"(redacted)","key":"k","keys":["a"],"monkey":"(redacted)","mysql_pwd":"x","nested":{"password":"(redacted)","url":"https://u:(redacted)@h"},"pwd":null})x");
}

}  // namespace
}  // namespace q7::control
