#include "support/fake_github.h"

#include <functional>

namespace q7::test {

using nlohmann::json;

struct FakeGithub::Model {
  std::mutex mutex;
  std::map<std::string, FakeGithubPull> pulls;  // "owner/name#number"
  std::set<std::string> refused;
  std::vector<std::string> queries;
};

namespace {

constexpr size_t kFilePage = 100;
constexpr size_t kThreadPage = 50;

std::string etag_of(const std::string& body) { return "\"" + std::to_string(std::hash<std::string>{}(body)) + "\""; }

size_t offset_of(const json& after) {
  if (!after.is_string()) return 0;
  return std::stoul(after.get<std::string>().substr(1));
}

json page(const std::vector<json>& items, size_t from, size_t size, bool endless) {
  json nodes = json::array();
  for (size_t i = from; i < items.size() && i < from + size; ++i) nodes.push_back(items[i]);
  size_t end = std::min(items.size(), from + size);
  return {{"pageInfo", {{"hasNextPage", endless || end < items.size()}, {"endCursor", "c" + std::to_string(end)}}},
          {"nodes", nodes}};
}

json detail_node(const FakeGithubPull& pull, const std::string& query) {
  json node = pull.node;
  if (query.find("autoMergeRequest") == std::string::npos) {
    node.erase("autoMergeRequest");
    node.erase("mergeQueueEntry");
  }
  if (query.find("totalCommentsCount") == std::string::npos) node.erase("totalCommentsCount");
  return node;
}

json answer_pull(const FakeGithubPull& pull, const std::string& query, const json& variables) {
  if (query.find("files(first") != std::string::npos) {
    return {{"files", page(pull.files, offset_of(variables.value("after", json())), kFilePage, false)}};
  }
  if (query.find("reviewThreads") != std::string::npos) {
    json out = {{"reviewThreads", page(pull.threads, offset_of(variables.value("after", json())), kThreadPage,
                                       pull.endless_threads)}};
    if (variables.value("first", false)) out["comments"] = {{"nodes", pull.comments}};
    return out;
  }
  return detail_node(pull, query);
}

}  // namespace

FakeGithub::FakeGithub(FakeForge& fake) : model_(std::make_shared<Model>()), fake_(fake) {
  fake.route("POST", "/api/graphql", [model = model_](const FakeRequest& request) {
    json body = json::parse(request.body);
    std::string query = body.value("query", "");
    json variables = body.value("variables", json::object());
    std::lock_guard lock(model->mutex);
    model->queries.push_back(query);
    for (const auto& field : model->refused) {
      if (query.find(field) != std::string::npos) {
        json error = {{"message", "Field '" + field + "' doesn't exist on type 'PullRequest'"}};
        return FakeAnswer{.body = json{{"data", nullptr}, {"errors", json::array({error})}}.dump()};
      }
    }
    std::string key = variables.value("owner", "") + "/" + variables.value("name", "") + "#" +
                      std::to_string(variables.value("number", 0));
    auto it = model->pulls.find(key);
    json pull = it == model->pulls.end() ? json(nullptr) : answer_pull(it->second, query, variables);
    return FakeAnswer{.body = json{{"data", {{"repository", {{"pullRequest", pull}}}}}}.dump()};
  });
}

void FakeGithub::put(const std::string& project, uint64_t number, FakeGithubPull pull) {
  std::string key = project + "#" + std::to_string(number);
  {
    std::lock_guard lock(model_->mutex);
    model_->pulls[key] = std::move(pull);
  }
  std::string path = "/api/v3/repos/" + project + "/pulls/" + std::to_string(number);
  fake_.route("GET", path, [model = model_, key](const FakeRequest& request) {
    std::lock_guard lock(model->mutex);
    const auto& pull = model->pulls.at(key);
    std::string body = json{{"updated_at", pull.updated_at}, {"head", {{"sha", pull.head_sha}}}}.dump();
    std::string etag = etag_of(body);
    if (request.header("if-none-match") == etag) return FakeAnswer{.status = 304, .headers = {{"ETag", etag}}};
    return FakeAnswer{.body = body, .headers = {{"ETag", etag}}};
  });
}

void FakeGithub::refuse_field(const std::string& field) {
  std::lock_guard lock(model_->mutex);
  model_->refused.insert(field);
}

std::vector<std::string> FakeGithub::queries() const {
  std::lock_guard lock(model_->mutex);
  return model_->queries;
}

}  // namespace q7::test
