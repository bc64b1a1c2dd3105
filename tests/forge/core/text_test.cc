// Pure parts of the code-host area, as tables: kinds and error texts, redaction, host addresses, envelopes,
// token answers and the answer readers.
#include <gtest/gtest.h>

#include <regex>

#include "forge/core/account_ops.h"
#include "forge/core/accounts_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/signin_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"

namespace q7::forge {
namespace {

// Folds a result into one string, so that a table can hold successes and failures in the same
// column: a value stands as it is, an error as its display text, such as "bad:only https servers
// are supported".
std::string shown(const ForgeResult<std::string>& result) {
  return result ? *result : forge_error_display(result.error());
}

TEST(ForgeKinds, ParseWholeTextsAndShowErrors) {
  EXPECT_EQ(parse_forge_kind("bitbucket-dc"), ForgeKind::kBitbucketDc);
  // Only a whole, exact name parses: other letter case, a leading blank, an underscore or one
  // extra letter all fail. The message repeats the input unchanged, so for "" it ends in a blank.
  for (const char* text : {"GitHub", " github", "bitbucket_dc", "bitbucket-dcx", ""}) {
    EXPECT_EQ(parse_forge_kind(text), std::unexpected("bad:unknown code host kind " + std::string(text))) << text;
  }
  // Only the rate kind shows a number between its name and its message, and a zero is still
  // written.
  EXPECT_EQ(forge_error_display(ForgeError::rate("slow", 0)), "rate:0:slow");
  // Colons inside a message are not escaped, so whoever splits the display text again must stop at
  // the kind's own colon.
  EXPECT_EQ(forge_error_display(ForgeError::network("a:b:c")), "network:a:b:c");
  EXPECT_EQ(forge_error_display(ForgeError::auth("")), "auth:");
}

TEST(ForgeRedaction, SecretsAndTheirEchoedForms) {
  EXPECT_EQ(redact_secret("abc and abc", "abc"), "abc and abc") << "three bytes or fewer stay";
  // Four bytes is the shortest secret that gets replaced, and each occurrence goes, not just the
  // first.
  EXPECT_EQ(redact_secret("abcd abcd", "abcd"), "[redacted] [redacted]");
  // A server may echo the secret form-encoded. Here the slash comes back as %2F, the plus as %2B
  // and the blank as a plus, so searching for the raw secret alone would miss it.
  EXPECT_EQ(redact_secret("url ?t=a%2Fb%2Bc+x", "a/b+c x"), "url ?t=[redacted]");
  // The same secret can also come back JSON-escaped, with a backslash before its quote and its own
  // backslash doubled.
  EXPECT_EQ(redact_secret(R"({"t":"q\"uo\\te"})", "q\"uo\\te"), R"({"t":"[redacted]"})");
  // The cut counts bytes: 400 go in, 300 stay, and the ellipsis is added on top of the limit.
  EXPECT_EQ(cut_text(std::string(400, 'a'), kErrorTextCut), std::string(300, 'a') + "\u2026");
  // The accented letter takes two bytes in UTF-8, at positions 300 and 301. A plain cut at 300
  // would keep half of it, so the cut moves back to 299.
  EXPECT_EQ(cut_text(std::string(299, 'a') + "\u00e9", kErrorTextCut), std::string(299, 'a') + "\u2026")
      << "never inside a character";
  // Redaction rebuilds the message only; the kind and the number 42 must survive it.
  ForgeError rate = ForgeError::rate("tok_secret here", 42);
  EXPECT_EQ(redact_sign_in_error(rate, "tok_secret"), ForgeError::rate("[redacted] here", 42));
  // A message that already begins with its own kind loses that prefix, otherwise the display text
  // would read "auth:auth:x".
  EXPECT_EQ(redact_sign_in_error(ForgeError::auth("auth:x tok_secret"), "tok_secret"),
            ForgeError::auth("x [redacted]"));
  EXPECT_EQ(redact_token_error(ForgeError::scope("r_secret"), {"r_secret"}), ForgeError::scope("[redacted]"));
}

// Walks an address from user input to API base: parsing the server text, checking the path,
// choosing the scheme, then adding what each kind of host needs.
TEST(ForgeHosts, AddressesTable) {
  struct Case {
    std::string input;
    std::string expected;
  } server[] = {
      {"https://GitHub.Example.COM:443/", "github.example.com"},
      {"github.example.com:8443", "github.example.com:8443"},
      {"http://localhost:3000", "localhost:3000"},
      {"http://example.com", "bad:only https servers are supported"},
      {"ftp://example.com", "bad:not a valid server address: ftp://example.com"},
      {"https://example.com/path", "bad:not a valid server address: https://example.com/path"},
      {"example.com:0", "bad:not a valid server address: example.com:0"},
  };
  // A parsed server is a lower-case host without its scheme. Port 443 is dropped as the https
  // default while 8443 stays, and http passes for localhost but not for example.com. A path is
  // refused here, though a lone trailing slash is not.
  for (const auto& c : server) EXPECT_EQ(shown(parse_server_address(c.input)), c.expected) << c.input;
  // This variant accepts the path that the plain parser refuses, and returns it without its
  // trailing slash.
  auto with_path = parse_server_address_and_path("https://bb.example.com/bitbucket/");
  ASSERT_TRUE(with_path);
  EXPECT_EQ(with_path->path, "/bitbucket");
  EXPECT_EQ(shown(normalize_server_path("/a/b/c/d")), "bad:not a valid server path: /a/b/c/d");
  // The trailing slash goes before the check, which is why the message lacks it. An encoded tilde
  // or slash is refused, while %20 below passes and stays encoded.
  EXPECT_EQ(shown(normalize_server_path("/tfs/%7Ex/")), "bad:not a valid server path: /tfs/%7Ex");
  EXPECT_EQ(shown(normalize_server_path("/a%2f")), "bad:not a valid server path: /a%2f");
  EXPECT_EQ(shown(normalize_server_path("/a%20b")), "/a%20b");

  // A host must already be in lower case here, since nothing is normalized. Ports run from 1 to
  // 65535, so 0, 65536 and an empty port fail; a plus sign before the port is accepted.
  for (const char* host : {"A.com", "-a.com", ".a", "a:", "a:0", "a:65536"}) EXPECT_FALSE(is_valid_host(host)) << host;
  for (const char* host : {"a:65535", "a:+80", "localhost"}) EXPECT_TRUE(is_valid_host(host)) << host;
  EXPECT_EQ(host_origin("localhost:8080"), "http://localhost:8080");
  // The host has to be localhost as a whole to get http; a name that merely starts with it stays
  // on https.
  EXPECT_EQ(host_origin("localhost.example.com"), "https://localhost.example.com");

  struct Base {
    ForgeKind kind;
    std::string host;
    std::string expected;
  } bases[] = {
      {ForgeKind::kGithub, "github.com", "https://api.github.com"},
      {ForgeKind::kGithub, "acme.ghe.com", "https://api.acme.ghe.com"},
      {ForgeKind::kGithub, "127.0.0.1:9", "http://127.0.0.1:9/api/v3"},
      {ForgeKind::kGitlab, "localhost:8080", "http://localhost:8080/api/v4"},
      {ForgeKind::kGitea, "localhost:3000", "bad:only https servers are supported"},
      {ForgeKind::kAzure, "tfs.example.com", "https://tfs.example.com"},
      {ForgeKind::kAzure, "acme.visualstudio.com", "bad:use the organization name for Azure DevOps Services"},
      {ForgeKind::kBitbucketDc, "bb.example.com", "https://bb.example.com/rest/api/latest"},
      {ForgeKind::kGithub, "Bad", "bad:invalid host Bad"},
  };
  // github.com and the ghe.com host get an "api." prefix, while the other GitHub server gets the
  // /api/v3 path instead. The local address works over http for GitHub and GitLab but is refused
  // for Gitea.
  for (const auto& c : bases) EXPECT_EQ(shown(api_base_for_host(c.kind, c.host)), c.expected) << c.host;
  // The server's own path belongs between the host and the REST suffix.
  EXPECT_EQ(shown(account_ops(ForgeKind::kBitbucketDc).api_base_at_path("bb.example.com", "/bitbucket")),
            "https://bb.example.com/bitbucket/rest/api/latest");
  EXPECT_EQ(github_graphql_url("ghe.example.com"), "https://ghe.example.com/api/graphql");
  // The expected scope holds a NUL byte between two slashes. The explicit length of 3 is needed,
  // because building the string from the pointer alone would stop after the first slash.
  EXPECT_EQ(credential_scope_for_org(ForgeKind::kAzure, std::nullopt), std::string("/\0/", 3));
  EXPECT_EQ(credential_scope_for_org(ForgeKind::kGithub, "acme"), std::nullopt);
  // The check covers the shape of the id: regex_match has to cover the whole text, so a ninth hex
  // digit or a capital would fail.
  EXPECT_TRUE(std::regex_match(new_account_id(ForgeKind::kBitbucketDc), std::regex("bd-[0-9a-f]{8}")));
}

TEST(ForgeHosts, PlausibleEmails) {
  EXPECT_TRUE(is_plausible_email("me@example.com"));
  // One @ with text on both sides is needed, and a blank or a colon rules the address out.
  for (const char* text : {"@a", "a@", "a@b@c", "a b@c", "a:b@c", ""}) EXPECT_FALSE(is_plausible_email(text)) << text;
}

TEST(ForgeEnvelope, WrittenInOrderAndReadStrictly) {
  TokenEnvelope full{.access = "a", .refresh = "r", .expiresAt = 5, .clientId = "c"};
  // The comparison is on the exact text, so the order of the keys is part of the contract.
  EXPECT_EQ(*write_token_envelope(full), R"({"access":"a","refresh":"r","expiresAt":5,"clientId":"c"})");
  EXPECT_EQ(read_token_envelope(" \n\t" + *write_token_envelope(full)), full);
  // A null expiry reads the same as none, unknown keys are skipped, and whitespace after the
  // object is allowed.
  EXPECT_EQ(read_token_envelope(R"({"access":"a","expiresAt":null,"x":[1]} )"), TokenEnvelope{.access = "a"});
  for (const char* text :
       {"abc", R"({"access":""})", R"({"refresh":"r"})", R"({"access":"a","expiresAt":-1})",
        R"({"access":"a","expiresAt":1.5})", R"({"access":"a","expiresAt":"5"})", R"({"access":"a"} x)"}) {
    EXPECT_FALSE(read_token_envelope(text)) << text;
    // Text that is no valid envelope is taken to be the token itself and comes back unchanged, so
    // a credential stored as a bare token keeps working. That holds even for JSON with a bad
    // field, such as an expiry of -1.
    EXPECT_EQ(access_token_from_credential(text), text);
  }
  ForgeAccount fresh = new_forge_account("gl-1", ForgeKind::kGitlab, "h");
  EXPECT_EQ(
      account_to_json(fresh),
      R"({"id":"gl-1","kind":"gitlab","host":"h","apiBase":"","login":"","authMethod":"pat","scopes":[],"readOnly":false,"health":"unknown"})");
  fresh.org = "Acme";
  // The organization is compared with the whole first segment of the project path, ignoring case,
  // so "acmex" does not match "Acme". The host is compared exactly.
  EXPECT_TRUE(account_matches_project(fresh, "h", "acme/tools"));
  EXPECT_TRUE(account_matches_project(fresh, "h", "ACME"));
  EXPECT_FALSE(account_matches_project(fresh, "h", "acmex/tools"));
  EXPECT_FALSE(account_matches_project(fresh, "H", "acme/tools"));
}

TEST(ForgeTokenAnswers, ReadingTable) {
  const uint64_t t = 1'000'000;
  TokenEnvelope earlier{.access = "old", .refresh = "r0", .expiresAt = 1, .clientId = "cid"};
  // Reads an answer as if received at t, in milliseconds, optionally with the envelope that is
  // being refreshed.
  auto read = [&](const Json& answer, bool with_earlier = false) {
    return parse_oauth_token_response(answer, t, with_earlier ? std::optional(earlier) : std::nullopt);
  };
  EXPECT_EQ(read({{"access_token", "x"}, {"token_type", "Bearer"}}), TokenEnvelope{.access = "x"});
  // 32768 bytes is the longest token accepted; the first bad row is one byte longer.
  EXPECT_TRUE(read({{"access_token", std::string(32768, 'a')}}));
  for (const Json& bad : {Json{{"access_token", std::string(32769, 'a')}}, Json{{"access_token", ""}},
                          Json{{"access_token", "a\u00a0b"}}, Json{{"access_token", 5}}, Json::array()}) {
    EXPECT_EQ(read(bad).error(), ForgeError::auth("the code host answered without an access token")) << bad;
  }
  EXPECT_EQ(read({{"access_token", "x"}, {"token_type", "mac"}}).error(),
            ForgeError::auth("unsupported token type mac"));
  // A token type that is not a string is ignored, whereas a string naming another type is an
  // error.
  EXPECT_TRUE(read({{"access_token", "x"}, {"token_type", 5}}));
  for (const Json& expires : {Json(3600), Json("3600"), Json("+3600")}) {
    // Lifetimes come in seconds, as a number or as digits in a string: 1,000,000 + 3600 * 1000
    // gives 4,600,000.
    EXPECT_EQ(read({{"access_token", "x"}, {"expires_in", expires}})->expiresAt, t + 3'600'000) << expires;
  }
  for (const Json& expires : {Json("-5"), Json("3600.5"), Json(""), Json("+"), Json("abc"), Json(3600.5), Json(-5)}) {
    // An unusable lifetime does not spoil the answer: the token is kept and simply has no known
    // expiry.
    EXPECT_EQ(read({{"access_token", "x"}, {"expires_in", expires}})->expiresAt, std::nullopt) << expires;
  }
  // Lifetimes are capped at 315,360,000 seconds, which is 3650 days, before the conversion to
  // milliseconds.
  EXPECT_EQ(read({{"access_token", "x"}, {"expires_in", 999999999999}})->expiresAt, t + 315360000ull * 1000);
  // An empty refresh token counts as none, so the earlier one and its client id carry over. The
  // earlier expiry must not, because it belonged to the old access token.
  auto kept = read({{"access_token", "x"}, {"refresh_token", ""}}, true);
  EXPECT_EQ(kept->refresh, "r0");
  EXPECT_EQ(kept->clientId, "cid");
  EXPECT_EQ(kept->expiresAt, std::nullopt);
  EXPECT_EQ(read({{"access_token", "x"}, {"refresh_token", "r1"}}, true)->refresh, "r1");
}

TEST(ForgeReaders, IdsEncodingsTimesAndPaths) {
  Json v = {{"a", "x"}, {"n", 900}, {"neg", -5}, {"f", 900.5}, {"s", "900"}, {"e", ""}};
  // Readers do not convert between types: a number read as text gives "", and the text "900" read
  // as a number gives 0.
  EXPECT_EQ(json_str(v, "/n"), "");
  EXPECT_EQ(json_opt_str(v, "/e"), "");
  EXPECT_EQ(json_opt_str(v, "/missing"), std::nullopt);
  EXPECT_EQ(json_u64_or_zero(v, "/n"), 900u);
  for (const char* p : {"/neg", "/f", "/s", "/missing"}) EXPECT_EQ(json_u64_or_zero(v, p), 0u) << p;
  EXPECT_EQ(parse_u64_id("0000000000000000001"), 1u);
  EXPECT_EQ(parse_u64_id("+5"), 5u);
  // The limit is 19 digits, not counting a plus sign. Any such number fits into uint64_t, whose
  // maximum has 20 digits; a 20-digit id is refused below even where its value would fit.
  EXPECT_EQ(parse_u64_id("+9999999999999999999"), 9999999999999999999u);
  for (const char* id : {"", "12345678901234567890", "+12345678901234567890", "+", "++5", "+-5", "+ 5", "-5", " 5",
                         "5 ", "5/../6", "+5?x=1", "5%2F"}) {
    EXPECT_EQ(parse_u64_id(id), std::unexpected(ForgeError::bad("invalid id"))) << id;
  }
  EXPECT_EQ(parse_comment_id("draft:42"), std::pair(true, uint64_t{42}));
  EXPECT_EQ(parse_comment_id("+42"), std::pair(false, uint64_t{42}));
  // The draft prefix is case-sensitive and must be followed directly by digits. The last id is 2
  // to the power of 64, one more than uint64_t can hold.
  for (const char* id : {"draft:", "Draft:42", "draft: 42", "-1", "18446744073709551616"}) {
    EXPECT_EQ(parse_comment_id(id).error(), ForgeError::bad("invalid comment id")) << id;
  }
  EXPECT_TRUE(is_valid_opaque_id("a:b/c=d+e_f-g"));
  EXPECT_TRUE(is_valid_opaque_id(std::string(200, 'a')));
  for (const std::string& id : {std::string(), std::string(201, 'a'), std::string("a b"), std::string("a.b")}) {
    EXPECT_FALSE(is_valid_opaque_id(id)) << id;
  }
  EXPECT_EQ(encode_url_segment("feature/x y"), "feature%2Fx%20y");
  // Encoding works on UTF-8 bytes, so the accented letter becomes two escapes; the tilde is
  // escaped too.
  EXPECT_EQ(encode_url_segment("a+b~\u00e9"), "a%2Bb%7E%C3%A9");
  EXPECT_EQ(encode_path_segments("src/my file+1.txt"), "src/my%20file%2B1.txt");
  // Only the text between slashes is encoded, and empty segments are kept rather than merged.
  EXPECT_EQ(encode_path_segments("a//b/"), "a//b/");
  EXPECT_EQ(parse_timestamp_ms("2024-05-06T07:08:09Z"), 1714979289000u);
  // The offset is subtracted: 09:08:09 at +02:00 is 07:08:09 UTC, the same instant as the line
  // above.
  EXPECT_EQ(parse_timestamp_ms("2024-05-06T09:08:09.000+02:00"), 1714979289000u);
  EXPECT_EQ(parse_timestamp_ms("1970-01-01T00:00:00Z"), 0u);
  // Digits beyond the milliseconds are cut off, not rounded, or this would land in the next
  // second.
  EXPECT_EQ(parse_timestamp_ms("2024-05-06T07:08:09.9999999Z"), 1714979289999u);
  EXPECT_EQ(parse_timestamp_ms("2024-02-29T00:00:00Z"), 1709164800000u) << "a leap year's 29 February";
  EXPECT_EQ(parse_timestamp_ms("2016-12-31T23:59:60Z"), 1483228800000u) << "a leap second";
  for (const char* t : {"1969-12-31T23:59:59Z", "2024-05-06 07:08:09Z", "2024-05-06t07:08:09Z", "2024-05-06T07:08:09",
                        "2024-05-06T07:08:09-0500", "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z",
                        "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-00T00:00:00Z",
                        "2024-05-06T24:00:00Z", "2024-05-06T07:60:00Z", "2024-05-06T07:08:61Z", "2024-+5-06T07:08:09Z",
                        "2024-05-06T07:08:09+24:00", "2024-05-06T07x08:09Z"}) {
    EXPECT_EQ(parse_timestamp_ms(t), std::nullopt) << t;
  }
  for (const char* p : {"group/sub/repo", "~user/repo"}) EXPECT_TRUE(is_valid_project_path(p)) << p;
  for (const char* p : {"repo", "/a/b", "a/b/", "a//b", "a/../b", "~/repo", "a b/c", "\u00e4/b"}) {
    EXPECT_FALSE(is_valid_project_path(p)) << p;
  }
  // Blanks around a scope are trimmed and empty entries skipped, so nullopt means the end of the
  // list and not a gap. Each call moves the reader on, which makes the order of these checks
  // matter.
  ScopeReader scopes(" repo , ,read:org,");
  EXPECT_EQ(scopes.next_scope(), "repo");
  EXPECT_EQ(scopes.next_scope(), "read:org");
  EXPECT_EQ(scopes.next_scope(), std::nullopt);
  EXPECT_EQ(fmt_pr_ref({"H", "group/sub/repo", 7}), "H/group/sub/repo#7");
  EXPECT_EQ(close_query_braces(""), " } } }");
}

TEST(ForgeProgramLookup, FirstExecutableFileInPathOrder) {
  auto dir = std::filesystem::temp_directory_path() / "forge-lookup";
  std::filesystem::create_directories(dir / "a" / "gh");  // a folder named gh does not count
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  for (const char* folder : {"b", "c"}) {
    auto file = dir / folder / "gh";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    // Sets the owner's execute bit, which a file newly made by fopen does not have and the lookup
    // asks for.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  // The two leading colons make empty entries, which must be passed over. Folder a holds only a
  // directory named gh, so b is the first real match and wins over c.
  std::string path = "::" + (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  EXPECT_EQ(find_executable_on_path(path, "gh"), dir / "b" / "gh");
  // Quotes around an entry are taken as part of the folder name, so nothing is found.
  EXPECT_EQ(find_executable_on_path("\"" + (dir / "b").string() + "\"", "gh"), std::nullopt);
  EXPECT_EQ(find_executable_on_path("", "gh"), std::nullopt);
}

}  // namespace
}  // namespace q7::forge
