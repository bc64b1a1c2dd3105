// GitHub's GraphQL endpoint on the fake code host, answered as the published schema makes it answer: every
// POST /api/graphql goes to tests/forge/node/graphql_host.mjs, which validates and runs the document with
// graphql-js against the schema of the GitHub API over a model of the answer that the test sets (its refused
// fields and connections are described there). So a partial answer has the nulls and the error paths a
// schema-following host gives, and a document the schema does not have fails as it fails on the host.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_forge.h"
#include "support/piped_child.h"
#include "util/json.h"

extern char** environ;

namespace q7::test {

class SchemaGithub {
 public:
  explicit SchemaGithub(FakeForge& fake) {
    std::string folder = Q7_SOURCE_DIR "/tests/forge/node";
    std::string script = folder + "/graphql_host.mjs";
    char node[] = "node";
    char* argv[] = {node, script.data(), nullptr};
    auto child = spawn_piped("node", argv, environ, {.folder = folder.c_str(), .search_path = true});
    pid_ = child.pid;
    to_host_ = child.to_child;
    from_host_ = child.from_child;
    fake.route("POST", "/api/graphql", [this](const FakeRequest& request) {
      Json body = Json::parse(request.body);
      std::lock_guard lock(mutex_);
      queries_.push_back(body.value("query", ""));
      return FakeAnswer{.body = exchange(Json{{"query", body.value("query", "")},
                                              {"variables", body.value("variables", Json::object())}})};
    });
  }
  ~SchemaGithub() {
    ::close(to_host_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(from_host_);
  }
  SchemaGithub(const SchemaGithub&) = delete;
  SchemaGithub& operator=(const SchemaGithub&) = delete;

  /// The answer's tree (graphql_host.mjs: refusals as {"$error": {...}}, connections as arrays or "$nodes").
  void set_model(const Json& model) {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(exchange(Json{{"model", model}}), R"({"ok":true})");
  }
  /// The documents received, in order.
  std::vector<std::string> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  // One line out, one line back (the empty text when the host has gone).
  std::string exchange(const Json& line) {
    std::string text = to_compact(line) + "\n";
    for (size_t sent = 0; sent < text.size();) {
      ssize_t n = ::write(to_host_, text.data() + sent, text.size() - sent);
      if (n <= 0) return "";
      sent += static_cast<size_t>(n);
    }
    for (;;) {
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char chunk[65536];
      ssize_t n = ::read(from_host_, chunk, sizeof chunk);
      if (n <= 0) return "";
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::string pending_;  // read from the host, not yet answered
  pid_t pid_ = -1;
  int to_host_ = -1;
  int from_host_ = -1;
};

}  // namespace q7::test
