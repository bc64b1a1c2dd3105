// A GitHub model on the fake code host: pull requests with their detail node, changed files, own comments and
// review threads, served through the GraphQL queries of one pull request (POST /api/graphql, pages by cursor of
// the sizes the queries ask for; a thread's later comments through `node(id:)`)
// and the REST read of a pull request (GET /api/v3/repos/<owner>/<name>/pulls/<number>) with entity tags and
// 304 answers. A server that lacks a field is modelled by refusing it: a query naming it gets a GraphQL error
// without type whose message names the field, as older Enterprise servers answer.
// Writes: the comment and review mutations (addComment, addPullRequestReview with or without threads and event,
// addPullRequestReviewThread, addPullRequestReviewThreadReply) change the model, so a posted comment is in the
// next threads read; pending reviews answer the "reviews(states: PENDING" query, and every review the
// "reviews(last: 20)" query. A pending review is submitted (its comments become visible), its body updated or
// it is deleted with its comments. `drop_after_next_write` makes the next mutation change the model and then
// drop the connection, as a lost answer does; `pause_writes` holds mutations until `resume_writes`.
// Changes: the merge readiness query (repository fields from `set_repo`, the pull request's node), the REST
// merge (PUT .../pulls/<n>/merge, refused 409 for another head and 405 unless open) and state change (PATCH
// .../pulls/<n> with "state"), and the draft and ready mutations change the node's "state" and "isDraft".
// `hide_writes(n)` keeps the next change out of the next n reads of the pull request (-1: out of every read),
// as a host that is slow to show a change does.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fake_forge.h"

namespace q7::test {

struct FakeGithubPull {
  /// The pull-request node of the detail query (fields of the fragment and the rest); fields the query does not
  /// select are left out of the answer.
  nlohmann::json node = nlohmann::json::object();
  std::vector<nlohmann::json> files;
  std::vector<nlohmann::json> comments;
  std::vector<nlohmann::json> threads;
  /// The REST view: "updated_at" and "head.sha".
  std::string updated_at;
  std::string head_sha;
  /// Every page of review threads says there is another one, with a cursor that moves on.
  bool endless_threads = false;
  /// Field errors the detail query answers beside its data ({"type","path","message"}): the fields they name are
  /// to be null in `node`, as a host leaves what the token may not read.
  nlohmann::json detail_errors = nlohmann::json::array();
  /// REST commits ({"sha","commit":{"message"}}), listed 100 a page up to the first 250 as the host lists them;
  /// the detail counts them all ("commitCount").
  std::vector<nlohmann::json> commits;
  /// Reviews: {"id","state","author":{"login"},"commit":{"oid"},"body","submittedAt","comments":{"totalCount"}}.
  std::vector<nlohmann::json> reviews;
};

class FakeGithub {
 public:
  /// Installs the routes on `fake` (which must outlive this model).
  explicit FakeGithub(FakeForge& fake);

  /// Adds or replaces a pull request of `project` ("owner/name").
  void put(const std::string& project, uint64_t number, FakeGithubPull pull);
  void refuse_field(const std::string& field);
  /// The GraphQL documents received, in order.
  std::vector<std::string> queries() const;
  /// The names of the mutations received, in order.
  std::vector<std::string> mutations() const;
  /// The login the model writes as the author of new comments and reviews ("octo" unless set).
  void set_viewer(const std::string& login);
  void drop_after_next_write();
  /// Mutations wait (their requests already sent) until `resume_writes`.
  void pause_writes();
  void resume_writes();
  /// How many mutations wait now.
  int waiting_writes() const;
  /// A copy of the pull request as the model holds it now.
  FakeGithubPull pull(const std::string& project, uint64_t number) const;
  /// Repository fields of the merge readiness query ("viewerPermission", "squashMergeAllowed", ...).
  void set_repo(const std::string& project, nlohmann::json fields);
  /// The next change shows only after `reads` reads of the pull request; -1: never.
  void hide_writes(int reads);
  /// Changes the head commit of the detail node and the REST view.
  void set_head(const std::string& project, uint64_t number, const std::string& sha);

  struct Model;

 private:
  std::shared_ptr<Model> model_;
  FakeForge& fake_;
};

}  // namespace q7::test
