/*
 * Turns requests on the fake host into runs of `git http-backend`: each request becomes a CGI
 * environment plus standard input, and the program's output is parsed back into a FakeAnswer.
 * serve_git_repository links the bare repository under a served root and registers handlers that
 * keep only that root's path, so the link must stay on disk while the routes are in use. Only the
 * ref listing and upload-pack are routed.
 */
#include "support/fake_git_http.h"

#include <chrono>
#include <utility>
#include <vector>

#include "util/process.h"

namespace q7::test {
namespace {

std::string trim_line(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// A CGI answer: header lines, a blank line, the body.
FakeAnswer read_cgi_answer(const std::string& out) {
  FakeAnswer answer{.content_type = "application/octet-stream"};
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = trim_line(out.substr(at, end - at));
    // When the last line has no newline this lands one past the end, where substr would throw; the
    // body is therefore taken only after comparing `at` with the size.
    at = end + 1;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Status") {
      // The value may carry a reason, as in "404 Not Found"; stoi stops after 404. Without a
      // Status line the default of 200 stands.
      answer.status = std::stoi(value);
    } else if (name == "Content-Type") {
      answer.content_type = value;
    } else {
      answer.headers.emplace_back(name, value);
    }
  }
  answer.body = at < out.size() ? out.substr(at) : "";
  return answer;
}

FakeAnswer run_backend(const std::filesystem::path& root, const FakeRequest& request) {
  ProcessSpec spec;
  spec.argv = {"git", "http-backend"};
  spec.env_set = {
      {"GIT_PROJECT_ROOT", root.string()},
      {"GIT_HTTP_EXPORT_ALL", "1"},
      {"PATH_INFO", request.path},
      {"REQUEST_METHOD", request.method},
      {"QUERY_STRING",
       request.target.find('?') == std::string::npos ? "" : request.target.substr(request.target.find('?') + 1)},
      {"CONTENT_TYPE", request.header("content-type")},
      {"CONTENT_LENGTH", std::to_string(request.body.size())},
      {"REMOTE_ADDR", "127.0.0.1"}};
  if (std::string protocol = request.header("git-protocol"); !protocol.empty()) {
    spec.env_set.emplace_back("HTTP_GIT_PROTOCOL", protocol);
  }
  // The listener may have inflated the body already; only a body that is still compressed is marked so.
  if (request.body.size() >= 2 && static_cast<unsigned char>(request.body[0]) == 0x1f &&
      static_cast<unsigned char>(request.body[1]) == 0x8b) {
    spec.env_set.emplace_back("HTTP_CONTENT_ENCODING", "gzip");
  }
  spec.stdin_data = request.body;
  spec.timeout = std::chrono::seconds(60);
  auto ran = run_process(spec);
  // A program that could not be run gives its error message, one that failed gives its standard
  // error; either reaches the client as the body of a 500.
  if (!ran || !ran->success()) return FakeAnswer{.status = 500, .body = ran ? ran->err : ran.error().message};
  return read_cgi_answer(ran->out);
}

}  // namespace

void serve_git_repository(FakeForge& fake, const std::string& project, const std::filesystem::path& bare) {
  // GIT_PROJECT_ROOT must hold "<project>.git": a folder of links is laid beside the bare repository.
  std::filesystem::path root = bare.parent_path() / ("served-" + bare.filename().string());
  std::filesystem::path place = root / (project + ".git");
  std::filesystem::create_directories(place.parent_path());
  std::error_code ignored;
  // A link left by an earlier call would make the creation below throw. This removes the link
  // itself, not the repository it points to.
  std::filesystem::remove(place, ignored);
  // A relative target would be resolved from the link's own folder, hence the absolute path.
  std::filesystem::create_directory_symlink(std::filesystem::absolute(bare), place);
  std::string base = "/" + project + ".git";
  auto handler = [root](const FakeRequest& request) { return run_backend(root, request); };
  // Registered without a query, so the route matches whatever `service=` the client asks for.
  fake.route("GET", base + "/info/refs", handler);
  fake.route("POST", base + "/git-upload-pack", handler);
}

}  // namespace q7::test
