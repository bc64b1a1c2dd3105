// Azure DevOps conversations: threads read into conversations (system threads and deleted material left out),
// and new comments: a thread on the pull request, a line thread tied to the latest iteration, or a reply.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// A status outside this list, or none at all, leaves the conversation open. The comparison is
// case-sensitive. "fixed" has to stay here, since `azure_resolve_thread` writes it and the next
// load must read it back as resolved.
constexpr std::string_view kAzureResolvedStatuses[] = {"fixed", "closed", "wontFix", "byDesign"};

// A missing member and one of another type both read as false, so the text "true" does not set a
// flag.
bool azure_thread_flag(const Json& value, const char* pointer) {
  const Json* member = json_find(value, pointer);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// Negative numbers are turned away before the conversion, where -1 would become
// 18446744073709551615. Strings and fractions give no value either.
std::optional<uint64_t> azure_unsigned_at(const Json& value, const char* pointer) {
  const Json* member = json_find(value, pointer);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  if (!member->is_number_unsigned() && member->get<int64_t>() < 0) return std::nullopt;
  return member->get<uint64_t>();
}

// Zero counts as absent here. That suits both uses: a "parentCommentId" of 0 marks a top-level
// comment, and line numbers start at 1.
std::optional<uint64_t> azure_positive_at(const Json& value, const char* pointer) {
  auto number = azure_unsigned_at(value, pointer);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

// Azure writes paths from the repository root, so "/src/a.cc" becomes "src/a.cc".
// `azure_thread_positions` puts the slash back when a comment is sent.
std::string azure_trim_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

// Comment numbers are unique only within their thread, so the id joins both: comment 3 of thread
// 12 becomes "12:3". `azure_delete_comment` takes that form apart again.
PrComment azure_comment_to_pr_comment(const Json& comment, const AzureViewer& viewer, uint64_t thread,
                                      std::optional<uint64_t> root) {
  uint64_t id = azure_unsigned_at(comment, "/id").value_or(0);
  bool deleted = azure_thread_flag(comment, "/isDeleted");
  PrComment out{.id = fmt::format("{}:{}", thread, id)};
  const Json* author = json_find(comment, "/author");
  if (author != nullptr) out.author = azure_parse_identity(*author, viewer);
  out.body = deleted ? "*comment deleted*" : json_str(comment, "/content");
  out.createdAt = json_str(comment, "/publishedDate");
  if (auto edited = json_opt_str(comment, "/lastContentUpdatedDate"); edited && !edited->empty()) {
    auto at = parse_timestamp_ms(*edited);
    auto created = parse_timestamp_ms(out.createdAt);
    // Only an update strictly later than the publication counts as an edit. With equal times, or a
    // time that cannot be parsed, the comment shows as never edited.
    if (at && created && *at > *created) out.editedAt = edited;
  }
  // Editing and deleting are offered on the viewer's own comments only, and not on one already
  // deleted.
  bool mine = !deleted && author != nullptr && json_id_matches(*author, viewer.id);
  out.canEdit = out.canDelete = mine;
  (void)root;
  return out;
}

}  // namespace

// Malformed threads and threads without comments count as system threads too. Callers depend on
// this: once the answer is false, "comments" is known to be a non-empty array and may be read with
// `at` unchecked. Only the first comment's type decides, so a person's thread may still hold
// system comments further on.
bool is_azure_system_thread(const Json& thread) {
  const Json* comments = json_find(thread, "/comments");
  if (!thread.is_object() || comments == nullptr || !comments->is_array() || comments->empty()) return true;
  return json_str((*comments)[0], "/commentType") == "system";
}

// Deleted and system threads are skipped silently, while elements of the wrong shape are counted,
// so the caller can report what could not be read. A `latest_iteration` of 0 means unknown and
// marks no thread outdated, as no unsigned number is below it.
std::vector<PrThread> azure_parse_threads(const std::vector<Json>& threads, const AzureViewer& viewer,
                                          uint64_t latest_iteration, size_t* refused) {
  size_t left_out = 0;
  std::vector<PrThread> out;
  for (const auto& thread : threads) {
    if (!thread.is_object()) {
      ++left_out;
      continue;
    }
    if (azure_thread_flag(thread, "/isDeleted") || is_azure_system_thread(thread)) continue;
    uint64_t number = azure_unsigned_at(thread, "/id").value_or(0);
    size_t comments_left_out = 0;
    std::vector<Json> comments;
    for (const Json* comment : json_records(thread.at("comments"), comments_left_out)) {
      if (json_str(*comment, "/commentType") != "system") comments.push_back(*comment);
    }
    left_out += comments_left_out;
    // Ordering by id puts comments in the order they were made; ids 3, none, 1 come out as none,
    // 1, 3. The cap at INT64_MAX keeps a huge id from turning negative and sorting first.
    std::ranges::stable_sort(comments, {}, [](const Json& c) {
      auto id = azure_unsigned_at(c, "/id");
      return id ? static_cast<int64_t>(std::min<uint64_t>(*id, INT64_MAX)) : int64_t{-1};
    });
    bool all_deleted = std::ranges::all_of(comments, [](const Json& c) { return azure_thread_flag(c, "/isDeleted"); });
    // Also drops a thread whose remaining comments are all deleted, even though the thread itself
    // carries no deleted flag.
    if (comments.empty() || all_deleted) continue;
    std::optional<uint64_t> root;
    for (const auto& comment : comments) {
      // After the sort, the first comment without a parent is the oldest one, and it becomes the
      // root. If each comment names a parent, there is no root.
      if (!azure_positive_at(comment, "/parentCommentId")) {
        root = azure_unsigned_at(comment, "/id").value_or(0);
        break;
      }
    }
    PrThread t{.id = std::to_string(number), .truncated = comments_left_out > 0};
    for (const auto& comment : comments) {
      bool is_root = root && azure_unsigned_at(comment, "/id").value_or(0) == *root;
      // A deleted reply disappears, but a deleted root stays and shows as a placeholder, so the
      // surviving replies keep the comment they answer.
      if (azure_thread_flag(comment, "/isDeleted") && !is_root) continue;
      t.comments.push_back(azure_comment_to_pr_comment(comment, viewer, number, root));
    }
    const Json* context = json_find(thread, "/threadContext");
    // Threads on the pull request as a whole have no context and keep path, side and line unset. A
    // context with a path but no usable line leaves the conversation on the file.
    if (context != nullptr && !context->is_null()) {
      if (auto path = json_opt_str(*context, "/filePath")) t.path = azure_trim_leading_slashes(*path);
      for (auto [side, end, start] : {std::tuple{"right", "/rightFileEnd/line", "/rightFileStart/line"},
                                      std::tuple{"left", "/leftFileEnd/line", "/leftFileStart/line"}}) {
        auto line = azure_positive_at(*context, end);
        if (!line) continue;
        t.side = side;
        t.line = line;
        if (auto first = azure_positive_at(*context, start); first && *first != *line) t.startLine = first;
        break;
      }
    }
    auto compared = azure_unsigned_at(thread, "/pullRequestThreadContext/iterationContext/secondComparingIteration");
    const Json* tracking = json_find(thread, "/pullRequestThreadContext/trackingCriteria");
    // A thread is outdated when it was placed on an older iteration and the host did not track it
    // forward. Placed on iteration 2 with 5 as the latest, it is outdated without tracking
    // criteria and current with them. Threads without a file are never outdated.
    t.outdated = t.path && compared && *compared < latest_iteration && (tracking == nullptr || tracking->is_null());
    std::string status = json_str(thread, "/status");
    t.resolved = std::ranges::find(kAzureResolvedStatuses, status) != std::end(kAzureResolvedStatuses);
    out.push_back(std::move(t));
  }
  // Added to the caller's count rather than assigned, so the counter must be initialised before
  // the call.
  if (refused != nullptr) *refused += left_out;
  return out;
}

// The user is needed to tell own comments from others', and the iterations to judge which threads
// are outdated. Any one failed read fails the whole load, so no partial list is returned.
ForgeResult<std::vector<PrThread>> azure_load_conversations(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  auto user = azure_connection_user(state, view);
  if (!user) return std::unexpected(user.error());
  auto threads = azure_list_threads(state, view, target.key);
  if (!threads) return std::unexpected(threads.error());
  auto iterations = azure_list_iterations(state, view, target.key);
  if (!iterations) return std::unexpected(iterations.error());
  auto latest = azure_parse_latest_iteration(iterations->second);
  size_t refused = 0;
  auto parsed = azure_parse_threads(*threads, AzureViewer{.id = user->id, .login = user->name}, latest ? latest->id : 0,
                                    &refused);
  note_refused_elements(state, "threads", target.account.host, target, refused, "thread or comment",
                        "threads and comments");
  return parsed;
}

Json azure_file_position(uint64_t line) { return Json{{"line", line}, {"offset", 1}}; }

// The range has to lie on one side and run forwards. A start on the other side is ignored, and a
// start after the end is pulled back to it: start 20 with end 12 sends 12 for both.
Json azure_thread_positions(const LineAnchor& anchor, std::string_view file_path) {
  bool left = anchor.end.side == "left";
  uint64_t end = anchor.end.line;
  uint64_t start = end;
  if (anchor.start && anchor.start->side == anchor.end.side) start = std::min(anchor.start->line, end);
  return Json{{"filePath", fmt::format("/{}", file_path)},
              {left ? "leftFileStart" : "rightFileStart", azure_file_position(start)},
              {left ? "leftFileEnd" : "rightFileEnd", azure_file_position(end)}};
}

// Builds the two context members that tie a new thread to a line. The iteration is read at send
// time, so its id, the change list and the tracking id all belong together.
ForgeResult<Json> azure_line_thread_context(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                            const LineAnchor& anchor, std::string_view head_sha) {
  auto latest = azure_latest_iteration(state, view, key);
  if (!latest) return std::unexpected(latest.error());
  // The anchor's line numbers were chosen against `head_sha`. After a push the same number may
  // point at other code, so the comment is refused instead of landing on the wrong line.
  if (latest->source_commit != head_sha) {
    return std::unexpected(ForgeError::stale("the pull request has new commits; the comment was not sent"));
  }
  auto changes = azure_iteration_changes(state, view, key, latest->id);
  if (!changes) return std::unexpected(changes.error());
  // A renamed file can be anchored by either name. The guard on `anchor.oldPath` matters: without
  // it, two absent old paths would compare equal and match the first change that was not renamed.
  auto match = std::ranges::find_if(changes->files, [&anchor](const AzureChange& change) {
    if (change.path == anchor.path) return true;
    return anchor.oldPath && (change.oldPath == anchor.oldPath || change.path == *anchor.oldPath);
  });
  // A tracking id of 0 means the change carried none, and without one the thread cannot be tied to
  // the file.
  if (match == changes->files.end() || match->changeTrackingId == 0) {
    return std::unexpected(ForgeError::bad("this file is not part of the pull request's latest changes"));
  }
  Json iterations = {{"firstComparingIteration", latest->id}, {"secondComparingIteration", latest->id}};
  // The path comes from the matched change, not from the anchor, so an anchor given by the old
  // name is sent under the name the iteration uses.
  return Json{
      {"threadContext", azure_thread_positions(anchor, match->path)},
      {"pullRequestThreadContext", {{"changeTrackingId", match->changeTrackingId}, {"iterationContext", iterations}}}};
}

// Accepts ids that fit 32 bits, with one optional plus sign: "+12" gives 12, while "4294967296" is
// refused for its value. The length limit also refuses padded ids such as "00000000012".
ForgeResult<uint64_t> azure_thread_number(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  auto number = parse_u64_id(digits);
  if (!number || digits.size() > 10 || *number > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(ForgeError::bad("invalid id"));
  }
  return number;
}

// The id "12:3" addresses threads/12/comments/3. It is parsed before any request, so a malformed
// id never reaches the host.
ForgeResult<void> azure_delete_comment(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                       std::string_view comment_id) {
  auto ids = parse_azure_comment_id(comment_id);
  if (!ids) return std::unexpected(ids.error());
  auto url = azure_pr_resource_url(view, key, fmt::format("threads/{}/comments/{}", ids->first, ids->second), "");
  if (!url) return std::unexpected(url.error());
  auto sent = azure_api_version_error(state, view, "DELETE", *url);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Reopening always writes "active", whichever status the thread had before it was resolved.
ForgeResult<void> azure_resolve_thread(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                       std::string_view thread_id, bool resolved) {
  auto thread = azure_thread_number(thread_id);
  if (!thread) return std::unexpected(thread.error());
  auto url = azure_pr_resource_url(view, key, fmt::format("threads/{}", *thread), "");
  if (!url) return std::unexpected(url.error());
  auto sent = azure_api_version_error(state, view, "PATCH", *url, Json{{"status", resolved ? "fixed" : "active"}});
  if (!sent) return std::unexpected(sent.error());
  return {};
}

// Batched and summary modes are refused first, before any request. Then a reply takes precedence
// over an anchor: when `inReplyTo` is set, the anchor is not looked at, because the thread already
// has its place.
ForgeResult<CommentRef> azure_add_comment(ForgeState& state, const PrTarget& target, const AddCommentArgs& args) {
  if (args.mode == CommentMode::kReview) {
    return std::unexpected(ForgeError::bad("this code host cannot batch review comments; add a single comment"));
  }
  if (args.mode == CommentMode::kSummary) {
    return std::unexpected(ForgeError::bad("the review summary is sent with Submit review"));
  }
  AccountApiRef view = account_api_ref(target);
  if (args.inReplyTo) {
    auto thread_id = azure_thread_number(*args.inReplyTo);
    if (!thread_id) return std::unexpected(thread_id.error());
    auto url = azure_pr_resource_url(view, target.key, fmt::format("threads/{}", *thread_id), "");
    if (!url) return std::unexpected(url.error());
    // The thread is read afresh before replying, since it may have been deleted after the caller
    // loaded it, and its root comment is needed for the post.
    auto thread = azure_get_json(state, view, *url);
    if (!thread) return std::unexpected(thread.error());
    if (azure_thread_flag(*thread, "/isDeleted") || is_azure_system_thread(*thread)) {
      return std::unexpected(ForgeError::bad("this conversation was deleted or is a system message"));
    }
    std::optional<uint64_t> root;
    for (const auto& comment : thread->at("comments")) {
      if (azure_positive_at(comment, "/parentCommentId")) continue;
      uint64_t id = azure_unsigned_at(comment, "/id").value_or(0);
      // This list is unsorted, so the lowest id among top-level comments is searched for. That
      // gives the root `azure_parse_threads` finds by sorting: 4, 1 and 2 yield 1. A comment
      // without an id counts as 0, which is refused below.
      if (!root || id < *root) root = id;
    }
    if (!root || *root == 0) return std::unexpected(ForgeError::notfound("conversation not found"));
    auto post = azure_pr_resource_url(view, target.key, fmt::format("threads/{}/comments", *thread_id), "");
    if (!post) return std::unexpected(post.error());
    // Replies hang on the root even if the user answered a later comment, which keeps the
    // conversation flat.
    auto answer = azure_api_version_error(state, view, "POST", *post,
                                          Json{{"content", args.body}, {"parentCommentId", *root}, {"commentType", 1}});
    if (!answer) return std::unexpected(answer.error());
    std::string id = fmt::format("{}:{}", *thread_id, azure_unsigned_at(answer->json, "/id").value_or(0));
    return CommentRef{.threadId = std::to_string(*thread_id), .commentId = id};
  }
  Json body = {{"comments", Json::array({{{"parentCommentId", 0}, {"content", args.body}, {"commentType", 1}}})},
               {"status", 1}};
  if (args.anchor) {
    // An anchor of any other kind than a line is refused rather than posted as a general comment.
    const auto* line = std::get_if<LineAnchor>(&*args.anchor);
    if (line == nullptr) return std::unexpected(ForgeError::bad("this code host has no file comments"));
    auto context = azure_line_thread_context(state, view, target.key, *line, args.headSha);
    if (!context) return std::unexpected(context.error());
    // Adds the two context members beside "comments" and "status". Without an anchor the body
    // stays as it is, and the thread belongs to the whole pull request.
    body.update(*context);
  }
  auto url = azure_pr_resource_url(view, target.key, "threads", "");
  if (!url) return std::unexpected(url.error());
  auto answer = azure_api_version_error(state, view, "POST", *url, body);
  if (!answer) return std::unexpected(answer.error());
  uint64_t thread = azure_unsigned_at(answer->json, "/id").value_or(0);
  // The thread was just created with one comment, so its number falls back to 1 when the answer
  // leaves it out.
  uint64_t comment = azure_unsigned_at(answer->json, "/comments/0/id").value_or(1);
  return CommentRef{.threadId = std::to_string(thread), .commentId = fmt::format("{}:{}", thread, comment)};
}

}  // namespace q7::forge
