/*
 * Imitates GitHub's GraphQL and REST endpoints for pull requests from one in-memory Model. The
 * constructor routes GraphQL posts; put() stores a pull request and adds its REST routes, and the
 * handlers share ownership of the Model and lock its mutex while they use it. Queries are told
 * apart by searching their text, not by parsing, so the exact wording of a client's query decides
 * its answer. Writes edit the stored JSON that later reads return, and one-shot switches can hide
 * a write's effect or drop its answer.
 */
#include "support/fake_github.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>

namespace q7::test {

using nlohmann::json;

// Handlers hold this through a shared_ptr, so it outlives the FakeGithub if routes still refer to
// it. The mutex guards every other field; the helpers below that take a Model lock nothing and
// expect the caller to hold it.
struct FakeGithub::Model {
  std::mutex mutex;
  std::map<std::string, FakeGithubPull> pulls;  // "owner/name#number"
  // Texts that make a GraphQL request fail when they occur anywhere in it.
  std::set<std::string> refused;
  std::vector<std::string> queries;
  // Root field names only, logged when a mutation is applied; `queries` keeps the full text of
  // each GraphQL post from the moment it arrives.
  std::vector<std::string> mutations;
  std::string viewer = "octo";
  bool drop_next_write = false;
  std::map<std::string, json> repos;  // "owner/name"
  // A change held back from reads: the pull request, the node fields it sets, how many reads it skips (-1: all).
  struct Hidden {
    std::string key;
    json fields;
    int reads = 0;
  };
  // Each entry counts its own reads, so of two changes to one pull request the later can show
  // first if its count is lower.
  std::vector<Hidden> hidden;
  // Handed to the next change of node fields and then reset to 0, which means "show at once".
  int hide_next = 0;
  // Shared by all id prefixes, so a number is never given out twice.
  uint64_t next_id = 1;
  // Mutations wait here while writes are paused.
  std::condition_variable gate;
  bool paused = false;
  // How many mutation handlers are blocked at the gate, which lets a test wait until its writes
  // have really arrived.
  int waiting = 0;
};

namespace {

constexpr size_t kFilePage = 100;
constexpr size_t kThreadPage = 50;

// Equal bodies hash alike within the process, which is all the If-None-Match comparison needs. The
// quotes belong to the tag.
std::string etag_of(const std::string& body) { return fmt::format("\"{}\"", std::hash<std::string>{}(body)); }

// Reads a cursor written by page(): "c100" loses its letter and gives 100. A null or absent cursor
// means the first page.
size_t offset_of(const json& after) {
  if (!after.is_string()) return 0;
  return std::stoul(after.get<std::string>().substr(1));
}

// Cuts one page of a connection. With 120 items and size 100, from 0 gives items 0 to 99, cursor
// "c100" and a next page; from 100 gives the last 20, cursor "c120" and none. A start past the end
// gives no nodes.
json page(const std::vector<json>& items, size_t from, size_t size, bool endless) {
  json nodes = json::array();
  for (size_t i = from; i < items.size() && i < from + size; ++i) nodes.push_back(items[i]);
  size_t end = std::min(items.size(), from + size);
  // An endless connection's cursor moves on past the last item, to pages that hold none.
  size_t cursor = endless ? from + size : end;
  return {{"pageInfo", {{"hasNextPage", endless || end < items.size()}, {"endCursor", fmt::format("c{}", cursor)}}},
          {"nodes", nodes}};
}

// The page size a query asks for after `head` ("comments(first: " -> 100); 50 when it names none.
size_t page_size(const std::string& query, const std::string& head) {
  size_t at = query.find(head);
  if (at == std::string::npos) return kThreadPage;
  // stoul stops at the first character that is no digit, so "100, after: $after)" gives 100. The
  // query must write the size as a literal number; a variable there would throw.
  return std::stoul(query.substr(at + head.size()));
}

// One review thread's comments past its first page (the `node(id:)` query), or null for an unknown id.
json thread_comments_page(const std::map<std::string, FakeGithubPull>& pulls, const std::string& query,
                          const json& variables) {
  for (const auto& [key, pull] : pulls) {
    for (const auto& thread : pull.threads) {
      if (thread.value("id", json()) != variables.value("id", json())) continue;
      std::vector<json> comments;
      for (const auto& comment : thread.value("comments", json::object()).value("nodes", json::array()))
        comments.push_back(comment);
      // `after` is the cursor that answer_pull put in the thread's first page, so the two continue
      // one numbering.
      return {{"comments", page(comments, offset_of(variables.value("after", json())),
                                page_size(query, "comments(first: "), false)}};
    }
  }
  return nullptr;
}

// Trims a copy, so a field left out of one answer is still there for the next query.
json detail_node(const FakeGithubPull& pull, const std::string& query) {
  json node = pull.node;
  if (query.find("viewerPermission") != std::string::npos) {
    // The readiness query: only the fields (and aliases) it names, as an older server leaves out the rest.
    for (auto it = node.begin(); it != node.end();) {
      // A key counts as named if its text occurs anywhere in the query, even inside a longer word.
      // Erasing returns the following element, which is why the loop header advances nothing.
      it = query.find(it.key()) == std::string::npos ? node.erase(it) : std::next(it);
    }
    return node;
  }
  // Both fields hang on the one name: a query that asks for the queue entry alone gets neither.
  if (query.find("autoMergeRequest") == std::string::npos) {
    node.erase("autoMergeRequest");
    node.erase("mergeQueueEntry");
  }
  if (query.find("totalCommentsCount") == std::string::npos) node.erase("totalCommentsCount");
  // The host's own counts, where the node does not set them.
  auto count = [&](const char* field, size_t n) {
    if (!node.contains(field)) node[field] = {{"totalCount", n}};
  };
  // An empty commit list adds no count, so the field stays absent unless the test's node sets it.
  if (!pull.commits.empty()) count("commitCount", pull.commits.size());
  // One non-empty list is enough to set both counts: three comments and no threads give 3 and 0.
  if (!pull.comments.empty() || !pull.threads.empty()) {
    count("comments", pull.comments.size());
    count("threadCount", pull.threads.size());
  }
  return node;
}

// The order of these tests matters. A thread query also contains "comments(first" for its nested
// comments, so it has to be recognised before the query for the conversation; whatever matches
// none of them is taken as the detail query.
json answer_pull(const FakeGithubPull& pull, const std::string& query, const json& variables) {
  if (query.find("reviews(last: 20)") != std::string::npos) {
    // Keeps the newest 20 in stored order: of 27 reviews, indexes 7 to 26.
    size_t from = pull.reviews.size() > 20 ? pull.reviews.size() - 20 : 0;
    json nodes = json::array();
    for (size_t i = from; i < pull.reviews.size(); ++i) nodes.push_back(pull.reviews[i]);
    return {{"reviews", {{"nodes", nodes}}}};
  }
  if (query.find("reviews(states: PENDING") != std::string::npos) {
    json nodes = json::array();
    for (const auto& review : pull.reviews) {
      if (review.value("state", "") == "PENDING") nodes.push_back(review);
    }
    return {{"reviews", {{"nodes", nodes}}}};
  }
  // One cursor serves whichever list is matched below, as a query pages through a single list at a
  // time.
  size_t after = offset_of(variables.value("after", json()));
  if (query.find("files(first") != std::string::npos) return {{"files", page(pull.files, after, kFilePage, false)}};
  if (query.find("reviewThreads(first") != std::string::npos) {
    json threads = page(pull.threads, after, page_size(query, "reviewThreads(first: "), pull.endless_threads);
    // Each thread with the first page of its comments, as the query asks.
    size_t first = page_size(query, "comments(first: ");
    // These threads are copies made by page(), so cutting their comments to a first page leaves
    // the full list in the model for thread_comments_page to continue from.
    for (auto& thread : threads["nodes"]) {
      std::vector<json> comments;
      for (const auto& comment : thread.value("comments", json::object()).value("nodes", json::array()))
        comments.push_back(comment);
      thread["comments"] = page(comments, 0, first, false);
    }
    return {{"reviewThreads", threads}};
  }
  if (query.find("comments(first") != std::string::npos) {
    return {{"comments", page(pull.comments, after, page_size(query, "comments(first: "), false)}};
  }
  return detail_node(pull, query);
}

std::string now_text() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // gmtime_r fills a local struct instead of the shared one of gmtime, as handlers of several
  // fakes may run at once.
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The state a review shows once submitted with `event`.
std::string submitted_state(const json& event) {
  // A missing event arrives as null and, like "COMMENT", falls through to COMMENTED.
  if (event == "APPROVE") return "APPROVED";
  if (event == "REQUEST_CHANGES") return "CHANGES_REQUESTED";
  return "COMMENTED";
}

// Comments of a pending review become visible (`submit`) or go away with it.
void settle_pending_comments(FakeGithubPull& pull, bool submit) {
  // Comments carry no review id, so every pending comment of the pull request is settled, and
  // those already submitted are passed over.
  for (auto& thread : pull.threads) {
    auto& nodes = thread["comments"]["nodes"];
    for (auto it = nodes.begin(); it != nodes.end();) {
      if ((*it).value("state", "") != "PENDING") {
        ++it;
      } else if (submit) {
        (*it)["state"] = "SUBMITTED";
        ++it;
      } else {
        it = nodes.erase(it);
      }
    }
  }
  // Deleting pending comments can leave a thread with nothing in it; such threads go too. This
  // waits until the walk is over, since erasing from the list during it would invalidate the loop.
  std::erase_if(pull.threads, [](const json& thread) { return thread["comments"]["nodes"].empty(); });
}

// Sets node fields now, or holds them back from the next reads when the model hides writes.
void change_node(FakeGithub::Model& model, const std::string& key, FakeGithubPull& pull, const json& fields) {
  // Taking the count resets it, so one call to hide_writes covers one change.
  int hide = std::exchange(model.hide_next, 0);
  if (hide == 0) {
    // update() replaces the named top-level fields and keeps the others.
    pull.node.update(fields);
    return;
  }
  // The node keeps its old value for now, while the write's own answer can already report success.
  model.hidden.push_back({key, fields, hide});
}

// One read of a pull request: held-back changes come one read closer to showing.
void count_read(FakeGithub::Model& model, const std::string& key) {
  for (auto it = model.hidden.begin(); it != model.hidden.end();) {
    // Steps over other pull requests, changes hidden for good (negative) and changes with reads
    // left. With reads = 2 the first read sees 2 and the second sees 1, both still the old value;
    // the third sees 0 and applies the change. The short-circuit keeps the counter untouched in
    // the first two cases.
    if (it->key != key || it->reads < 0 || it->reads-- > 0) {
      ++it;
      continue;
    }
    model.pulls.at(key).node.update(it->fields);
    it = model.hidden.erase(it);
  }
}

// Compares addresses, so `pull` must point into the model's own map, whose elements do not move.
// Mutations find a pull request by node id, but a held-back change is filed under its key.
std::string key_of(FakeGithub::Model& model, const FakeGithubPull* pull) {
  for (const auto& [key, candidate] : model.pulls) {
    if (&candidate == pull) return key;
  }
  return "";
}

// Adds or removes logins (ASCII case ignored) in a people list of the node: {"nodes":[...]} whose entries hold
// the login at `path` ("login" or "requestedReviewer/login").
json change_people(json list, const json& names, bool add, bool requested) {
  // The list is a copy; the caller passes the result to change_node, which decides when it shows.
  auto lower = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  auto login_of = [&](const json& entry) {
    return lower(requested ? entry["requestedReviewer"].value("login", "") : entry.value("login", ""));
  };
  // A node with no such list yet, or a null one, starts from an empty list.
  if (!list.is_object()) list = {{"nodes", json::array()}};
  auto& nodes = list["nodes"];
  for (const auto& name : names) {
    std::string login = lower(name.get<std::string>());
    auto found = std::find_if(nodes.begin(), nodes.end(), [&](const json& entry) { return login_of(entry) == login; });
    // Adding a login that is present or removing one that is absent changes nothing. A new entry
    // keeps the spelling it was given.
    if (add && found == nodes.end()) {
      json person = {{"login", name}};
      nodes.push_back(requested ? json{{"requestedReviewer", person}} : person);
    } else if (!add && found != nodes.end()) {
      nodes.erase(found);
    }
  }
  return list;
}

// Takes the word between the first brace and the next parenthesis: "mutation($input:
// AddCommentInput!) { addComment(input: $input)" gives "addComment". Only spaces may stand between
// the brace and the name.
std::string mutation_name(const std::string& query) {
  size_t open = query.find('{');
  size_t start = query.find_first_not_of(' ', open + 1);
  return query.substr(start, query.find('(', start) - start);
}

FakeGithubPull* pull_by_node(std::map<std::string, FakeGithubPull>& pulls, const json& id) {
  for (auto& [key, pull] : pulls) {
    if (pull.node.value("id", json()) == id) return &pull;
  }
  return nullptr;
}

// `owner` is set only on success. The returned pointer leads into a vector, so it must not be used
// after threads are added or removed.
json* thread_by_id(std::map<std::string, FakeGithubPull>& pulls, const json& id, FakeGithubPull** owner) {
  for (auto& [key, pull] : pulls) {
    for (auto& thread : pull.threads) {
      if (thread.value("id", json()) == id) {
        *owner = &pull;
        return &thread;
      }
    }
  }
  return nullptr;
}

// As with threads, the pointer is good only until the review list grows or shrinks.
json* review_by_id(FakeGithubPull& pull, const json& id) {
  for (auto& review : pull.reviews) {
    if (review.value("id", json()) == id) return &review;
  }
  return nullptr;
}

// Applies one mutation to the model; answers its data member, or an error message.
json apply_mutation(FakeGithub::Model& model, const std::string& name, const json& input) {
  // Each call uses up a number, even when the id is replaced later.
  auto id = [&](const char* prefix) { return prefix + std::to_string(model.next_id++); };
  // The state written here is what settle_pending_comments looks for when the review is submitted
  // or deleted.
  auto comment = [&](const std::string& body, bool pending) {
    return json{{"id", id("RC_")},         {"author", {{"login", model.viewer}}},        {"body", body},
                {"createdAt", now_text()}, {"state", pending ? "PENDING" : "SUBMITTED"}, {"viewerCanUpdate", true},
                {"viewerCanDelete", true}};
  };
  // Line fields the input omits become null. The input's `side` is stored under the name reads
  // use, `diffSide`.
  auto new_thread = [&](const json& fields, const json& first) {
    json thread = {{"id", id("T_")},
                   {"isResolved", false},
                   {"isOutdated", false},
                   {"path", fields.value("path", "")},
                   {"line", fields.value("line", json())},
                   {"startLine", fields.value("startLine", json())},
                   {"diffSide", fields.value("side", json())},
                   {"comments", {{"nodes", json::array({first})}}}};
    return thread;
  };
  if (name == "addComment") {
    auto* pull = pull_by_node(model.pulls, input.value("subjectId", json()));
    if (pull == nullptr) return json{{"error", "Could not resolve to a node"}};
    json node = comment(input.value("body", ""), false);
    // Conversation comments get their own prefix; with the counter at 1, "RC_1" is discarded and
    // "IC_2" stays.
    node["id"] = id("IC_");
    pull->comments.push_back(node);
    return {{"commentEdge", {{"node", {{"id", node["id"]}}}}}};
  }
  if (name == "addPullRequestReview") {
    auto* pull = pull_by_node(model.pulls, input.value("pullRequestId", json()));
    if (pull == nullptr) return json{{"error", "Could not resolve to a node"}};
    json review = {{"id", id("PRR_")},
                   {"author", {{"login", model.viewer}}},
                   {"commit", {{"oid", input.value("commitOID", "")}}},
                   {"body", input.value("body", "")},
                   {"state", "PENDING"},
                   {"comments", {{"totalCount", 0}}}};
    // One id per thread in the order of the input, so a client can match the answer to what it
    // sent.
    json comment_ids = json::array();
    for (const auto& fields : input.value("threads", json::array())) {
      json first = comment(fields.value("body", ""), false);
      comment_ids.push_back({{"id", first["id"]}});
      pull->threads.push_back(new_thread(fields, first));
    }
    // Without an event the review stays PENDING and has no submission time until it is submitted
    // or deleted by a later mutation.
    if (input.contains("event")) {
      review["state"] = submitted_state(input["event"]);
      review["submittedAt"] = now_text();
    }
    review["comments"]["totalCount"] = comment_ids.size();
    pull->reviews.push_back(review);
    return {{"pullRequestReview", {{"id", review["id"]}, {"comments", {{"nodes", comment_ids}}}}}};
  }
  if (name == "addPullRequestReviewThread") {
    // The input names only the review, so all pull requests are searched for it.
    for (auto& [key, pull] : model.pulls) {
      json* review = review_by_id(pull, input.value("pullRequestReviewId", json()));
      if (review == nullptr) continue;
      // A comment added to a pending review is itself pending, and joins the visible ones when the
      // review is submitted.
      json first = comment(input.value("body", ""), (*review)["state"] == "PENDING");
      pull.threads.push_back(new_thread(input, first));
      (*review)["comments"]["totalCount"] = (*review)["comments"]["totalCount"].get<int>() + 1;
      return {{"thread", {{"id", pull.threads.back()["id"]}, {"comments", {{"nodes", {{{"id", first["id"]}}}}}}}}};
    }
    return json{{"error", "Could not resolve to a node"}};
  }
  if (name == "addPullRequestReviewThreadReply") {
    FakeGithubPull* pull = nullptr;
    json* thread = thread_by_id(model.pulls, input.value("pullRequestReviewThreadId", json()), &pull);
    if (thread == nullptr) return json{{"error", "Could not resolve to a node"}};
    // The presence of a review id alone makes the reply pending.
    json reply = comment(input.value("body", ""), input.contains("pullRequestReviewId"));
    (*thread)["comments"]["nodes"].push_back(reply);
    return {{"comment", {{"id", reply["id"]}}}};
  }
  if (name == "submitPullRequestReview" || name == "updatePullRequestReview" || name == "deletePullRequestReview") {
    for (auto& [key, pull] : model.pulls) {
      json* review = review_by_id(pull, input.value("pullRequestReviewId", json()));
      if (review == nullptr) continue;
      // The id is copied before anything is erased: deletion shifts the elements of the list, so
      // the condition that picks the review must not read through `review`.
      json answer = {{"pullRequestReview", {{"id", (*review)["id"]}}}};
      if (name == "updatePullRequestReview") {
        (*review)["body"] = input.value("body", "");
      } else if (name == "submitPullRequestReview") {
        // Submitting and deleting need a pending review; updating the body works in any state.
        if ((*review)["state"] != "PENDING") return json{{"error", "Can not submit a review that is not pending"}};
        (*review)["state"] = submitted_state(input.value("event", json()));
        (*review)["body"] = input.value("body", "");
        (*review)["submittedAt"] = now_text();
        settle_pending_comments(pull, true);
      } else {
        if ((*review)["state"] != "PENDING") return json{{"error", "Can not delete a submitted review"}};
        settle_pending_comments(pull, false);
        std::erase_if(pull.reviews, [&](const json& r) { return r["id"] == answer["pullRequestReview"]["id"]; });
      }
      return answer;
    }
    return json{{"error", "Could not resolve to a node"}};
  }
  // Hands `act` the list and the index, so the same search serves editing and erasing. It returns
  // right after the call because `act` may have erased from the list being walked; the comma
  // operator turns its empty result into true.
  auto find_comment = [&](const json& comment_id, auto&& act) -> bool {
    for (auto& [key, pull] : model.pulls) {
      for (size_t i = 0; i < pull.comments.size(); ++i) {
        if (pull.comments[i]["id"] == comment_id) return act(pull.comments, i), true;
      }
      for (auto& thread : pull.threads) {
        auto& nodes = thread["comments"]["nodes"];
        for (size_t i = 0; i < nodes.size(); ++i) {
          if (nodes[i]["id"] == comment_id) return act(nodes, i), true;
        }
      }
    }
    return false;
  };
  auto set_body = [&](auto& list, size_t i) { list[i]["body"] = input.value("body", ""); };
  auto erase = [&](auto& list, size_t i) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(i)); };
  if (name == "updateIssueComment" || name == "updatePullRequestReviewComment") {
    // The two updates name the comment by different keys, while both deletes use `id`. The key
    // must be present, as the input is const and cannot gain a missing one.
    json comment_id = name == "updateIssueComment" ? input["id"] : input["pullRequestReviewCommentId"];
    if (!find_comment(comment_id, set_body)) return json{{"error", "Could not resolve to a node"}};
    return {{name == "updateIssueComment" ? "issueComment" : "pullRequestReviewComment", {{"id", comment_id}}}};
  }
  if (name == "deleteIssueComment" || name == "deletePullRequestReviewComment") {
    if (!find_comment(input["id"], erase)) return json{{"error", "Could not resolve to a node"}};
    return {{"clientMutationId", nullptr}};
  }
  if (name == "markPullRequestReadyForReview" || name == "convertPullRequestToDraft") {
    auto* pull = pull_by_node(model.pulls, input.value("pullRequestId", json()));
    if (pull == nullptr) return json{{"error", "Could not resolve to a node"}};
    bool draft = name == "convertPullRequestToDraft";
    // Going through change_node lets hide_writes delay the switch; the answer states the requested
    // value either way.
    change_node(model, key_of(model, pull), *pull, {{"isDraft", draft}});
    return {{"pullRequest", {{"isDraft", draft}}}};
  }
  if (name == "enablePullRequestAutoMerge" || name == "disablePullRequestAutoMerge") {
    auto* pull = pull_by_node(model.pulls, input.value("pullRequestId", json()));
    if (pull == nullptr) return json{{"error", "Could not resolve to a node"}};
    bool enable = name == "enablePullRequestAutoMerge";
    // Guards against enabling for commits the client has not seen: once set_head moves the head
    // from "a1" to "b2", a request expecting "a1" is refused. Disabling makes no such check.
    if (enable && input.value("expectedHeadOid", "") != pull->node.value("headRefOid", "")) {
      return json{{"error", "Head branch was modified. Review and try the merge again."}};
    }
    // Disabling stores an explicit null, so a query naming the field still finds it.
    json request = enable ? json{{"enabledAt", now_text()},
                                 {"mergeMethod", input.value("mergeMethod", "MERGE")},
                                 {"enabledBy", {{"login", model.viewer}}}}
                          : json(nullptr);
    change_node(model, key_of(model, pull), *pull, {{"autoMergeRequest", request}});
    return {{"pullRequest", {{"state", pull->node.value("state", "OPEN")}, {"autoMergeRequest", request}}}};
  }
  // Thread and comment edits go straight into the lists. hide_writes covers node fields only, and
  // its count stays armed through mutations like this one.
  if (name == "resolveReviewThread" || name == "unresolveReviewThread") {
    FakeGithubPull* pull = nullptr;
    json* thread = thread_by_id(model.pulls, input.value("threadId", json()), &pull);
    if (thread == nullptr) return json{{"error", "Could not resolve to a node"}};
    (*thread)["isResolved"] = name == "resolveReviewThread";
    return {{"thread", {{"id", (*thread)["id"]}, {"isResolved", (*thread)["isResolved"]}}}};
  }
  // An unknown name is answered as a schema error, in the form the host uses for a missing field.
  return json{{"error", "Field '" + name + "' doesn't exist on type 'Mutation'"}};
}

// The mutation is logged and applied before the drop is considered, so a client that loses the
// answer faces a write that did happen. A failed mutation uses up the drop as well.
FakeAnswer mutation_answer(FakeGithub::Model& model, const std::string& query, const json& variables) {
  std::string name = mutation_name(query);
  model.mutations.push_back(name);
  json result = apply_mutation(model, name, variables.value("input", json::object()));
  if (std::exchange(model.drop_next_write, false)) return FakeAnswer{.drop = true};
  if (result.contains("error")) {
    json error = {{"type", "NOT_FOUND"}, {"message", result["error"]}};
    // The HTTP status stays 200; a GraphQL failure shows as null data with an errors list beside
    // it.
    return FakeAnswer{.body = json{{"data", {{name, nullptr}}}, {"errors", json::array({error})}}.dump()};
  }
  return FakeAnswer{.body = json{{"data", {{name, result}}}}.dump()};
}

}  // namespace

FakeGithub::FakeGithub(FakeForge& fake) : model_(std::make_shared<Model>()), fake_(fake) {
  fake.route("POST", "/api/graphql", [model = model_](const FakeRequest& request) {
    json body = json::parse(request.body);
    std::string query = body.value("query", "");
    json variables = body.value("variables", json::object());
    // A unique_lock, because waiting at the gate has to release the mutex.
    std::unique_lock lock(model->mutex);
    // Logged ahead of the checks below, so refused and waiting requests appear in queries() too.
    model->queries.push_back(query);
    // A refused text fails the whole request, mutations included, before it can wait or change
    // anything.
    for (const auto& field : model->refused) {
      if (query.find(field) != std::string::npos) {
        json error = {{"message", "Field '" + field + "' doesn't exist on type 'PullRequest'"}};
        return FakeAnswer{.body = json{{"data", nullptr}, {"errors", json::array({error})}}.dump()};
      }
    }
    if (query.starts_with("mutation")) {
      // Raised before wait() lets go of the mutex, so waiting_writes() sees each blocked handler.
      // While one waits, reads and test calls go on; after the wake-up each mutation runs alone
      // under the lock.
      ++model->waiting;
      model->gate.wait(lock, [&] { return !model->paused; });
      --model->waiting;
      return mutation_answer(*model, query, variables);
    }
    // This query carries a node id and no owner, name or number, so it must be answered before the
    // key is built from them.
    if (query.find("node(id: $id)") != std::string::npos) {
      return FakeAnswer{.body =
                            json{{"data", {{"node", thread_comments_page(model->pulls, query, variables)}}}}.dump()};
    }
    // Builds the form put() stores, such as "acme/widgets#7".
    std::string key = variables.value("owner", "") + "/" + variables.value("name", "") + "#" +
                      std::to_string(variables.value("number", 0));
    auto it = model->pulls.find(key);
    // Counted before the answer is built, so a change whose turn has come shows in this very read.
    // GraphQL pull request queries of every kind count; thread pages and REST reads do not.
    if (it != model->pulls.end()) count_read(*model, key);
    json pull = it == model->pulls.end() ? json(nullptr) : answer_pull(it->second, query, variables);
    json repository = {{"pullRequest", pull}};
    if (query.find("viewerPermission") != std::string::npos) {
      // Repository settings are joined next to the pull request only for the readiness query.
      auto repo = model->repos.find(variables.value("owner", "") + "/" + variables.value("name", ""));
      if (repo != model->repos.end()) repository.update(repo->second);
    }
    json answer = {{"data", {{"repository", repository}}}};
    // The detail query of a pull request with fields the token may not see: their errors beside the data.
    if (it != model->pulls.end() && !it->second.detail_errors.empty() &&
        query.find("reviewRequests") != std::string::npos)
      answer["errors"] = it->second.detail_errors;
    return FakeAnswer{.body = answer.dump()};
  });
}

// The pull request is stored before its routes exist, so their lookups by key succeed. Handlers
// keep the key and look it up on each request, which lets a second put() for the same number
// replace the data.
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
    // Only the update time and the head enter the body, and with it the tag: a change to the node
    // alone still gets a 304.
    std::string body = json{{"updated_at", pull.updated_at}, {"head", {{"sha", pull.head_sha}}}}.dump();
    std::string etag = etag_of(body);
    if (request.header("if-none-match") == etag) return FakeAnswer{.status = 304, .headers = {{"ETag", etag}}};
    return FakeAnswer{.body = body, .headers = {{"ETag", etag}}};
  });
  // Unlike the other routes this one captures `this`, to build the next page's URL, so the
  // FakeGithub must still exist when it is asked.
  fake_.route("GET", path + "/commits", [model = model_, key, this](const FakeRequest& request) {
    // At most 250 commits are listed, however many there are. With 320, pages 1 and 2 hold 100
    // each, page 3 holds 50 and has no Link header, and the last 70 are never sent.
    constexpr size_t kListed = 250;
    constexpr size_t kPage = 100;
    std::lock_guard lock(model->mutex);
    const auto& commits = model->pulls.at(key).commits;
    // The ampersand keeps "per_page=" from matching, and 6 is the length of "&page=". Without a
    // match the first page is meant.
    size_t at = request.target.find("&page=");
    size_t number = at == std::string::npos ? 1 : std::stoul(request.target.substr(at + 6));
    size_t listed = std::min(commits.size(), kListed);
    json items = json::array();
    for (size_t i = (number - 1) * kPage; i < listed && i < number * kPage; ++i) items.push_back(commits[i]);
    FakeAnswer answer{.body = items.dump()};
    if (number * kPage < listed) {
      answer.headers = {{"Link", fmt::format("<{}{}?per_page=100&page={}>; rel=\"next\"", fake_.http_url(),
                                             request.path, number + 1)}};
    }
    return answer;
  });
  fake_.route("PUT", path + "/merge", [model = model_, key](const FakeRequest& request) {
    json body = json::parse(request.body);
    std::lock_guard lock(model->mutex);
    auto& pull = model->pulls.at(key);
    // A node without a state counts as open.
    if (pull.node.value("state", "OPEN") != "OPEN") {
      return FakeAnswer{.status = 405, .body = R"({"message":"Pull Request is not mergeable"})"};
    }
    // The client must name the head it means to merge, so a push in between gives a 409 instead of
    // a merge of unseen commits.
    if (body.value("sha", "") != pull.node.value("headRefOid", "")) {
      return FakeAnswer{.status = 409,
                        .body = R"({"message":"Head branch was modified. Review and try the merge again."})"};
    }
    std::string sha = fmt::format("m{}{}", model->next_id++, std::string(39, '0'));
    change_node(*model, key, pull, {{"state", "MERGED"}});
    // Reached only by a merge that took effect; the refusals above return earlier and leave the
    // drop armed for the next write.
    if (std::exchange(model->drop_next_write, false)) return FakeAnswer{.drop = true};
    return FakeAnswer{.body =
                          json{{"sha", sha}, {"merged", true}, {"message", "Pull Request successfully merged"}}.dump()};
  });
  fake_.route("PATCH", path, [model = model_, key](const FakeRequest& request) {
    json body = json::parse(request.body);
    std::lock_guard lock(model->mutex);
    auto& pull = model->pulls.at(key);
    json fields = json::object();
    // REST writes states in lower case, the GraphQL node in upper case. Keys missing from the body
    // leave their fields as they were.
    if (body.contains("state")) fields["state"] = body["state"] == "closed" ? "CLOSED" : "OPEN";
    for (const char* field : {"title", "body"}) {
      if (body.contains(field)) fields[field] = body[field];
    }
    // All fields go in one call, so a single hide count holds them back together.
    change_node(*model, key, pull, fields);
    if (std::exchange(model->drop_next_write, false)) return FakeAnswer{.drop = true};
    return FakeAnswer{.body = json{{"number", pull.node.value("number", 0)}}.dump()};
  });
  // Registers the adding and removing routes for one list of people. The key and field names are
  // captured as bare pointers, so callers must pass string literals; `requested` says whether
  // logins are nested under requestedReviewer.
  auto people = [this, key](const std::string& people_path, const char* body_key, const char* field, bool requested) {
    for (const char* method : {"POST", "DELETE"}) {
      bool add = std::string(method) == "POST";
      fake_.route(
          method, people_path, [model = model_, key, body_key, field, requested, add](const FakeRequest& request) {
            json body = json::parse(request.body);
            std::lock_guard lock(model->mutex);
            auto& pull = model->pulls.at(key);
            json names = body.value(body_key, json::array());
            // The new list is worked out from the node as it stands and then replaces the whole
            // field.
            change_node(*model, key, pull,
                        {{field, change_people(pull.node.value(field, json()), names, add, requested)}});
            if (std::exchange(model->drop_next_write, false)) return FakeAnswer{.drop = true};
            return FakeAnswer{.status = add ? 201 : 200, .body = json{{"number", pull.node.value("number", 0)}}.dump()};
          });
    }
  };
  people(path + "/requested_reviewers", "reviewers", "reviewRequests", true);
  std::string issue = "/api/v3/repos/" + project + "/issues/" + std::to_string(number);
  // Assignees are changed through the issue path, since the REST interface treats a pull request
  // as an issue there.
  people(issue + "/assignees", "assignees", "assignees", false);
}

// `project` is "owner/name". A later call replaces all the fields of an earlier one.
void FakeGithub::set_repo(const std::string& project, json fields) {
  std::lock_guard lock(model_->mutex);
  model_->repos[project] = std::move(fields);
}

// With 2, the next node change is missing from two reads and shows in the third; a negative number
// hides it for good.
void FakeGithub::hide_writes(int reads) {
  std::lock_guard lock(model_->mutex);
  model_->hide_next = reads;
}

// Matched as plain text, so a short name also refuses queries that hold it within a longer one. It
// stays refused for the life of the model.
void FakeGithub::refuse_field(const std::string& field) {
  std::lock_guard lock(model_->mutex);
  model_->refused.insert(field);
}

// Returns a copy made under the lock, so a test can walk it while handlers append.
std::vector<std::string> FakeGithub::mutations() const {
  std::lock_guard lock(model_->mutex);
  return model_->mutations;
}

// Names the author of later comments, reviews and auto-merge requests; stored ones keep theirs.
void FakeGithub::set_viewer(const std::string& login) {
  std::lock_guard lock(model_->mutex);
  model_->viewer = login;
}

// Holds back GraphQL mutations only; the REST writes do not pass the gate.
void FakeGithub::pause_writes() {
  std::lock_guard lock(model_->mutex);
  model_->paused = true;
}

void FakeGithub::resume_writes() {
  {
    std::lock_guard lock(model_->mutex);
    model_->paused = false;
  }
  // Wakes every waiting handler, as one notification would leave the others asleep. The mutex is
  // released first, so they can take it at once.
  model_->gate.notify_all();
}

int FakeGithub::waiting_writes() const {
  std::lock_guard lock(model_->mutex);
  return model_->waiting;
}

// Affects one write, GraphQL or REST, which still takes effect.
void FakeGithub::drop_after_next_write() {
  std::lock_guard lock(model_->mutex);
  model_->drop_next_write = true;
}

// Returns a copy as of now, without changes still held back, and does not count as a read. An
// unknown pull request throws.
FakeGithubPull FakeGithub::pull(const std::string& project, uint64_t number) const {
  std::lock_guard lock(model_->mutex);
  return model_->pulls.at(project + "#" + std::to_string(number));
}

// Both copies of the head must move together: merging and auto-merge compare the node's, while the
// REST answer and its tag use the other. The change shows at once, whatever hide_writes was set
// to.
void FakeGithub::set_head(const std::string& project, uint64_t number, const std::string& sha) {
  std::lock_guard lock(model_->mutex);
  auto& pull = model_->pulls.at(project + "#" + std::to_string(number));
  pull.node["headRefOid"] = sha;
  pull.head_sha = sha;
}

std::vector<std::string> FakeGithub::queries() const {
  std::lock_guard lock(model_->mutex);
  return model_->queries;
}

}  // namespace q7::test
