// The prototype scheme's answers (the page's messages run in real WebKit: tests/openfile/schemes_e2e_test.cc).
#include "assets/proto_scheme.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(ProtoScheme, ServesOnlyTheShellPage) {
  struct Case {
    std::string method;
    std::string uri;
    int status;
    size_t body;
  };
  const size_t page = proto_shell_page().size();
  // POST to /nope expects 405 and not 404, so the method is judged before the path. The path has
  // to match whole: /shell/v1/ with a closing slash is a 404, while ?theme=1 after /shell/v1 still
  // gets the page.
  const std::vector<Case> cases = {
      {"POST", "q7proto://localhost/shell/v1", 405, 0}, {"POST", "q7proto://localhost/nope", 405, 0},
      {"GET", "q7proto://localhost/shell/v2", 404, 0},  {"GET", "q7proto://localhost/shell/v1/", 404, 0},
      {"GET", "q7proto://localhost/", 404, 0},          {"GET", "q7proto://localhost/shell/v1?theme=1", 200, page},
      {"HEAD", "q7proto://localhost/shell/v1", 200, 0},
  };
  for (const auto& c : cases) {
    auto response = answer_proto_request({"main", c.method, c.uri, {}});
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.uri;
    EXPECT_EQ(response.body.size(), c.body) << c.method << " " << c.uri;
    if (c.status != 200) {
      // Vectors compare in order, so a refusal carries exactly these two headers and no policy
      // header.
      EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                                                    {"Cache-Control", "no-store"}}));
    }
  }
  auto head = answer_proto_request({"main", "HEAD", "q7proto://localhost/shell/v1", {}});
  // ASSERT ends the test on a wrong count, since the lines below index the vector.
  ASSERT_EQ(head.headers.size(), 5u);
  EXPECT_EQ(head.headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(head.headers[1].second, kProtoShellCsp);
  // Comparing with the constant alone would pass after an edit to it; the length makes a longer or
  // shorter policy fail here.
  EXPECT_EQ(head.headers[1].second.size(), 341u);
  EXPECT_EQ(head.headers[4], (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
}

}  // namespace
}  // namespace q7
