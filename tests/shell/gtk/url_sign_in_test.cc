// The sign-in of an address, which the web-process extension moves from a tab's request address into its
// Authorization header so that the disk cache never keys a page by it.
#include "shell/gtk/url_sign_in.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(UrlSignIn, TheAddressLosesItsUserPartAndTheHeaderCarriesIt) {
  struct Case {
    const char* uri;
    std::optional<std::string> address;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"http://ann:hunter2@h.example/a?b=1#c", "http://h.example/a?b=1#c", "Basic YW5uOmh1bnRlcjI="},
      {"HTTPS://ann:pw@h.example:8443", "HTTPS://h.example:8443", "Basic YW5uOnB3"},
      {"https://ghp_token@h.example/", "https://h.example/", "Basic Z2hwX3Rva2VuOg=="},
      {"http://a%40b:p%3Aq@h.example/", "http://h.example/", "Basic YUBiOnA6cQ=="},
      {"http://x:y@z@h.example/", "http://h.example/", "Basic eDp5QHo="},
      {"http://@h.example/", "http://h.example/", ""},
      {"http://h.example/a@b", std::nullopt, ""},
      {"http://h.example?to=a@b", std::nullopt, ""},
      {"https://h.example/", std::nullopt, ""},
      {"ftp://ann:pw@h.example/", std::nullopt, ""},
      {"data:text/plain,a:b@c", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto split = split_url_sign_in(c.uri);
    ASSERT_EQ(split.has_value(), c.address.has_value()) << c.uri;
    if (!split) continue;
    EXPECT_EQ(split->address, *c.address) << c.uri;
    EXPECT_EQ(split->authorization, c.authorization) << c.uri;
  }
}

TEST(UrlSignIn, TheOriginItGoesOnTo) {
  EXPECT_EQ(url_sign_in_origin("HTTP://H.Example:8080/a?b"), "http://h.example:8080");
  EXPECT_EQ(url_sign_in_origin("https://h.example"), "https://h.example");
  EXPECT_EQ(url_sign_in_origin("https://ann:pw@h.example/"), "");
  EXPECT_EQ(url_sign_in_origin("data:text/plain,x"), "");
}

}  // namespace
}  // namespace q7
