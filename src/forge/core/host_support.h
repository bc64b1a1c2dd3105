// What the code hosts' readers and writes share: how a write's answer reads (taken, uncertain, refused), the
// merge commit text, timeline items and check durations, file blobs, the viewed state of a listed file, the empty
// inbox sections and the paged label lists of the REST hosts.
// Threads: the readers are pure; the rest blocks on requests (call them off the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forge/core/host_records.h"
#include "forge/core/http_internal.h"
#include "forge/core/pulls_internal.h"

namespace q7::forge {

/// Sends one write and sorts its outcome: a network failure or an answer of 500 and above is unknown; 2xx is
/// confirmed; a rate answer fails as rate "HTTP <status>"; 400, 405, 406, 409 and 422 fail bad with the host's
/// text; every other status fails as the status check makes it. Credential secrets never reach a message.
WriteOutcome forge_send_write(ForgeHttp& http, ForgeRequest request);
/// The same sorting of an answer already sent (or of the failure to send it).
WriteOutcome write_outcome_of(ForgeResult<ForgeResponse> answer, const ForgeAuth* auth);
/// Absent when absent or blank; otherwise trimmed of Unicode white space.
std::optional<std::string> trim_to_option(const std::optional<std::string>& text);
/// Both trimmed; none, one, or "title\n\nmessage".
std::optional<std::string> join_commit_message(const std::optional<std::string>& title,
                                               const std::optional<std::string>& message);
TimelineItem new_timeline_item(std::string id, std::optional<Person> actor, std::string at, std::string kind);
/// Whole seconds from `started` to `completed` (RFC 3339 times), cut toward zero; none when either is missing
/// or unreadable, or when the result is negative.
std::optional<uint64_t> check_duration(const std::optional<std::string>& started,
                                       const std::optional<std::string>& completed);
/// A file's bytes as the interface gets them: binary when a NUL stands among the first 8000 bytes, else the
/// text (invalid UTF-8 replaced); the size always. Over `kBlobTextCap` the text is left out.
LocalBlob decode_file_blob(std::string_view bytes);
/// Sets `blobSha` from the path and `content`, and `viewed` from the marks: no mark "unviewed", the same
/// fingerprint "viewed", anything else "changedSinceViewed".
void finish_file_entry(PrFileEntry& entry, std::string_view content, const FileMarks& marks);
/// "needsReview", "returned", "approved", "waiting", "drafts".
const std::vector<std::string>& inbox_section_ids();
/// The five sections, empty, in the fixed order.
std::vector<InboxSection> empty_inbox_sections();
/// Every element of a host's label list as a label record (objects or not); no list gives none.
std::vector<LabelOption> collect_labels(const Json& values);
/// The options of a host that pages its labels: every page of "{base}/labels", the milestones of that state, and
/// the milestone of the pull request read at `current` (left out when that read fails). `id_key`: the member
/// that names a milestone.
ForgeResult<LabelOptions> read_paged_label_options(ForgeState& state, const PrTarget& target, const std::string& base,
                                                   std::string_view milestone_state,
                                                   const ForgeResult<std::string>& current, const char* id_key);

// Elements a host refused to show. A host leaves null (or another bare value) in a list where it refused an
// element; readers leave such elements out instead of reading them as blank records, and count them.
/// The elements of a host's list that are objects; how many were not is added to `refused`.
std::vector<const Json*> json_records(const Json& list, size_t& refused);
/// Says in the log that `host` refused `refused` elements of a list of the pull request (`one` and `many` name
/// them); nothing when none.
void log_refused_elements(std::string_view host, const PrTarget& target, size_t refused, std::string_view one,
                          std::string_view many);
/// The same, and keeps the count as that of the latest read of the pull request's `list` ("files", "threads"),
/// which the list's command answers for the window's "not shown" note.
void note_refused_elements(ForgeState& state, std::string_view list, std::string_view host, const PrTarget& target,
                           size_t refused, std::string_view one, std::string_view many);

/// How many elements of a host's list of results (an array, or results kept from one) are not records.
template <class List>
size_t refused_records(const List& list) {
  size_t refused = 0;
  for (const Json& element : list) refused += element.is_object() ? 0 : 1;
  return refused;
}
/// Notes in the inbox section `id` that `host` refused `refused` results of the list that feeds it, in the words
/// GitHub's sections use; nothing when none. A list of the user's own pull requests, whose refused results have
/// no section of their own, is noted under "waiting".
void note_refused_inbox_results(std::vector<InboxSection>& sections, std::string_view id, std::string_view host,
                                size_t refused);

/// Whether an inbox asked for `projects` (all when none) takes the pull request.
bool inbox_wants(const std::optional<std::vector<std::string>>& projects, const PrSummary& summary);
/// Adds the pull request to the section `id`, counting it towards the section's total.
void place_in_section(std::vector<InboxSection>& sections, std::string_view id, PrSummary summary);
/// The answer when it is an array, else an empty one.
const Json& json_array_or_empty(const Json& answer);
/// The member `key` of an object; null for a missing member or a node that is no object.
const Json& json_member(const Json& node, const char* key);
/// A non-negative integer; none for anything else.
std::optional<uint64_t> json_unsigned(const Json& value);
/// The member `key` when it is a string.
std::optional<std::string> json_text_member(const Json& node, const char* key);
/// The check's address on the host, or the outside address it leads to (`classify_check_link`).
void set_check_link(CheckRun& run, std::string_view host, const std::optional<std::string>& link);
/// Failures first (`check_run_less`), the host's order kept among equals.
void sort_check_runs(std::vector<CheckRun>& checks);
/// Files above this size are answered without their text.
inline constexpr uint64_t kBlobTextCap = 2097152;
inline constexpr std::chrono::milliseconds kMergeTimeout = std::chrono::seconds(90);
/// Sends a host's merge request with the merge time-out and the target's sign-in.
ForgeResult<ForgeResponse> send_merge_call(ForgeState& state, const PrTarget& target, MergeCall call);

/// Binary when a NUL stands in the first 8000 bytes; text otherwise (invalid UTF-8 replaced).
LocalBlob blob_content_from_bytes(std::string_view bytes);

/// bad "invalid id" unless the id is opaque (1 to 200 of letters, digits and "_=+/:-").
ForgeResult<void> check_comment_id(std::string_view id);
/// The first node whose author login equals `login` ignoring ASCII case.
const Json* find_review_by_author(const Json& nodes, std::string_view login);

}  // namespace q7::forge
