// Secrets never reach the activity log in the clear.
#include "control/redact.h"

#include <gtest/gtest.h>

#include "control/control_state.h"

namespace q7::control {
namespace {

TEST(Redact, UrlsAndVendorTokens) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"see https://bob:hunter2@example.com/x?a=1&b&c=3#t=x now",
       "see https://bob:(redacted)@example.com/x?a=(redacted)&b&c=(redacted)#t=(redacted) now"},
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
  EXPECT_EQ(
      to_compact(value),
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

// The arguments of agent calls in the shapes agents send them, as the activity log records them: the secret
// never appears, the text around it stays.
TEST(Redact, ArgumentShapesReachTheLogWithoutTheirSecrets) {
  const std::string secret = "S3cr3tValue42";
  struct Case {
    std::string action;
    std::string args;  // JSON; "SECRET" stands for the secret
    std::string kept;  // a part that must stay readable
  } cases[] = {
      {"browser.fill", R"({"ref":"e4","value":"SECRET"})", R"("ref":"e4")"},
      {"webapps.fill", R"({"app":"Mail","ref":"e4","value":"SECRET"})", R"("app":"Mail")"},
      {"browser.fill", R"({"fields":[{"ref":"e1","value":"SECRET"}]})", R"("ref":"e1")"},
      {"browser.type", R"({"ref":"e1","value":"SECRET"})", R"("ref":"e1")"},
      {"terminal.run", R"({"command":"npm config set //registry.npmjs.org/:_authToken=SECRET"})", "_authToken="},
      {"terminal.run", R"({"command":"echo '//npm.example/:_authToken=SECRET' > .npmrc"})", "> .npmrc"},
      {"terminal.run", R"({"command":"npm config set //npm.example/:_authToken SECRET"})", "npm config set"},
      {"terminal.run", R"({"command":"aws configure set aws_secret_access_key SECRET"})", "aws_secret_access_key"},
      {"terminal.run", R"({"command":"aws configure set aws_session_token SECRET --profile p"})", "--profile p"},
      {"terminal.run", R"({"command":"tool --db-password SECRET"})", "tool --db-password"},
      {"terminal.run", R"({"command":"curl -d '{\"client_id\": \"app\", \"client_secret\": \"SECRET\"}' https://h/t"})",
       "client_id"},
      {"terminal.run", R"({"command":"curl -d \"{\\\"client_secret\\\":\\\"SECRET\\\"}\" https://h/t"})", "curl -d"},
      {"terminal.run", R"({"command":"curl -d 'grant_type=x&client_secret=SECRET&scope=a' https://h"})", "&scope=a"},
      {"terminal.run", R"({"command":"java -Dspring.datasource.password=SECRET -jar app.jar"})", "-jar app.jar"},
      {"terminal.run", R"({"command":"curl -H 'Authorization: Bearer SECRET' https://h"})", "Bearer"},
      {"terminal.run", R"({"command":"export GH_TOKEN=SECRET"})", "GH_TOKEN="},
      {"terminal.run", R"({"command":"git clone https://u:SECRET@h/r"})", "https://u:"},
      {"terminal.run", R"({"command":"mysql -u root -pSECRET db"})", " db"},
      {"terminal.create", R"({"command":"sshpass -p SECRET ssh h"})", "ssh h"},
      {"x.run", R"({"argv":["aws","configure","set","aws_secret_access_key","SECRET"]})", "aws_secret_access_key"},
      {"x.run", R"({"argv":["gh","--token","SECRET"]})", "--token"},
      {"browser.route", R"({"headers":[["Authorization","Bearer SECRET"],["Accept","text/html"]]})", "text/html"},
      {"browser.route", R"({"headers":[["X-Api-Key","SECRET"]]})", "X-Api-Key"},
      {"browser.route", R"({"headers":[{"name":"Cookie","value":"sid=SECRET"}]})", "Cookie"},
      {"browser.route", R"({"headers":{"Authorization":"Basic SECRET"}})", "headers"},
      {"browser.navigate", R"({"url":"https://h/cb?code=SECRET&state=1"})", "https://h/cb?code="},
      {"x.y", R"({"config":{"clientSecret":"SECRET","region":"eu"}})", "eu"},
      {"x.y", R"({"body":"{\"password\": \"SECRET\"}"})", "password"},
      {"x.y", R"({"data":"ghp_SECRETSECRETSECRET"})", "data"},
      // A cookie's value is a sign-in: agents see it "(hidden)", and so does the log.
      {"browser.cookies", R"({"op":"set","name":"theme","value":"SECRET","httpOnly":false})", R"("name":"theme")"},
      {"webapps.cookies", R"({"app":"Mail","op":"set","name":"sid","value":"SECRET"})", R"x("value":"(hidden)")x"},
      {"browser.storageState", R"({"op":"load","state":{"cookies":[{"name":"a","value":"SECRET"}],"origins":[]}})",
       R"("name":"a")"},
      {"browser.storageState", R"({"op":"load","state":"{\"cookies\":[{\"name\":\"b\",\"value\":\"SECRET\"}]}"})",
       R"("name":"b")"},
      {"browser.storageState", R"({"op":"load","state":"not json SECRET"})", "characters"},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    for (size_t at = args.find("SECRET"); at != std::string::npos; at = args.find("SECRET", at + secret.size())) {
      args.replace(at, 6, secret);
    }
    std::string logged = summarised_args(c.action, Json::parse(args));
    EXPECT_EQ(logged.find("S3cr3t"), std::string::npos) << c.args << "\n -> " << logged;
    EXPECT_NE(logged.find(c.kept), std::string::npos) << c.args << "\n -> " << logged;
  }

  // Ordinary words and pairs stay as they are.
  struct Plain {
    std::string in;
  } plain[] = {{"git push origin main"},
               {"echo password reset"},
               {"kubectl create secret generic x"},
               {"aws configure set region eu-west-1"},
               {"grep -r 'token' src"}};
  for (const auto& p : plain) EXPECT_EQ(clean_display_text(p.in), p.in);
}

}  // namespace
}  // namespace q7::control
