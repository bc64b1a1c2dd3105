/*
 * Turns what code hosts answer into the records and outcomes the rest of the forge layer works
 * with. Writes go out through `forge_send_write`, and `write_outcome_of` sorts each answer by
 * whether the host took it, refused it or left it in doubt. On the reading side, small helpers
 * pick members out of JSON without failing on an unexpected shape, count the elements a host
 * withheld, and fill inbox sections, file entries, labels and check times. The one state kept
 * between calls here is the count of refused elements in `ForgeState`, guarded by its mutex.
 */
#include "forge/core/host_support.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "forge/core/check_runs_internal.h"
#include "forge/core/diffs_internal.h"
#include "forge/core/host_records.h"
#include "forge/core/label_readers_internal.h"
#include "forge/core/text_internal.h"
#include "util/log.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

// CI servers write their times loosely: "t" or a space between date and time, and sometimes no offset (both
// ends of one check then share the server's zone, so reading them as UTC keeps the difference right).
std::optional<uint64_t> check_time_ms(std::string text) {
  // Index 10 is the separator after a ten-character date, as in "2024-05-01 10:00:00".
  if (text.size() > 10 && (text[10] == 't' || text[10] == ' ')) text[10] = 'T';
  if (text.size() >= 19) {
    // Nineteen characters reach the end of the seconds; a fraction of any length is stepped over
    // as well. Only when nothing follows is 'Z' added, so "2024-05-01 10:00:00.25" becomes
    // "2024-05-01T10:00:00.25Z", while a text ending in "Z" or "+02:00" keeps its own offset.
    size_t end = 19;
    if (end < text.size() && text[end] == '.') {
      ++end;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
    if (end == text.size()) text += 'Z';
  }
  return parse_timestamp_ms(text);
}

}  // namespace

WriteOutcome forge_send_write(ForgeHttp& http, ForgeRequest request) {
  // Copied out first because `request` is moved in the next statement, and the order in which call
  // arguments are evaluated is not fixed.
  const ForgeAuth* auth = request.auth;
  return write_outcome_of(forge_execute(http, std::move(request)), auth);
}

WriteOutcome write_outcome_of(ForgeResult<ForgeResponse> answer, const ForgeAuth* auth) {
  if (!answer) {
    // After a network failure the host may already have carried out the write, so it is neither
    // confirmed nor refused. Errors of other kinds are returned as definite failures.
    if (answer.error().kind == ForgeErrorKind::kNetwork) return WriteUnknown{answer.error().message};
    return answer.error();
  }
  uint16_t status = answer->status;
  if (status >= 200 && status <= 299) return WriteConfirmed{};
  std::vector<std::string> secrets = auth != nullptr ? auth->secrets() : std::vector<std::string>{};
  // A clock before 1970 is clamped to 0, since a negative value would turn into a huge unsigned
  // time.
  auto now_s = static_cast<uint64_t>(std::max<int64_t>(unix_millis_now(), 0)) / 1000;
  // A refused write says why and until when, as a refused read does.
  if (rate_limit_from_headers(status, answer->headers, now_s)) {
    return forge_error_from_response(status, answer->headers, answer->body, secrets);
  }
  // The host may have applied the change before it failed, so the caller must check rather than
  // assume a refusal. This stands after the rate test, so an answer recognised as a rate limit
  // counts as refused whatever its status.
  if (status >= 500) return WriteUnknown{fmt::format("HTTP {}", status)};
  if (status == 400 || status == 405 || status == 406 || status == 409 || status == 422) {
    ForgeError error = forge_error_from_response(status, answer->headers, answer->body, secrets);
    // The host's words without the kind the generic reader gave them.
    return ForgeError::bad(std::move(error.message));
  }
  // What is left here are statuses such as 401, 403 and 404. Without a sign-in `secrets` is empty
  // and the plain check is enough; with one, the redacting check is used.
  if (auth == nullptr) {
    auto checked = forge_check_status(std::move(*answer), secrets);
    return checked ? WriteOutcome(WriteConfirmed{}) : WriteOutcome(checked.error());
  }
  auto checked = forge_check_status_redacted(std::move(*answer), *auth);
  return checked ? WriteOutcome(WriteConfirmed{}) : WriteOutcome(checked.error());
}

std::optional<std::string> trim_to_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_space(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> join_commit_message(const std::optional<std::string>& title,
                                               const std::optional<std::string>& message) {
  auto t = trim_to_option(title);
  auto m = trim_to_option(message);
  // The blank line separates subject from body in a commit message: "Fix" and "Details" give
  // "Fix\n\nDetails".
  if (t && m) return *t + "\n\n" + *m;
  if (t) return t;
  return m;
}

std::optional<uint64_t> check_duration(const std::optional<std::string>& started,
                                       const std::optional<std::string>& completed) {
  if (!started || !completed) return std::nullopt;
  auto from = check_time_ms(*started);
  auto to = check_time_ms(*completed);
  if (!from || !to) return std::nullopt;
  // Subtracting as signed numbers lets a reversed pair come out negative instead of wrapping
  // round. The division cuts before the sign test: 1999 ms gives 1, and an end 500 ms before its
  // start gives 0 rather than none.
  int64_t seconds = (static_cast<int64_t>(*to) - static_cast<int64_t>(*from)) / 1000;
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

TimelineItem new_timeline_item(std::string id, std::optional<Person> actor, std::string at, std::string kind) {
  return {.id = std::move(id), .kind = std::move(kind), .actor = std::move(actor), .at = std::move(at)};
}

LocalBlob decode_file_blob(std::string_view bytes) {
  LocalBlob blob = blob_content_from_bytes(bytes);
  // Only the text goes; the size and the not-binary flag stay, which is how an oversized text file
  // differs from a binary one. The size compared is that of the host's bytes, not of the repaired
  // UTF-8.
  if (blob.size > kBlobTextCap) blob.text.reset();
  return blob;
}

void finish_file_entry(PrFileEntry& entry, std::string_view content, const FileMarks& marks) {
  // The fingerprint must be set before the marks are compared with it below. Marks are looked up
  // by path, so a file renamed since it was viewed finds none under its new name and reads
  // "unviewed".
  entry.blobSha = diff_fingerprint(entry.path, content);
  auto mark = marks.find(entry.path);
  if (mark == marks.end()) {
    entry.viewed = "unviewed";
  } else {
    entry.viewed = mark->second == *entry.blobSha ? "viewed" : "changedSinceViewed";
  }
}

const std::vector<std::string>& inbox_section_ids() {
  static const std::vector<std::string> ids = {"needsReview", "returned", "approved", "waiting", "drafts"};
  return ids;
}

std::vector<InboxSection> empty_inbox_sections() {
  std::vector<InboxSection> sections;
  for (const auto& id : inbox_section_ids()) sections.push_back({.id = id});
  return sections;
}

// The pointers lead into `list`, which must outlive them and stay unmodified. `refused` is added
// to, not reset, so one counter can run over several pages.
std::vector<const Json*> json_records(const Json& list, size_t& refused) {
  std::vector<const Json*> records;
  if (!list.is_array()) return records;
  for (const Json& element : list) {
    if (element.is_object()) {
      records.push_back(&element);
    } else {
      ++refused;
    }
  }
  return records;
}

void note_refused_inbox_results(std::vector<InboxSection>& sections, std::string_view id, std::string_view host,
                                size_t refused) {
  if (refused == 0) return;
  auto section = std::ranges::find(sections, id, &InboxSection::id);
  // An id without a section drops the note quietly.
  if (section == sections.end()) return;
  section->notes.push_back(
      {.text = fmt::format("{} {} not shown: {} refused {}", refused, refused == 1 ? "result" : "results", host,
                           refused == 1 ? "it" : "them")});
}

void log_refused_elements(std::string_view host, const PrTarget& target, size_t refused, std::string_view one,
                          std::string_view many) {
  if (refused == 0) return;
  log_line(fmt::format("q7 forge: {} refused {} {} of {}; {} not shown", host, refused, refused == 1 ? one : many,
                       target.key.canonical(), refused == 1 ? "it is" : "they are"));
}

void note_refused_elements(ForgeState& state, std::string_view list, std::string_view host, const PrTarget& target,
                           size_t refused, std::string_view one, std::string_view many) {
  {
    // The lock covers only the map update and is released before the log line is written.
    MutexLock lock(state.refused_elements.mutex);
    auto& kept = state.refused_elements.value;
    const std::string key = refused_list_key(list, target);
    if (refused == 0) {
      // A clean read removes the entry, so a count from an earlier read does not linger.
      kept.erase(key);
    } else {
      kept.insert_or_assign(key, refused);
    }
  }
  log_refused_elements(host, target, refused, one, many);
}

std::vector<LabelOption> collect_labels(const Json& values) {
  std::vector<LabelOption> labels;
  if (!values.is_array()) return labels;
  for (const Json& value : values) labels.push_back(read_label_record(value));
  return labels;
}

ForgeResult<LabelOptions> read_paged_label_options(ForgeState& state, const PrTarget& target, const std::string& base,
                                                   std::string_view milestone_state,
                                                   const ForgeResult<std::string>& current, const char* id_key) {
  auto labels = forge_get_all_pages(*state.http, target.auth, base + "/labels?per_page=100");
  if (!labels) return std::unexpected(labels.error());
  auto milestones = forge_get_json(
      *state.http, fmt::format("{}/milestones?state={}&per_page=100", base, milestone_state), target.auth);
  if (!milestones) return std::unexpected(milestones.error());
  // `current` is an address that may itself hold an error. Such an error fails the whole call,
  // whereas a failed read at a good address below only leaves `options.current` unset.
  if (!current) return std::unexpected(current.error());
  LabelOptions options;
  for (const Json& label : labels->items) options.labels.push_back(read_label_record(label));
  log_refused_elements(target.account.host, target, labels->refused, "label", "labels");
  options.milestones = read_milestone_list(*milestones, id_key);
  if (auto holder = forge_get_json(*state.http, *current, target.auth)) {
    options.current = read_current_milestone(*holder, id_key);
  }
  return options;
}

LocalBlob blob_content_from_bytes(std::string_view bytes) {
  // `substr` stops at the end of shorter input, so an empty file counts as text. A first NUL at
  // index 8000 or later is not noticed.
  if (bytes.substr(0, 8000).find('\0') != std::string_view::npos) return {std::nullopt, bytes.size(), true};
  return {to_valid_utf8(bytes), bytes.size(), false};
}

bool inbox_wants(const std::optional<std::vector<std::string>>& projects, const PrSummary& summary) {
  return !projects || std::ranges::find(*projects, summary.project) != projects->end();
}

void place_in_section(std::vector<InboxSection>& sections, std::string_view id, PrSummary summary) {
  // `id` must name a section present in `sections`, as those built by `empty_inbox_sections` are;
  // the search result is used directly.
  auto section = std::ranges::find(sections, id, &InboxSection::id);
  section->items.push_back(std::move(summary));
  section->total += 1;
}

const Json& json_array_or_empty(const Json& answer) {
  // Static, so the returned reference stays valid after the call; otherwise the result lives only
  // as long as `answer`.
  static const Json empty = Json::array();
  return answer.is_array() ? answer : empty;
}

const Json& json_member(const Json& node, const char* key) {
  // Shared null for every miss, which lets lookups be chained through absent members without
  // checks in between.
  static const Json null_json;
  if (!node.is_object()) return null_json;
  auto it = node.find(key);
  return it == node.end() ? null_json : *it;
}

std::optional<uint64_t> json_unsigned(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The sign is tested only on values stored as signed: an unsigned 2^63 read as `int64_t` would
  // look negative and be wrongly turned away. Fractions such as 3.0 already failed the integer
  // test.
  if (!value.is_number_unsigned() && value.get<int64_t>() < 0) return std::nullopt;
  return value.get<uint64_t>();
}

std::optional<std::string> json_text_member(const Json& node, const char* key) {
  const Json& value = json_member(node, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

void set_check_link(CheckRun& run, std::string_view host, const std::optional<std::string>& link) {
  CheckLink classified = classify_check_link(host, link);
  run.url = std::move(classified.url);
  run.external = std::move(classified.external);
}

void sort_check_runs(std::vector<CheckRun>& checks) { std::ranges::stable_sort(checks, check_run_less); }

ForgeResult<void> check_comment_id(std::string_view id) {
  if (!is_valid_opaque_id(id)) return std::unexpected(ForgeError::bad("invalid id"));
  return {};
}

const Json* find_review_by_author(const Json& nodes, std::string_view login) {
  if (!nodes.is_array()) return nullptr;
  for (const auto& node : nodes) {
    auto author = json_opt_str(node, "/author/login");
    // A node without a readable author login is passed over. The result points into `nodes`, so it
    // must not outlive them.
    if (author && ascii_lower(*author) == ascii_lower(login)) return &node;
  }
  return nullptr;
}

ForgeResult<ForgeResponse> send_merge_call(ForgeState& state, const PrTarget& target, MergeCall call) {
  ForgeRequest request{.timeout = kMergeTimeout,
                       .body = std::move(call.body),
                       .method = std::move(call.method),
                       .url = std::move(call.url),
                       .auth = &target.auth};
  return forge_execute(*state.http, std::move(request));
}

}  // namespace q7::forge
