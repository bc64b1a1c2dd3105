/*
 * Answers requests for a single fixed HTML page, checking the method first and the path second,
 * and attaches the policy headers that the page runs under.
 */
#include "assets/proto_scheme.h"

#include "assets/asset_scheme.h"

namespace q7 {
namespace {

SchemeResponse proto_status_response(int status) {
  return {status, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}}, {}};
}

}  // namespace

SchemeResponse answer_proto_request(const SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return proto_status_response(405);
  // The path is compared without its query, so "/shell/v1?x=1" gets the page, while "/shell/v1/"
  // is a 404 because the match is exact.
  if (uri_path(request.uri) != "/shell/v1") return proto_status_response(404);
  SchemeResponse response{200,
                          {{"Content-Type", "text/html; charset=utf-8"},
                           {"Content-Security-Policy", std::string(kProtoShellCsp)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Cache-Control", "no-cache"}},
                          {}};
  if (request.method == "GET") response.body = std::string(proto_shell_page());
  return response;
}

}  // namespace q7
