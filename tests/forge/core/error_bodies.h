// The error answers the hosts document, each with the reason q7 shows for it: read by the table of
// ForgeAnswers.EachHostsErrorShapesShowTheirReasons, and GitHub's checked against GitHub's published description
// by GithubRestCheck.ErrorAnswersAreDescribed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace q7::test {

// A row pairs what comes in (host, status and raw body) with what must come out (kind and
// message). In these rows the kind follows the status: 400 and 422 are bad, 401 auth, 403 scope,
// 404 notfound, 429 rate, and 409, 502 and 503 network.
struct ErrorBody {
  // "any" marks the rows whose body gives no reason to show: an empty one, an HTML page, or an
  // empty message. There the text is q7's own, chosen by status.
  const char* host;
  uint16_t status;
  std::string body;
  std::string kind;              // of the error q7 makes of it
  std::string message;           // after "HTTP <status>: "
  // Null in the rows of the other hosts, so test it before use.
  const char* schema = nullptr;  // GitHub's: the component of its description the body is an instance of
};

// The list is built on the first call and lives until the program ends, so references to its rows
// stay valid. As the function is inline, the files that include it share one list.
inline const std::vector<ErrorBody>& documented_error_bodies() {
  // The texts follow each body's shape. GitLab's lists by field are flattened with the field name
  // in front, except for "base", which comes first and without its name; error_description is
  // preferred to error. GitHub's codes become words: already_exists gives "Label name already
  // exists", missing_field "Issue title is required", and custom shows its own message. Bitbucket
  // Cloud's detail follows the message after a colon, with the fields in brackets.
  static const std::vector<ErrorBody> bodies = {
      {"GitLab", 404, R"({"message":"404 Project Not Found"})", "notfound", "404 Project Not Found"},
      {"GitLab", 409, R"({"message":["Another open merge request already exists for this source branch: !1"]})",
       "network", "Another open merge request already exists for this source branch: !1"},
      {"GitLab", 400, R"({"message":{"title":["can't be blank","is too short"],"base":["Branch conflict"]}})", "bad",
       "Branch conflict; title can't be blank; title is too short"},
      {"GitLab", 400, R"({"error":"title is missing"})", "bad", "title is missing"},
      {"GitLab", 401, R"({"error":"invalid_token","error_description":"Token was revoked."})", "auth",
       "Token was revoked."},
      {"GitHub", 422,
       R"({"message":"Validation Failed","errors":[{"resource":"PullRequest","field":"head","code":"invalid"}],)"
       R"("documentation_url":"https://docs.github.com/rest/pulls/pulls#create-a-pull-request","status":"422"})",
       "bad", "Validation Failed: PullRequest head is invalid", "validation-error"},
      {"GitHub", 422,
       R"({"message":"Validation Failed","errors":[{"resource":"Label","field":"name","code":"already_exists"},)"
       R"({"resource":"Issue","field":"title","code":"missing_field"}],"documentation_url":"https://docs.github.com/rest"})",
       "bad", "Validation Failed: Label name already exists; Issue title is required", "validation-error"},
      {"GitHub", 422,
       R"({"message":"Validation Failed","errors":[{"resource":"Issue","code":"custom","message":"x"}],)"
       R"("documentation_url":"https://docs.github.com/rest"})",
       "bad", "Validation Failed: x", "validation-error"},
      {"GitHub", 404, R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest","status":"404"})",
       "notfound", "Not Found", "basic-error"},
      {"Bitbucket Cloud", 400,
       R"({"type":"error","error":{"message":"Bad request","detail":"You can't merge a closed pull request.",)"
       R"("fields":{"destination":["branch not found"]}}})",
       "bad", "Bad request: You can't merge a closed pull request. (destination branch not found)"},
      {"Bitbucket Cloud", 404, R"({"type":"error","error":{"message":"Repository not found"}})", "notfound",
       "Repository not found"},
      {"Bitbucket Data Center", 409,
       R"({"errors":[{"context":null,"message":"The pull request is out of date.","exceptionName":"X"}]})", "network",
       "The pull request is out of date."},
      {"Gitea", 403, R"({"message":"user should have a permission to write","url":"https://gitea.test/api/swagger"})",
       "scope", "user should have a permission to write"},
      {"Azure DevOps", 404,
       R"({"$id":"1","innerException":null,"message":"TF401019: The Git repository does not exist.",)"
       R"("typeName":"GitRepositoryNotFoundException","errorCode":0})",
       "notfound", "TF401019: The Git repository does not exist."},
      {"any", 401, "", "auth", "the code host did not accept the credentials"},
      {"any", 502, "<html><body>502 Bad Gateway</body></html>", "network",
       "the code host's gateway got no valid answer from its server"},
      {"any", 503, R"({"message":""})", "network", "the code host is unavailable for now"},
      {"any", 429, "", "rate", "too many requests: the code host asks to wait"},
  };
  return bodies;
}

}  // namespace q7::test
