// Azure DevOps addresses, answer checks, the request frame with its api-version recovery, the signed-in user,
// the token sign-in of Services organizations and Server collections, against the fake host over TLS.
#include <gtest/gtest.h>

#include "forge/azure_fixture.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/device_signin_internal.h"
#include "forge/core/text_internal.h"
#include "util/base64.h"

namespace q7::forge {
namespace {

// Returns the text after the first "api-version=" up to the next '&'; 12 is the length of that
// marker. For "?$top=1&api-version=7.1" no '&' follows, so find gives npos and substr takes the
// rest, "7.1". A request without the parameter gives "", which matches no version in the handlers
// below, so they answer with the out-of-range error.
std::string query_version(const FakeRequest& request) {
  size_t at = request.target.find("api-version=");
  if (at == std::string::npos) return "";
  std::string rest = request.target.substr(at + 12);
  return rest.substr(0, rest.find('&'));
}

// Builds a view with no credential: auth is left at its default, so a test that needs one must set
// the pointer itself and keep the ForgeAuth alive for as long as the view is used.
AccountApiRef view_of(std::optional<std::string> org, std::string base_path = "", std::string host = "dev.azure.com") {
  return AccountApiRef{.kind = ForgeKind::kAzure,
                       .host = std::move(host),
                       .account_id = "az-0000view",
                       .api_version = "7.1",
                       .base_path = std::move(base_path),
                       .org = std::move(org)};
}

// Folds a result into one string so that a table column can hold either a value or an error.
// Displayed errors start with their class, as in "bad:" or "auth:", which keeps them apart from
// the organizations and URLs expected here.
std::string outcome(const ForgeResult<std::string>& result) {
  return result ? *result : forge_error_display(result.error());
}

TEST(AzureAddresses, OrganizationsProjectsAndVersions) {
  // org_text is expected from azure_account_org and repo_url from azure_repo_api_url, so a row can
  // pass the first and fail the second, as "myorg" does with "other/p/r". The project's first
  // segment is compared without regard to case and the account's spelling goes into the URL:
  // "COLL/p/r" on tfs/coll yields "/tfs/coll/p/". Upper case in the account's own organization is
  // refused instead. "coll" with base path "/tfs/coll" and "/tfs/coll/" with none both come out as
  // "tfs/coll", while three segments such as "a/b/c" are refused.
  struct Case {
    AccountApiRef view;
    std::string project;
    std::string org_text;
    std::string repo_url;
  } cases[] = {
      {view_of("myorg", "/myorg"), "myorg/proj/repo", "myorg",
       "https://dev.azure.com/myorg/proj/_apis/git/repositories/repo"},
      {view_of("myorg", "/myorg"), "MyOrg/proj/repo", "myorg",
       "https://dev.azure.com/myorg/proj/_apis/git/repositories/repo"},
      {view_of("/tfs/coll/", "", "ado.test"), "COLL/p/r", "tfs/coll",
       "https://ado.test/tfs/coll/p/_apis/git/repositories/r"},
      {view_of("coll", "/tfs/coll", "ado.test"), "coll/p/r", "tfs/coll",
       "https://ado.test/tfs/coll/p/_apis/git/repositories/r"},
      {view_of("my.org"), "my.org/p/r", "my.org", "https://dev.azure.com/my.org/p/_apis/git/repositories/r"},
      {view_of("TFS/coll"), "coll/p/r", "bad:this account has no Azure DevOps organization",
       "bad:this account has no Azure DevOps organization"},
      {view_of("a/b/c"), "c/p/r", "bad:this account has no Azure DevOps organization",
       "bad:this account has no Azure DevOps organization"},
      {view_of("My.Org"), "my.org/p/r", "bad:this account has no Azure DevOps organization",
       "bad:this account has no Azure DevOps organization"},
      {view_of(std::nullopt), "myorg/proj", "bad:this account has no Azure DevOps organization",
       "bad:Azure DevOps projects are organization/project/repository"},
      {view_of("myorg"), "myorg/a/b/c", "myorg", "bad:this pull request belongs to another organization"},
      {view_of("myorg"), "other/p/r", "myorg", "bad:this pull request belongs to another organization"},
  };
  for (const auto& c : cases) {
    ForgeAuth auth;
    AccountApiRef view = c.view;
    // The view keeps only a pointer, so auth is declared in the loop body, where it outlives both
    // calls.
    view.auth = &auth;
    PrKey key{view.host, c.project, 7};
    EXPECT_EQ(outcome(azure_account_org(view)), c.org_text) << c.project;
    EXPECT_EQ(outcome(azure_repo_api_url(view, key)), c.repo_url) << c.project;
  }
  AccountApiRef view = view_of("myorg");
  PrKey key{"dev.azure.com", "myorg/proj/repo", 7};
  // The pull request itself is addressed as "pullrequests" and what lies beneath it as
  // "pullRequests". The routes of the review tests repeat both spellings, so a change in either
  // builder has to be carried over there.
  EXPECT_EQ(*azure_pull_request_url(view, key),
            "https://dev.azure.com/myorg/proj/_apis/git/repositories/repo/pullrequests/7");
  EXPECT_EQ(*azure_pr_resource_url(view, key, "threads", ""),
            "https://dev.azure.com/myorg/proj/_apis/git/repositories/repo/pullRequests/7/threads?api-version=7.1");
  // The caller's query goes first and the version is joined with '&'. With an empty query, as in
  // the check above, no stray '&' may remain after the '?'.
  EXPECT_EQ(*azure_pr_resource_url(view, key, "iterations/2/changes", "$top=2000"),
            "https://dev.azure.com/myorg/proj/_apis/git/repositories/repo/pullRequests/7/iterations/2/"
            "changes?$top=2000&api-version=7.1");
  EXPECT_EQ(azure_add_api_version(view, "https://h/x"), "https://h/x?api-version=7.1");
  EXPECT_EQ(azure_add_api_version(view, "https://h/x?a=1"), "https://h/x?a=1&api-version=7.1");
  // The byte \x01 marks the place of the version, so "\x01-preview.1" becomes "7.1-preview.1". In
  // a C++ literal a hex escape swallows every hex digit that follows it, so the next character
  // must not be one; here it is '-' or the end of the string.
  EXPECT_EQ(azure_fill_api_version(view, "v=\x01-preview.1&w=\x01"), "v=7.1-preview.1&w=7.1");
  // Both occurrences change, not just the first. The resend after a learnt version relies on this
  // when the version stands in a URL twice.
  EXPECT_EQ(azure_replace_api_version("a?api-version=7.1&b&api-version=7.1", "7.1", "7.0"),
            "a?api-version=7.0&b&api-version=7.0");
  // Nothing has been learnt for this id, and the lookup says so with an empty result rather than a
  // default version.
  EXPECT_FALSE(cached_azure_api_version("az-neverref"));
}

TEST(AzureAddresses, OrganizationsAndServerCollectionsAsTyped) {
  // Organization names are folded to lower case, and a full address is cut down to its
  // organization: the host label for visualstudio.com, the first path segment for dev.azure.com,
  // with "/project" dropped.
  EXPECT_EQ(outcome(normalize_azure_org("MyOrg")), "myorg");
  EXPECT_EQ(outcome(normalize_azure_org("https://myorg.visualstudio.com/")), "myorg");
  EXPECT_EQ(outcome(normalize_azure_org("https://dev.azure.com/acme/project")), "acme");
  // Fifty characters is the longest name accepted; the next check shows 51 failing.
  EXPECT_EQ(outcome(normalize_azure_org(std::string(50, 'a'))), std::string(50, 'a'));
  EXPECT_FALSE(normalize_azure_org(std::string(51, 'a')));
  EXPECT_FALSE(normalize_azure_org("-acme"));
  EXPECT_FALSE(normalize_azure_org("https://dev.azure.com/"));
  // The collection is lower-cased and its space becomes %20, and the encoded form is used in both
  // collection and basePath. Two spellings of one collection therefore end up as the same account
  // path.
  auto server = parse_azure_address("https://tfs.example.com/tfs/Default Collection");
  ASSERT_TRUE(server);
  // This is a reference into the variant held by server, so server has to stay alive and keep its
  // alternative while it is read.
  auto& s = std::get<AzureServer>(*server);
  EXPECT_EQ(s.collection, "default%20collection");
  EXPECT_EQ(s.basePath, "/tfs/default%20collection");
  // A single path segment is enough for a server address and becomes the whole base path. With no
  // segment at all, as in the check after it, the user is asked for the collection URL.
  auto bare = parse_azure_address("https://tfs.example.com/tfs");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<AzureServer>(*bare).basePath, "/tfs");
  EXPECT_EQ(parse_azure_address("https://tfs.example.com").error().message,
            "enter the collection URL, e.g. https://tfs.example.com/tfs/DefaultCollection");
  EXPECT_TRUE(std::holds_alternative<AzureOrganization>(*parse_azure_address("acme")));
  EXPECT_EQ(parse_azure_address("http://tfs.example.com/tfs/c").error().message,
            "Azure DevOps Server must be reached over https");
  // %2F is an encoded slash. Were it accepted, one collection name could stand for two path
  // segments.
  EXPECT_EQ(parse_azure_address("https://tfs.example.com/tfs/a%2Fb").error().message,
            "the collection name must be plain ASCII (letters, digits, spaces, - _ .) and at most 64 characters once "
            "encoded");
  // The check goes by position in the variant, so it depends on the order in which the
  // alternatives are declared, unlike the holds_alternative check above.
  EXPECT_EQ(parse_azure_address("https://dev.azure.com/acme").value().index(), 0u);
}

TEST(AzureAnswers, RefusedTokensBodiesAndWindowsSignIn) {
  // The second argument lists secrets to blank out of error texts. The 404 row puts the token into
  // the server's own message and expects "[redacted]" in its place.
  auto status = [](uint16_t code, std::string body) {
    auto checked = check_azure_status(ForgeResponse{.status = code, .body = std::move(body)}, {"tok_secret"});
    return checked ? std::string("ok") : forge_error_display(checked.error());
  };
  // 203 is a success code in HTTP and 302 a redirect, yet both must read as a refused token.
  // Otherwise a sign-in page could pass for an answer.
  EXPECT_EQ(status(203, "{}"), "auth:the token was refused; it may have expired");
  EXPECT_EQ(status(302, ""), "auth:the token was refused; it may have expired");
  EXPECT_EQ(status(404, R"({"message":"no tok_secret here"})"), "notfound:HTTP 404: no [redacted] here");
  EXPECT_EQ(status(200, "{}"), "ok");

  // A body of blanks counts as an empty answer and gives JSON null, not a parse error.
  EXPECT_EQ(*parse_azure_json("   "), Json(nullptr));
  EXPECT_EQ(*parse_azure_json(R"({"a":1})"), (Json{{"a", 1}}));
  // The leading space is skipped before the '<' is recognised, so an HTML page is reported as a
  // refused token and not as malformed JSON, which the "{" case below shows to be a network error.
  EXPECT_EQ(forge_error_display(parse_azure_json(" <html>").error()),
            "auth:the token was refused; it may have expired");
  auto broken = parse_azure_json("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(forge_error_display(broken.error()).starts_with("network:unexpected response: "));

  auto headers = [](std::vector<std::string> values) {
    http::HeaderMap map;
    // Each value goes in under the same name, so the map has to keep duplicates; in the second
    // check the third value, Bearer, is the one that changes the answer.
    for (auto& v : values) map.emplace("WWW-Authenticate", v);
    return map;
  };
  EXPECT_TRUE(offers_only_windows_sign_in(headers({"Negotiate", "NTLM"})));
  EXPECT_FALSE(offers_only_windows_sign_in(headers({"Negotiate", "NTLM", "Bearer authorization_uri=x"})));
  EXPECT_FALSE(offers_only_windows_sign_in(headers({"Basic realm=x"})));
  // An answer that names no scheme is not taken as Windows-only, so the user is not shown the
  // advice meant for such servers.
  EXPECT_FALSE(offers_only_windows_sign_in(headers({})));
  EXPECT_EQ(entra_token_url("https://login.example"), "https://login.example/organizations/oauth2/v2.0/token");
  EXPECT_EQ(entra_device_code_url("https://login.example"),
            "https://login.example/organizations/oauth2/v2.0/devicecode");
}

TEST(AzureSignIn, AnOrganizationAccountKeepsItsCredentialInside) {
  AzureFixture f(false);
  f.fake.route("GET", "/myorg/_apis/connectionData", FakeAnswer{.body = azure_connection_data()});
  // The host is left empty and the typed "MyOrg" decides everything: organization "myorg", base
  // path "/myorg". No apiVersion is stored, because an organization is not probed for versions;
  // the log below holds one request, to connectionData.
  Json account =
      f.answer("pr_account_add_token", {{"kind", "azure"}, {"host", ""}, {"org", "MyOrg"}, {"token", "tok_abcdef"}});
  ASSERT_TRUE(account.is_object()) << account;
  EXPECT_EQ(account["org"], "myorg");
  EXPECT_EQ(account["basePath"], "/myorg");
  EXPECT_FALSE(account.contains("apiVersion"));
  EXPECT_EQ(account["login"], "ada@example.com");
  EXPECT_EQ(account["name"], "Ada Lovelace");
  auto log = f.fake.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/myorg/_apis/connectionData");
  // The token travels as the password of Basic authentication with an empty user name, hence the
  // colon before it is encoded.
  EXPECT_EQ(log[0].header("authorization"), "Basic " + base64_encode(":tok_abcdef"));

  PrTarget target = f.target();
  // The host is right but the path belongs to another organization, so the call must fail before
  // anything is sent. The request count at the end of the test, still 1, confirms it for this call
  // and the two that follow.
  auto outside =
      forge_execute(*f.state.http, {.url = "https://dev.azure.com/other/_apis/projects", .auth = &target.auth});
  ASSERT_FALSE(outside);
  EXPECT_EQ(forge_error_display(outside.error()),
            "bad:refused to send credentials for " + std::string(account["id"]) + " outside its organization");
  // An account that lost its organization can send nowhere.
  ForgeAuth orphan = target.auth;
  // A missing organization must yield a scope that matches no path. The second URL below has an
  // empty first segment: a scope made by wrapping an empty name in slashes would be "//" and would
  // let "//x" through.
  orphan.org_prefix = credential_scope_for_org(ForgeKind::kAzure, std::nullopt);
  for (std::string url : {"https://dev.azure.com/myorg/_apis/x", "https://dev.azure.com//x"}) {
    auto refused = forge_execute(*f.state.http, {.url = url, .auth = &orphan});
    ASSERT_FALSE(refused) << url;
    EXPECT_TRUE(refused.error().message.ends_with("outside its organization")) << url;
  }
  EXPECT_EQ(f.fake.requests().size(), 1u);
}

TEST(AzureSignIn, ConnectionUserIsCheckedAndKept) {
  // outcome is "name|displayName", with "-" for a missing display name, or the displayed error. An
  // empty Account value falls back to the provider's display name, giving "Ada|Ada". A user with
  // nothing but an id is called "me", while one without an id is refused.
  struct Case {
    std::string body;
    std::string outcome;
  } cases[] = {
      {R"({"authenticatedUser":{"id":"00000000-0000-0000-0000-000000000000"}})",
       "auth:Azure DevOps did not accept the token for this organization"},
      {R"({"authenticatedUser":{"providerDisplayName":"Ada"}})",
       "auth:Azure DevOps did not accept the token for this organization"},
      {R"({"authenticatedUser":{"id":"u-1","providerDisplayName":"Ada","properties":{"Account":{"$value":""}}}})",
       "Ada|Ada"},
      {R"({"authenticatedUser":{"id":"u-1"}})", "me|-"},
      {"<html>sign in</html>", "auth:the token was refused; it may have expired"},
  };
  for (const auto& c : cases) {
    AzureFixture f(false);
    f.fake.route("GET", "/myorg/_apis/connectionData", FakeAnswer{.body = c.body});
    ForgeAuth auth{.account_id = "az-00000001",
                   .token = "t0k",
                   .origin = *url_origin("https://dev.azure.com"),
                   .basic_user = "",
                   .org_prefix = "/myorg/"};
    AccountApiRef view = view_of("myorg", "/myorg");
    view.account_id = auth.account_id;
    view.auth = &auth;
    // Users are kept by account id, outside the fixture's state, and each row uses the same id.
    // Without this call the "Ada" accepted in the third row would answer for the fourth.
    azure_forget_connection_user(view.account_id);
    auto user = azure_connection_user(f.state, view);
    std::string got = user ? user->name + "|" + user->displayName.value_or("-") : forge_error_display(user.error());
    EXPECT_EQ(got, c.outcome) << c.body;
    (void)azure_connection_user(f.state, view);
    // The second lookup shows what was kept: an accepted user leaves one request in the log, a
    // refused one leaves two, so a later call can succeed once the token works.
    EXPECT_EQ(f.fake.requests().size(), user ? 1u : 2u) << "a kept user is not asked again; a refusal is not kept";
  }
}

TEST(AzureFrame, AVersionOutOfRangeIsLearntAndReadsAreSentOnce) {
  AzureFixture f;
  std::string marker =
      R"({"typeKey":"VssVersionOutOfRangeException","message":"The requested REST API version of 7.1 is out of range"})";
  // Makes a handler that accepts versions beginning with the given text, so "7.0" also covers
  // "7.0-preview.1". The handler outlives this call, so it captures copies and not references.
  auto by_version = [marker](std::string accepted) {
    return [marker, accepted](const FakeRequest& r) {
      return query_version(r).starts_with(accepted) ? FakeAnswer{.body = R"({"value":[]})"}
                                                    : FakeAnswer{.status = 400, .body = marker};
    };
  };
  f.fake.route("GET", "/myorg/_apis/projects", by_version("7.0"));
  f.fake.route("GET", "/myorg/p/_apis/x", by_version("7.0"));
  PrTarget target = f.target();
  AccountApiRef view = account_api_ref(target);
  // The address carries the version twice: once through the placeholder and once as plain text
  // inside another parameter. The resend swaps both.
  auto read = azure_get_json(f.state, view,
                             "https://dev.azure.com/myorg/p/_apis/x?api-version=\x01-preview.1&again=api-version=7.1");
  ASSERT_TRUE(read) << forge_error_display(read.error());
  // The read fails with 7.1, the projects list is then probed with 7.1 and 7.0 until one is
  // accepted, and the read goes out once more with 7.0. The "-preview.1" suffix survives the
  // change.
  EXPECT_EQ(f.targets(), (std::vector<std::string>{
                             "GET /myorg/p/_apis/x?api-version=7.1-preview.1&again=api-version=7.1",
                             "GET /myorg/_apis/projects?$top=1&api-version=7.1",
                             "GET /myorg/_apis/projects?$top=1&api-version=7.0",
                             "GET /myorg/p/_apis/x?api-version=7.0-preview.1&again=api-version=7.0",
                         }));
  EXPECT_EQ(azure_api_version(view), "7.0");
  // A refused renewable sign-in that is still valid keeps its health, and the learnt version is stored all the same.
  PrTarget renewable = target;
  renewable.account.authMethod = AuthMethod::kDevice;
  ForgeError refused = ForgeError::auth("the token was refused");
  // The third argument is the outcome of the last call: an error, or null for success as further
  // down.
  update_account_health(f.state, renewable, &refused);
  for (const auto& listed : f.answer("pr_accounts_list", Json::object())) {
    if (listed["id"] == f.account["id"]) {
      EXPECT_EQ(listed["apiVersion"], "7.0");
      EXPECT_EQ(listed["health"], f.account["health"]);
    }
  }
  update_account_health(f.state, target, nullptr);
  for (const auto& listed : f.answer("pr_accounts_list", Json::object())) {
    if (listed["id"] == f.account["id"]) {
      EXPECT_EQ(listed["apiVersion"], "7.0");
    }
  }
  // A removed account leaves nothing behind in the adapter: no learnt version, no remembered projects.
  const std::string id = f.account["id"];
  // This gives the removal something to clear besides the learnt version. Both are looked up by
  // account id alone, so only an explicit cleanup in pr_account_remove can make the two checks
  // after it pass.
  remember_linked_azure_project(id, "myorg/kept/repo");
  ASSERT_TRUE(f.call("pr_account_remove", {{"accountId", id}}));
  EXPECT_EQ(cached_azure_api_version(id), std::nullopt);
  EXPECT_EQ(azure_remembered_projects(id), (std::pair<std::vector<std::string>, std::vector<std::string>>{}));

  // A write is never sent twice, though the version is learnt for the next one.
  AzureFixture g;
  g.fake.route("GET", "/myorg/_apis/projects", by_version("7.0"));
  g.fake.route("PATCH", "/myorg/p/_apis/y", by_version("7.0"));
  PrTarget other_target = g.target();
  AccountApiRef other = account_api_ref(other_target);
  // The placeholder is filled at each call, so the same constant goes out as 7.1 the first time
  // and as 7.0 once that version is learnt.
  const std::string write_url = "https://dev.azure.com/myorg/p/_apis/y?api-version=\x01";
  // The version is learnt but the PATCH is not repeated; the caller gets an error asking to try
  // again. Repeating a write on its own could apply it twice.
  auto write = azure_api_version_error(g.state, other, "PATCH", write_url, Json{{"a", 1}});
  ASSERT_FALSE(write);
  EXPECT_EQ(forge_error_display(write.error()),
            "bad:the server's REST API version changed; q7 adjusted to it \u2014 try again");
  auto patches = std::ranges::count_if(g.fake.requests(), [](const FakeRequest& r) { return r.method == "PATCH"; });
  EXPECT_EQ(patches, 1);
  ASSERT_TRUE(azure_api_version_error(g.state, other, "PATCH", write_url, Json{{"a", 1}}));
  EXPECT_EQ(query_version(g.fake.requests().back()), "7.0");

  // A read whose version did not change, and a second refusal after the resend, end with an error.
  g.fake.route("GET", "/myorg/p/_apis/z", FakeAnswer{.status = 400, .body = marker});
  auto same = azure_get_json(g.state, other, "https://dev.azure.com/myorg/p/_apis/z?api-version=\x01");
  ASSERT_FALSE(same);
  EXPECT_EQ(forge_error_display(same.error()),
            "bad:the server's REST API version changed; q7 adjusted to it \u2014 try again");
}

TEST(AzureFrame, RefusedTokensInEveryFormAreOneAuthError) {
  AzureFixture f;
  PrTarget target = f.target();
  AccountApiRef view = account_api_ref(target);
  struct Case {
    FakeAnswer answer;
    std::string outcome;
  } cases[] = {
      {FakeAnswer{.status = 203, .body = "{}"}, "auth:the token was refused; it may have expired"},
      {FakeAnswer{.status = 302, .headers = {{"Location", "https://dev.azure.com/_signin"}}},
       "auth:the token was refused; it may have expired"},
      {FakeAnswer{.body = "<!DOCTYPE html><html>Sign in</html>", .content_type = "text/html"},
       "auth:the token was refused; it may have expired"},
      {FakeAnswer{.body = ""}, "null"},
      {FakeAnswer{.status = 400, .body = R"({"message":"bad input"})"}, "bad:HTTP 400: bad input"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row gets a path of its own, so the cached read cannot be served with the answer of an
    // earlier row.
    std::string path = "/myorg/p/_apis/r" + std::to_string(n++);
    f.fake.route("GET", path, c.answer);
    std::string url = "https://dev.azure.com" + path + "?api-version=\x01";
    auto plain = azure_get_json(f.state, view, url);
    EXPECT_EQ(plain ? plain->dump() : forge_error_display(plain.error()), c.outcome) << path;
    // The cached reader has to judge answers just as the plain one does, including the empty body
    // that becomes null. A refused token must not look like data on either way.
    auto cached = azure_get_json_cached(f.state, view, url);
    EXPECT_EQ(cached ? cached->json.dump() : forge_error_display(cached.error()), c.outcome) << path;
  }
}

TEST(AzureServerProbe, VersionsAndWindowsSignIn) {
  // Only typeKey is given here, without a message, so the error has to be recognised by its type.
  std::string marker = R"({"typeKey":"VssVersionOutOfRangeException"})";
  AzureFixture f(false);
  f.fake.route("GET", "/tfs/coll/_apis/projects", [marker](const FakeRequest& r) {
    return query_version(r) == "6.0" ? FakeAnswer{.body = R"({"count":1,"value":[]})"}
                                     : FakeAnswer{.status = 400, .body = marker};
  });
  f.fake.route("GET", "/tfs/coll/_apis/connectionData", FakeAnswer{.body = azure_connection_data()});
  Json account =
      f.answer("pr_account_add_token",
               {{"kind", "azure"}, {"host", ""}, {"org", "https://ado.test/tfs/Coll"}, {"token", "tok_abcdef"}});
  ASSERT_TRUE(account.is_object()) << account;
  EXPECT_EQ(account["apiVersion"], "6.0");
  EXPECT_EQ(account["host"], "ado.test");
  EXPECT_EQ(account["basePath"], "/tfs/coll");
  EXPECT_EQ(account["apiBase"], "https://ado.test/tfs/coll");
  // The probe runs from the newest version to the oldest and stops at the first one accepted, here
  // the third. The user is asked for only after that, and the version found is stored in the
  // account.
  EXPECT_EQ(f.targets(), (std::vector<std::string>{"GET /tfs/coll/_apis/projects?$top=1&api-version=7.1",
                                                   "GET /tfs/coll/_apis/projects?$top=1&api-version=7.0",
                                                   "GET /tfs/coll/_apis/projects?$top=1&api-version=6.0",
                                                   "GET /tfs/coll/_apis/connectionData"}));
  // The same collection under another path on that server is refused before anything is sent.
  f.fake.clear_log();
  auto again = f.call("pr_account_add_token",
                      {{"kind", "azure"}, {"host", ""}, {"org", "https://ado.test/coll"}, {"token", "tok_abcdef"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "bad:the collection coll on ado.test is already connected under another path; disconnect it first");
  EXPECT_TRUE(f.fake.requests().empty());

  // requests tells how far the probe went. An out-of-range answer alone leads on to the next
  // version, so that row makes three requests; any other failure ends at the first. Negotiate and
  // NTLM by themselves give the Windows text, while "basic" beside NTLM, in lower case too, brings
  // back the plain HTTP 401.
  struct Case {
    FakeAnswer answer;
    std::string error;
    size_t requests;
  } cases[] = {
      {FakeAnswer{.status = 401, .headers = {{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "NTLM"}}},
       "auth:This server accepts Windows sign-in only; use a personal access token", 1},
      {FakeAnswer{.status = 401,
                  .body = R"({"message":"no"})",
                  .headers = {{"WWW-Authenticate", "NTLM"}, {"WWW-Authenticate", "basic realm=x"}}},
       "auth:HTTP 401: no", 1},
      {FakeAnswer{.status = 400, .body = R"({"message":"nope"})"}, "bad:HTTP 400: nope", 1},
      {FakeAnswer{.status = 400, .body = marker}, "bad:Azure DevOps Server 2020 or newer is needed", 3},
      {FakeAnswer{.status = 302, .headers = {{"Location", "https://ado.test/_signin"}}},
       "auth:the server redirected the sign-in", 1},
      {FakeAnswer{.status = 203, .body = "{}"}, "auth:the token was refused; it may have expired", 1},
  };
  for (const auto& c : cases) {
    // A new fixture for each row starts with an empty log, which the exact request counts need.
    AzureFixture g(false);
    g.fake.route("GET", "/tfs/coll/_apis/projects", c.answer);
    auto added =
        g.call("pr_account_add_token",
               {{"kind", "azure"}, {"host", ""}, {"org", "https://ado.test/tfs/coll"}, {"token", "tok_abcdef"}});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(g.fake.requests().size(), c.requests) << c.error;
    for (const auto& r : g.fake.requests())
      EXPECT_EQ(r.header("authorization"), "Basic " + base64_encode(":tok_abcdef"));
  }
}

}  // namespace
}  // namespace q7::forge
