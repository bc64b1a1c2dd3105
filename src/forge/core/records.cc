/*
 * Writes the pull-request records as JSON for the interface and reads two shapes back, review
 * drafts and line positions. Most writers build an ordered object and leave its text form to
 * `to_compact` at the outermost call, so that smaller writers such as `serialize_person` can be
 * nested in larger ones. An empty optional is either left out (`put_if`) or written as null
 * (`or_null`), and which of the two applies is part of each record's format. The readers check
 * types before taking values and answer with an error text naming what was wrong. No state is
 * shared between calls.
 */
#include <fmt/format.h>

#include "forge/core/records_internal.h"
#include "forge/core/text_internal.h"

namespace q7::forge {
namespace {

// Indexed by the value of `ReviewVerdict`, so the order here must follow the order of that enum. A
// new verdict needs its word at the matching place.
constexpr std::string_view kVerdicts[] = {"comment", "approve", "requestChanges", "approveWithSuggestions", "reject"};

// Leaves the member out when there is no value. Use `or_null` where a reader expects the member to
// be present in any case.
template <class T>
void put_if(OrderedJson& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// One element written by `write` per item, in their order.
template <class Items, class Write>
OrderedJson array_of(const Items& items, Write write) {
  // Starts as an array rather than a default value, so that an empty list is written as [] and not
  // as null.
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// Keeps the member and writes null when there is no value, unlike `put_if`.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Adds the summary's members to an object the caller made, so that a list entry and the start of a
// detail have the same members in the same order.
void write_summary_members(OrderedJson& out, const PrSummary& s) {
  put_fields(out, "key", s.key, "accountId", s.accountId, "host", s.host, "project", s.project, "number", s.number,
             "title", s.title, "url", s.url, "author", serialize_person(s.author), "draft", s.draft, "state", s.state,
             "updatedAt", s.updatedAt, "createdAt", s.createdAt, "reviewDecision", or_null(s.reviewDecision), "checks",
             s.checks, "comments", s.comments, "headRef", s.headRef, "baseRef", s.baseRef);
  // Left out when unset; `detail_text` relies on this to keep the summary's head out of its first
  // half.
  put_if(out, "headSha", s.headSha);
  put_if(out, "via", s.via);
}

OrderedJson serialize_viewer(const PrViewer& v) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "canComment", v.canComment, "canApprove", v.canApprove, "canMerge", v.canMerge, "isAuthor",
             v.isAuthor, "canUpdate", v.canUpdate);
  // The reason is written only when there is one; the permission flags are always present.
  put_if(out, "approveReason", v.approveReason);
  return out;
}

OrderedJson serialize_auto_merge(const std::optional<AutoMerge>& a) {
  // No auto-merge is written as null, not as an empty object.
  if (!a) return nullptr;
  OrderedJson out = OrderedJson::object();
  // Method and person may be unknown while auto-merge is on: they are then null, whereas an
  // unknown time is left out.
  out["method"] = or_null(a->method);
  out["by"] = a->by ? serialize_person(*a->by) : OrderedJson(nullptr);
  put_if(out, "at", a->at);
  return out;
}

// The summary's "headSha" and the detail's own "headSha" are both written (readers take the later one), which
// an object cannot hold twice: the detail is written as text with the later member spliced in.
std::string detail_text(const PrDetail& d) {
  OrderedJson head = OrderedJson::object();
  // The detail's own head follows "baseSha"; the summary's copy is left out so that the member is written once.
  PrSummary summary = d.summary;
  // Done on a copy, so the caller's detail keeps the summary's head.
  summary.headSha.reset();
  write_summary_members(head, summary);
  OrderedJson tail = OrderedJson::object();
  tail["body"] = d.body;
  tail["baseSha"] = d.baseSha;
  tail["headSha"] = d.headSha;
  put_if(tail, "startSha", d.startSha);
  put_if(tail, "headRepo", d.headRepo);
  tail["reviewers"] = array_of(d.reviewers, [](const PrReviewer& r) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "user", serialize_person(r.user), "state", r.state);
    put_if(entry, "kind", r.kind);
    // Only the exception is written: a reader takes a missing "visible" as true.
    if (!r.visible) entry["visible"] = false;
    return entry;
  });
  tail["assignees"] = serialize_people(d.assignees);
  OrderedJson labels = OrderedJson::array();
  for (const auto& l : d.labels) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = l.name;
    put_if(entry, "color", l.color);
    labels.push_back(std::move(entry));
  }
  tail["labels"] = std::move(labels);
  put_fields(tail, "mergeable", d.mergeable, "viewer", serialize_viewer(d.viewer), "capabilities",
             serialize_pr_capabilities(d.capabilities), "crossRepo", d.crossRepo, "autoMerge",
             serialize_auto_merge(d.autoMerge), "mergeQueued", d.mergeQueued, "mergeOngoing", d.mergeOngoing);
  // A default-built value is null, so an unknown count reads as null and stays distinct from a
  // known 0.
  tail["changedFiles"] = d.changedFiles ? OrderedJson(*d.changedFiles) : OrderedJson();
  tail["commitCount"] = d.commitCount ? OrderedJson(*d.commitCount) : OrderedJson();
  tail["threadCount"] = d.threadCount ? OrderedJson(*d.threadCount) : OrderedJson();
  // The counts are unsigned sums of refused elements. When one list has any, all three are
  // written, with 0 for the others; when none has, the member is absent.
  if (d.refused.reviewers + d.refused.assignees + d.refused.labels > 0) {
    OrderedJson refused = OrderedJson::object();
    put_fields(refused, "reviewers", d.refused.reviewers, "assignees", d.refused.assignees, "labels", d.refused.labels);
    tail["refused"] = std::move(refused);
  }
  // Joins two objects into one: {"key":1} and {"body":2} become {"key":1,"body":2}. Both halves
  // always have members, so the comma between them is never left dangling.
  std::string text = to_compact(head);
  std::string rest = to_compact(tail);
  text.pop_back();  // '}'
  text += ',';
  text.append(rest, 1);  // without '{'
  return text;
}

// Accepts a string that is exactly one of `words`; another type and an unknown word get the same
// error, which names the field.
std::expected<std::string, std::string> one_of(const Json& value, std::initializer_list<std::string_view> words,
                                               const char* field) {
  if (value.is_string()) {
    for (auto word : words) {
      if (value.get<std::string>() == word) return std::string(word);
    }
  }
  return std::unexpected(fmt::format("invalid value for field `{}`", field));
}

std::expected<uint64_t, std::string> count(const Json& value, const char* field) {
  // Only integers stored as unsigned pass: -1, 1.5 and "3" are refused, so the conversion below
  // cannot wrap a negative number.
  if (!value.is_number_unsigned())
    return std::unexpected(fmt::format("invalid type for field `{}`: expected u64", field));
  return value.get<uint64_t>();
}

// The common end of both forms `read_line_pos` accepts. The fields are checked in the order side,
// line, old, new, type, and the first bad one decides the error.
std::expected<LinePos, std::string> line_pos_from(const Json& side, const Json& line, const Json& old, const Json& new_,
                                                  const Json& type, const Json* text) {
  auto s = one_of(side, {"left", "right"}, "side");
  if (!s) return std::unexpected(s.error());
  auto l = count(line, "line");
  if (!l) return std::unexpected(l.error());
  auto o = count(old, "old");
  if (!o) return std::unexpected(o.error());
  auto n = count(new_, "new");
  if (!n) return std::unexpected(n.error());
  auto t = one_of(type, {"add", "del", "ctx"}, "type");
  if (!t) return std::unexpected(t.error());
  LinePos pos{.side = *s, .line = *l, .old = *o, .new_ = *n, .type = *t};
  // A null text means the same as no text, and `pos.text` stays unset. An empty string is a value
  // and is kept.
  if (text != nullptr && !text->is_null()) {
    if (!text->is_string()) return std::unexpected(std::string("invalid type for field `text`: expected a string"));
    pos.text = text->get<std::string>();
  }
  return pos;
}

}  // namespace

OrderedJson serialize_repo_link(const RepoLink& link) {
  OrderedJson out = OrderedJson::object();
  // Kind, account and organisation may be unknown for a repository; their members are then null,
  // not missing.
  put_fields(out, "root", link.root, "repo", link.repo, "remote", link.remote, "host", link.host, "kind",
             link.kind ? OrderedJson(forge_kind_text(*link.kind)) : OrderedJson(nullptr), "accountId",
             or_null(link.accountId), "project", link.project, "org", or_null(link.org));
  return out;
}

// For callers whose record always has the member: a missing person is written as null.
void write_person_member(OrderedJson& out, const char* key, const std::optional<Person>& person) {
  out[key] = person ? serialize_person(*person) : OrderedJson(nullptr);
}

// Takes the drafts as an object with "key" and "entries", or as an array of those two in that
// order. Only the outer shape is checked: the elements of `entries` go on unread.
std::expected<Doc, std::string> parse_review_drafts(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(value.error().message);
  // Both point into `value`, so they hold only until this function returns; the result is built
  // from them before that.
  const Json* key = nullptr;
  const Json* entries = nullptr;
  if (value->is_array()) {
    // One element gives "invalid length 1", while three give "trailing characters"; only exactly
    // two go on to the type checks.
    if (value->size() < 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct Doc with 2 elements", value->size()));
    if (value->size() > 2) return std::unexpected(std::string("trailing characters"));
    key = &(*value)[0];
    entries = &(*value)[1];
  } else if (value->is_object()) {
    // Other members are ignored. The two lookups come before either error, so a text lacking both
    // reports `key`.
    if (auto it = value->find("key"); it != value->end()) key = &*it;
    if (auto it = value->find("entries"); it != value->end()) entries = &*it;
    if (key == nullptr) return std::unexpected(std::string("missing field `key`"));
    if (entries == nullptr) return std::unexpected(std::string("missing field `entries`"));
  } else {
    return std::unexpected(std::string("invalid type: expected struct Doc"));
  }
  // Both forms meet here with the two pointers set, so the type checks need to be written only
  // once.
  if (!key->is_string()) return std::unexpected(std::string("invalid type for field `key`: expected a string"));
  if (!entries->is_array())
    return std::unexpected(std::string("invalid type for field `entries`: expected a sequence"));
  return Doc{key->get<std::string>(), *entries};
}

// The cast is not range-checked: the value must be one of the enum's own, with a word in
// `kVerdicts`.
std::string_view review_verdict_text(ReviewVerdict verdict) { return kVerdicts[static_cast<int>(verdict)]; }

OrderedJson serialize_person(const Person& person) {
  OrderedJson out = OrderedJson::object();
  out["login"] = person.login;
  // A person without a picture has no "avatarUrl" member at all.
  put_if(out, "avatarUrl", person.avatarUrl);
  return out;
}

OrderedJson serialize_people(const std::vector<Person>& people) {
  OrderedJson out = OrderedJson::array();
  for (const auto& person : people) out.push_back(serialize_person(person));
  return out;
}

// Fills the members that identify a pull request and leaves the rest at their defaults for the
// caller to set. The key has the form of `PrKey::canonical`, so `parse_pr_key` can split it again.
PrSummary pr_summary_of(std::string_view host, std::string project, uint64_t number, std::string_view account_id) {
  PrSummary s;
  // Must run before `project` is moved from below.
  s.key = fmt::format("{}/{}#{}", host, project, number);
  s.accountId = account_id;
  s.host = host;
  s.project = std::move(project);
  s.number = number;
  return s;
}

// Builds a summary from a host's answer, with `url_pointer` saying where that host keeps the
// address. Only the title and the address are read here; the project and number come ready from
// the caller.
std::optional<PrSummary> pr_summary_from(const Json& object, std::optional<std::string> project,
                                         std::optional<uint64_t> number, std::string_view host,
                                         std::string_view account_id, const char* url_pointer) {
  // Without a project or a number there is no key to open the pull request by, so there is no
  // summary, and a list that uses this can pass the entry over.
  if (!project || !number) return std::nullopt;
  PrSummary s = pr_summary_of(host, std::move(*project), *number, account_id);
  s.title = json_str(object, "/title");
  s.url = json_str(object, url_pointer);
  return s;
}

OrderedJson serialize_pr_summary(const PrSummary& summary) {
  OrderedJson out = OrderedJson::object();
  write_summary_members(out, summary);
  return out;
}

OrderedJson serialize_pr_items(const std::vector<PrSummary>& items) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) out.push_back(serialize_pr_summary(item));
  return out;
}

// Most members are plain flags. The suggestion style and the local head ref are null where a host
// has none.
OrderedJson serialize_pr_capabilities(const PrCapabilities& c) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "lineComments", c.lineComments, "multiLineComments", c.multiLineComments, "suggestionStyle",
             or_null(c.suggestionStyle), "pendingReview", c.pendingReview, "requestChanges", c.requestChanges,
             "resolveThreads", c.resolveThreads, "viewedServer", c.viewedServer, "fileComments", c.fileComments,
             "localHeadRef", or_null(c.localHeadRef), "mergeMethods", c.mergeMethods, "replyNeedsAnchor",
             c.replyNeedsAnchor, "multiLineNewSideOnly", c.multiLineNewSideOnly, "repliesImmediate",
             c.repliesImmediate);
  // Each verdict pairs the fixed word the interface sends back with the label shown to the user,
  // so labels may differ between hosts while the words stay the same.
  out["verdicts"] = array_of(c.verdicts, [](const Verdict& v) {
    OrderedJson entry = OrderedJson::object();
    put_fields(entry, "event", review_verdict_text(v.event), "label", v.label);
    return entry;
  });
  put_fields(out, "autoMerge", c.autoMerge, "draftToggle", c.draftToggle, "closePr", c.closePr, "reopenPr", c.reopenPr,
             "closeLabel", c.closeLabel, "reopenLabel", c.reopenLabel, "editReviewers", c.editReviewers,
             "editAssignees", c.editAssignees, "reviewedHeadSource", c.reviewedHeadSource, "approveBlockedByAutoMerge",
             c.approveBlockedByAutoMerge, "editText", c.editText, "editLabels", c.editLabels, "rerequestReview",
             c.rerequestReview, "createPr", c.createPr);
  return out;
}

// Writes the object form that `read_line_pos` accepts, so a position can go out and come back
// unchanged.
OrderedJson serialize_line_pos(const LinePos& pos) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "side", pos.side, "line", pos.line, "old", pos.old, "new", pos.new_, "type", pos.type);
  put_if(out, "text", pos.text);
  return out;
}

std::expected<LinePos, std::string> read_line_pos(const Json& value) {
  if (value.is_array()) {
    // The length is checked before the elements are indexed below; the sixth is the optional text.
    if (value.size() != 5 && value.size() != 6) {
      return std::unexpected(fmt::format("invalid length {}, expected 5 or 6 elements", value.size()));
    }
    return line_pos_from(value[0], value[1], value[2], value[3], value[4], value.size() == 6 ? &value[5] : nullptr);
  }
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct LinePos"));
  // `value` is const, and indexing a const object by a missing key is undefined, so every required
  // member must be known to exist before the call below.
  for (const char* key : {"side", "line", "old", "new", "type"}) {
    if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  auto text = value.find("text");
  return line_pos_from(value["side"], value["line"], value["old"], value["new"], value["type"],
                       text == value.end() ? nullptr : &*text);
}

std::string pr_files_to_json(const std::vector<PrFileEntry>& files) {
  OrderedJson out = OrderedJson::array();
  for (const auto& f : files) {
    OrderedJson entry = OrderedJson::object();
    entry["path"] = f.path;
    put_if(entry, "oldPath", f.oldPath);
    entry["status"] = f.status;
    // Line counts appear only when they are known; writing 0 instead would claim that the file has
    // no changed lines.
    if (f.counted) put_fields(entry, "additions", f.additions, "deletions", f.deletions);
    put_fields(entry, "binary", f.binary, "viewed", f.viewed);
    put_if(entry, "blobSha", f.blobSha);
    entry["comments"] = f.comments;
    out.push_back(std::move(entry));
  }
  return to_compact(out);
}

std::string pr_diff_to_json(const PrDiffAnswer& d) {
  OrderedJson out = OrderedJson::object();
  out["source"] = d.source;
  out["text"] = d.text;
  out["baseSha"] = d.baseSha;
  // The merge base is left out when unknown, while base and head are always written.
  put_if(out, "mergeBase", d.mergeBase);
  out["headSha"] = d.headSha;
  out["truncated"] = d.truncated;
  return to_compact(out);
}

std::string comment_ref_to_json(const CommentRef& ref) {
  OrderedJson out = OrderedJson::object();
  // A comment that belongs to no known thread has a null "threadId", and the member stays in
  // place.
  out["threadId"] = or_null(ref.threadId);
  out["commentId"] = ref.commentId;
  out["pending"] = ref.pending;
  return to_compact(out);
}

std::string pr_detail_to_json(const PrDetail& detail) { return detail_text(detail); }

OrderedJson serialize_pr_comment(const PrComment& c) {
  OrderedJson out = OrderedJson::object();
  put_fields(out, "id", c.id, "author", serialize_person(c.author), "body", c.body, "createdAt", c.createdAt);
  // Absent for a comment without an edit time, so its presence alone can mark a comment as edited.
  put_if(out, "editedAt", c.editedAt);
  out["pending"] = c.pending;
  out["canEdit"] = c.canEdit;
  out["canDelete"] = c.canDelete;
  put_if(out, "url", c.url);
  return out;
}

// Writes the threads and their comments in the order given; nothing is sorted or left out here.
std::string pr_threads_to_json(const std::vector<PrThread>& threads) {
  OrderedJson out = OrderedJson::array();
  for (const auto& t : threads) {
    OrderedJson entry = OrderedJson::object();
    // Path, side and lines are null for a thread not tied to a place in a file, so readers find
    // the same members on every thread.
    put_fields(entry, "id", t.id, "path", or_null(t.path), "side", or_null(t.side), "line", or_null(t.line),
               "startLine", or_null(t.startLine), "outdated", t.outdated, "resolved", t.resolved);
    OrderedJson comments = OrderedJson::array();
    for (const auto& c : t.comments) comments.push_back(serialize_pr_comment(c));
    entry["comments"] = std::move(comments);
    // Written only when true, so a missing member means that the thread's comments are not marked
    // as cut short.
    if (t.truncated) entry["truncated"] = true;
    out.push_back(std::move(entry));
  }
  return to_compact(out);
}

}  // namespace q7::forge
