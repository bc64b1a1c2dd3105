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

TEST(Redact, CredentialHeadersAndJsonWebTokens) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"X-Api-Key: abc123", "X-Api-Key: (redacted)"},
      {"curl -H 'x-api-key: abc 123' https://h", "curl -H 'x-api-key: (redacted)' https://h"},
      {"-H X-Auth-Token:abc next", "-H X-Auth-Token:(redacted) next"},
      {"Authorization: Bearer abc", "Authorization: Bearer (redacted)"},
      {"Proxy-Authorization: Basic dXNlcg==\nAccept: */*", "Proxy-Authorization: Basic (redacted)\nAccept: */*"},
      {"Authorization: abc", "Authorization: (redacted)"},
      {"Cookie: a=1; b=2", "Cookie: (redacted)"},
      {R"x({"X-Api-Key": "abc", "n": 1})x", R"x({"X-Api-Key": "(redacted)", "n": 1})x"},
      {"'Cookie':'a=1'", "'Cookie':'(redacted)'"},
      {"Private-Token: glx", "Private-Token: (redacted)"},
      // Prose and ordinary headers stay as they are.
      {"invalid token: expired", "invalid token: expired"},
      {"Content-Type: text/plain", "Content-Type: text/plain"},
      {"monkey: banana", "monkey: banana"},
      {"Authorization:", "Authorization:"},
      {"see https://h/a:b", "see https://h/a:b"},
      {"token " + jwt + " sent", "token (redacted) sent"},
      {"\"" + jwt + "\"", "\"(redacted)\""},
      {jwt + ".more", jwt + ".more"},
      {"sent " + jwt + ".", "sent (redacted)."},
      {"a." + jwt, "a." + jwt},  // part of a dotted name
      {"eyJabc.def.ghi", "eyJabc.def.ghi"},
      {"xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.", "(redacted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
  EXPECT_EQ(clean_display_text("curl -H \"X-Api-Key: k1\" -H \"Authorization: Bearer " + jwt + "\" x"),
            "curl -H \"X-Api-Key: (redacted)\" -H \"Authorization: Bearer (redacted)\" x");
}

TEST(Redact, ArgumentVectorsElementByElement) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"tool", "--password", "pw", "--verbose"}, {"tool", "--password", "(redacted)", "--verbose"}},
      {{"gh", "--token", "ghx", "api"}, {"gh", "--token", "(redacted)", "api"}},
      {{"tool", "--api-key", "k", "--token=t"}, {"tool", "--api-key", "(redacted)", "--token=(redacted)"}},
      {{"curl", "-H", "Authorization: Bearer abc", "https://u:p@h"},
       {"curl", "-H", "Authorization: Bearer (redacted)", "https://u:(redacted)@h"}},
      {{"curl", "-H", "X-Api-Key: abc"}, {"curl", "-H", "X-Api-Key: (redacted)"}},
      {{"mysql", "-u", "root", "-psecret"}, {"mysql", "-u", "root", "-p(redacted)"}},
      {{"sshpass", "-p", "pw", "ssh"}, {"sshpass", "-p", "(redacted)", "ssh"}},
      {{"env", "GH_TOKEN=abc", "gh"}, {"env", "GH_TOKEN=(redacted)", "gh"}},
      {{"--password"}, {"--password"}},
      {{"a b", "c"}, {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_argument_vector(c.in), c.out) << c.in.front();

  Json value = Json::parse(R"({"argv":["x","--token","t"],"mixed":["--token",1,"t"],"paths":["/a","/b"]})");
  redact_json_secrets(value);
  EXPECT_EQ(to_compact(value),
            R"x({"argv":["x","--token","(redacted)"],"mixed":["--token",1,"t"],"paths":["/a","/b"]})x");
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
