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

TEST(Redact, CommandLinesWordByWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"curl -u bob:pw https://h", "curl -u bob:(redacted) https://h"},
      {"curl --user=bob:pw x", "curl --user=bob:(redacted) x"},
      {"curl -ubob:pw x", "curl -ubob:(redacted) x"},
      {"export GH_TOKEN=abc; ls", "export GH_TOKEN=(redacted); ls"},
      {"\"API_KEY=abc\" run", "\"API_KEY=(redacted)\" run"},
      {"tool --password=hunter2&& next", "tool --password=(redacted)&& next"},
      {"MYSQL_PWD=x mysql", "MYSQL_PWD=x mysql"},
      {"mysql -u root -psecret db", "mysql -u root -p(redacted) db"},
      {"mysql -p mydb", "mysql -p mydb"},
      {"mysql -psecret; ls -pfoo", "mysql -p(redacted); ls -pfoo"},
      {"/usr/bin/mysqldump -pab", "/usr/bin/mysqldump -p(redacted)"},
      {"sshpass -p hunter2 ssh h", "sshpass -p (redacted) ssh h"},
      {"ls -p word", "ls -p word"},
      {"gh --token abc", "gh --token (redacted)"},
      {"curl -H \"Authorization: Bearer abc\" x", "curl -H \"Authorization: Bearer (redacted)\" x"},
      {"Authorization: Bearer abc", "Authorization: Bearer (redacted)"},
      {"Basic dXNlcg==", "Basic (redacted)"},
      {"git clone https://u:p@h/r?x=1", "git clone https://u:(redacted)@h/r?x=(redacted)"},
      {"echo a\u00a0--password\u3000pw", "echo a\u00a0--password\u3000(redacted)"},
      {"run a\\; b", "run a\\; b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_command_line(c.in), c.out) << c.in;
  EXPECT_EQ(trailing_separators("a&&"), "&&");
  EXPECT_EQ(trailing_separators("a\\;"), "");
  EXPECT_EQ(trailing_separators(";|"), ";|");
  EXPECT_EQ(redact_user_password("bob:pw;"), "bob:(redacted);");
  EXPECT_EQ(redact_user_password("bob"), "bob");
}

TEST(Redact, DisplayTextIsRedactedThenCutAt240Characters) {
  std::string exact(239, 'x');
  exact += "\u00e9";  // 240 characters, one of them two bytes
  EXPECT_EQ(clean_display_text(exact), exact);
  EXPECT_EQ(clean_display_text(exact + "y"), exact + "\u2026");
  EXPECT_EQ(clean_display_text("push with ghp_abcdefgh1234 --token t"), "push with (redacted) --token (redacted)");
  EXPECT_EQ(clean_display_text(""), "");
}

}  // namespace
}  // namespace q7::control
