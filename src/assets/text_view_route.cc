/*
 * Answers two kinds of GET from the interface: a file's text view, and the bytes of its old side
 * from the index or head. Each handler moves the request to the blocking pool, where the matching
 * serve function checks method, origin, query and project, in that order, before the file is read.
 * Errors and results are built by the same helper, so they share their headers.
 */
#include "assets/text_view_route.h"

#include <algorithm>

#include "assets/asset_scheme.h"
#include "config/config.h"
#include "fs/text_view.h"
#include "git/history.h"
#include "git/paths.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace {

SchemeResponse text_view_answer(int status, std::string body) {
  SchemeResponse response;
  response.status = status;
  // Content-Type must stay first: serve_base_file replaces the value of the front header, and
  // another order would make it overwrite a different one.
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Cross-Origin-Resource-Policy", "same-origin"}};
  response.body = std::move(body);
  return response;
}

// None stands for three cases alike: a value that cannot be decoded, bytes that are not UTF-8, and
// a NUL, which "%00" would bring in and which would cut a path short in C file calls.
std::optional<std::string> decoded_member(std::string_view value) {
  auto decoded = unescape_raw_bytes(value);
  if (!decoded || !is_valid_utf8(*decoded) || decoded->find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

bool names_origin_header(std::string_view name) {
  // Setting bit 0x20 lowers an ASCII capital: 'O' (0x4F) becomes 'o' (0x6F). Only the header's
  // side is folded, so the constant must stay lower case.
  return std::ranges::equal(name, std::string_view("origin"), [](char a, char b) { return (a | 0x20) == b; });
}

// Same-origin reads carry no Origin; one that names an origin must name the interface's.
bool from_another_origin(const SchemeRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (names_origin_header(name)) return !is_interface_origin(value);
  }
  return false;
}

// The first member `name` of the URI's query, decoded.
std::optional<std::string> query_member(std::string_view uri, std::string_view name) {
  const size_t mark = uri.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(mark + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The last member has no "&"; an empty rest then ends the loop, where npos + 1 would wrap to 0
    // and scan the same query again.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t equals = pair.find('=');
    // The name is compared undecoded, and a member without "=" is skipped. The first match settles
    // it: if its value fails to decode, the result is none even when a later duplicate is good.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return decoded_member(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<TextViewQuery> read_text_view_query(std::string_view uri) {
  auto root = query_member(uri, "root");
  auto path = query_member(uri, "path");
  if (!root || !path) return std::nullopt;
  return TextViewQuery{std::move(*root), std::move(*path)};
}

SchemeResponse serve_text_view(const AppState& app, const SchemeRequest& request) {
  if (request.method != "GET") return text_view_answer(405, "only GET reads a text view");
  if (from_another_origin(request)) return text_view_answer(403, "not the interface's origin");
  auto query = read_text_view_query(request.uri);
  if (!query) return text_view_answer(400, "a text view needs a root and a path");
  auto root = app.require_project_or_grant(query->root, query->path);
  if (!root) return text_view_answer(403, root.error());
  // Reads under the root that the check returned, not the one the query named.
  auto view = read_text_view(*root, query->path, std::nullopt, false);
  if (!view) return text_view_answer(422, view.error());
  auto response = text_view_answer(200, std::move(view->text));
  response.headers.emplace_back("X-Q7-Encoding", view->encoding);
  response.headers.emplace_back("X-Q7-Truncated", view->truncated ? "true" : "false");
  response.headers.emplace_back("X-Q7-Total-Bytes", std::to_string(view->total_bytes));
  response.headers.emplace_back("X-Q7-Editable", view->editable ? "true" : "false");
  return response;
}

void handle_text_view_request(const AppState& app, SchemeRequest request, SchemeResponder respond) {
  // The call can return before the work runs, so the request and responder move into the task; app
  // is held by reference and must outlive it.
  spawn_blocking(
      [&app, request = std::move(request), respond = std::move(respond)] { respond(serve_text_view(app, request)); });
}

SchemeResponse serve_base_file(const AppState& app, const SchemeRequest& request) {
  if (request.method != "GET") return text_view_answer(405, "only GET reads a file's old side");
  if (from_another_origin(request)) return text_view_answer(403, "not the interface's origin");
  auto root = query_member(request.uri, "root");
  auto repo = query_member(request.uri, "repo");
  auto path = query_member(request.uri, "path");
  auto side = query_member(request.uri, "side");
  // Other sides are refused here, which lets the choice below treat whatever is not "index" as
  // head.
  if (!root || !repo || !path || !side || (*side != "index" && *side != "head")) {
    return text_view_answer(400, "a file's old side needs a root, a repo, a path and a side (index or head)");
  }
  auto project = app.require_open_project(*root);
  if (!project) return text_view_answer(403, project.error());
  auto folder = git::git_resolve_repo(*project, *repo);
  if (!folder) return text_view_answer(422, folder.error());
  auto bytes = git::read_base_file(*folder, *path, *side == "index" ? git::BaseSide::kIndex : git::BaseSide::kHead,
                                   kTextViewLimit);
  if (!bytes) return text_view_answer(422, bytes.error());
  auto response = text_view_answer(200, std::move(*bytes));
  response.headers.front().second = "application/octet-stream";  // the bytes as stored, in no known encoding
  return response;
}

void handle_base_file_request(const AppState& app, SchemeRequest request, SchemeResponder respond) {
  spawn_blocking(
      [&app, request = std::move(request), respond = std::move(respond)] { respond(serve_base_file(app, request)); });
}

}  // namespace q7
