// A GitLab merge request's commits, its timeline of system notes and the checks of its head pipeline.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "forge/core/host_records.h"
#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "forge/gitlab/gitlab_internal.h"
#include "util/unicode_case.h"

namespace q7::forge {
namespace {

// A failed job that is allowed to fail counts as "neutral" and so does not look like a broken
// check. Statuses not named here, such as "running" or "created", are "pending".
std::string gitlab_job_state(std::string_view status, bool allow_failure) {
  if (status == "success") return "success";
  if (status == "failed") return allow_failure ? "neutral" : "failure";
  if (status == "canceled") return "cancelled";
  if (status == "skipped") return "skipped";
  if (status == "manual") return "neutral";
  return "pending";
}

// A job's own "duration" (seconds, maybe fractional) to the nearest whole second, halves away from zero.
std::optional<uint64_t> gitlab_duration(const Json& job) {
  const Json& duration = json_member(job, "duration");
  if (!duration.is_number()) return std::nullopt;
  double seconds = duration.get<double>();
  // Written as a negated comparison so that NaN lands here too, along with zero and negative
  // values. The result is a real 0, not nullopt, so the caller does not go on to compute a
  // duration from timestamps.
  if (!(seconds > 0)) return 0;
  // The bound is 2^64, the first value that no longer fits. Converting such a double to an integer
  // is undefined, so the result is capped instead.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  // 12.5 seconds become 13 and 12.4 become 12.
  return static_cast<uint64_t>(std::round(seconds));
}

// Sums up the pipeline in one word. No status, or a manual, skipped or canceled pipeline, gives
// "none"; unlisted ones such as "running" give "pending".
std::string gitlab_rollup(const Json& pipeline) {
  const Json& status = json_member(pipeline, "status");
  if (!status.is_string()) return "none";
  const auto& text = status.get_ref<const std::string&>();
  if (text == "success") return "success";
  if (text == "failed") return "failure";
  if (text == "manual" || text == "skipped" || text == "canceled" || text.empty()) return "none";
  return "pending";
}

// Text without a newline is returned whole, because `find` then yields npos and `substr` clamps to
// the end. The carriage return of a CRLF ending is dropped too: "a\r\nb" gives "a".
std::string first_line(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Cuts after `limit` UTF-8 characters rather than bytes, so no multi-byte character is split. Text
// within the limit comes back unchanged.
std::string first_characters(std::string_view text, size_t limit) {
  size_t characters = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, and the comparison sees the count before this
    // character. With limit 2, "aéb" stops at "b" and gives "aé", which is three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && characters++ == limit)
      return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// "added <n> commit...": the number, when the word after "added " is one.
std::optional<uint64_t> added_commits(std::string_view line) {
  if (!line.starts_with("added ")) return std::nullopt;
  std::string_view rest = line.substr(6);
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  // For "added 3 commits" `rest` is "3 commits" and `word` is "3". If no blank follows, the length
  // runs past the end and `substr` clamps it.
  std::string_view word = rest.substr(start, rest.find_first_of(" \t", start) - start);
  auto count = parse_u64_text(word);
  // Both a number and the word "commit" are needed, so "added 3 labels" is not taken for a push.
  if (!count || rest.find("commit") == std::string_view::npos) return std::nullopt;
  return count;
}

}  // namespace

// Turns GitLab's system notes into timeline items, in the order given. GitLab describes these
// events in prose, so the kind is found by matching the first line of the note. Notes written by
// people are skipped.
std::vector<TimelineItem> gitlab_system_note_items(const Json& notes) {
  std::vector<TimelineItem> out;
  if (!notes.is_array()) return out;
  for (const auto& note : notes) {
    // Only a real boolean true passes; a missing flag or the string "true" does not.
    if (!note.is_object() || note.value("system", Json()) != Json(true)) continue;
    std::string line = first_line(json_str(note, "/body"));
    std::string normalized = unicode_lowercase(trim_unicode_space(line));
    // Markdown emphasis is removed so that "marked this merge request as **draft**" matches "as
    // draft". Only the copy used for matching is changed; `line` keeps its markup and case.
    std::erase_if(normalized, [](char c) { return c == '*' || c == '_'; });
    auto has = [&](std::string_view part) { return normalized.find(part) != std::string::npos; };
    // Matching at the start keeps "unapproved this merge request" out of the approval branch,
    // where a search anywhere in the text would catch it.
    auto starts = [&](std::string_view part) { return normalized.starts_with(part); };
    std::optional<Person> actor;
    if (auto author = note.find("author"); author != note.end() && !author->is_null())
      actor = gitlab_parse_person(*author);
    // The item starts out as kind "system" and keeps it unless a branch below recognises the
    // wording. A note without a usable id becomes "note:0".
    TimelineItem item = new_timeline_item(fmt::format("note:{}", json_u64_at(note, "/id").value_or(0)),
                                          std::move(actor), json_str(note, "/created_at"), "system");
    bool with_text = false;
    // The first matching branch wins, so the order counts: a note that mentions a force push is
    // never counted as added commits.
    if (has("force-push") || has("force push")) {
      item.kind = "forcePush";
    } else if (auto count = added_commits(normalized)) {
      item.kind = "commits";
      item.count = count;
    } else if (starts("approved this merge request")) {
      item.kind = "review";
      item.state = "approved";
    } else if (starts("unapproved")) {
      item.kind = "review";
      item.state = "dismissed";
    } else if (starts("requested changes")) {
      item.kind = "review";
      item.state = "changesRequested";
    } else if (starts("requested review from")) {
      item.kind = "reviewRequested";
      // The kind alone does not say whose review was requested, so the wording is kept as well.
      with_text = true;
    } else if (has("as draft") || has("work in progress")) {
      item.kind = "draft";
    } else if (has("as ready")) {
      item.kind = "ready";
    } else if (starts("merged")) {
      item.kind = "merged";
    } else if (starts("closed")) {
      item.kind = "closed";
    } else if (starts("reopened")) {
      item.kind = "reopened";
    } else {
      // An unrecognised note stays a "system" item and shows its own words.
      with_text = true;
    }
    // The text comes from `line`, not from the lowercased copy, and is limited to 200 characters.
    if (with_text) item.text = first_characters(trim_unicode_space(line), 200);
    out.push_back(std::move(item));
  }
  return out;
}

// Asks for the newest notes first and reverses the result, so the timeline runs from oldest to
// newest. Should the paging stop early, the newest notes are the ones kept.
ForgeResult<std::vector<TimelineItem>> gitlab_timeline(ForgeState& state, const PrTarget& target) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto notes = forge_get_all_pages(*state.http, target.auth, *mr + "/notes?sort=desc&order_by=created_at&per_page=100");
  if (!notes) return std::unexpected(notes.error());
  auto items = gitlab_system_note_items(Json(std::move(notes->items)));
  std::ranges::reverse(items);
  return items;
}

ForgeResult<std::vector<PrCommit>> gitlab_commits(ForgeState& state, const PrTarget& target) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto pages = forge_get_all_pages(*state.http, target.auth, *mr + "/commits?per_page=100");
  if (!pages) return std::unexpected(pages.error());
  std::vector<PrCommit> out;
  // GitLab lists a merge request's commits newest first; walking backwards puts the oldest first.
  for (auto it = pages->items.rbegin(); it != pages->items.rend(); ++it) out.push_back(read_gitlab_commit(*it));
  log_refused_elements(target.account.host, target, pages->refused, "commit", "commits");
  return out;
}

// Finds the head pipeline in the merge request and reads one page of its jobs. Without a pipeline
// the job list stays empty, but the parser still runs to fill in the head SHA and the rollup.
ForgeResult<PrChecks> gitlab_checks(ForgeState& state, const PrTarget& target) {
  auto mr = gitlab_mr_url(target);
  if (!mr) return std::unexpected(mr.error());
  auto merge_request = forge_get_json_cached(*state.http, *mr, target.auth);
  if (!merge_request) return std::unexpected(merge_request.error());
  std::vector<Json> jobs;
  size_t refused = 0;
  auto pipeline = json_u64_at(*merge_request, "/head_pipeline/id");
  if (pipeline) {
    std::optional<std::string> project;
    // The pipeline may belong to another project than the target, for example a fork, so its own
    // project id is preferred. The target's project is used only when that id is missing.
    if (auto project_id = json_u64_at(*merge_request, "/head_pipeline/project_id")) {
      auto base = api_base_for_host(ForgeKind::kGitlab, target.account.host);
      if (!base) return std::unexpected(base.error());
      project = fmt::format("{}/projects/{}", *base, *project_id);
    } else {
      auto own = gitlab_project_url(target.account.host, target.key.project);
      if (!own) return std::unexpected(own.error());
      project = *own;
    }
    auto answer = forge_get_json_cached(
        *state.http, fmt::format("{}/pipelines/{}/jobs?per_page=100", *project, *pipeline), target.auth);
    if (!answer) return std::unexpected(answer.error());
    // An answer that is no array leaves the job list empty instead of failing the call.
    if (answer->is_array()) refused = take_records(*answer, jobs);
  }
  PrChecks checks = gitlab_parse_checks(target.account.host, *merge_request, jobs);
  // Elements that could not be used as jobs are added to `hidden`, so the shown list does not pass
  // for complete.
  checks.hidden += refused;
  return checks;
}

// The body is everything after the first newline, trimmed, so the usual blank separator line
// disappears: "Fix\n\nWhy" gives "Why". A one-line message leaves it empty. The title comes from
// GitLab's own field, not from the message.
PrCommit read_gitlab_commit(const Json& commit) {
  std::string message = json_str(commit, "/message");
  PrCommit out;
  if (size_t line_end = message.find('\n'); line_end != std::string::npos) {
    out.body = trim_unicode_space(std::string_view(message).substr(line_end + 1));
  }
  out.title = json_str(commit, "/title");
  out.sha = json_str(commit, "/id");
  out.authorName = json_str(commit, "/author_name");
  out.authoredAt = json_str(commit, "/authored_date");
  return out;
}

// Builds the check list from documents already read. It expects the jobs of a single page, which
// the `truncated` test at the end relies on.
PrChecks gitlab_parse_checks(std::string_view host, const Json& merge_request, std::span<const Json> jobs) {
  PrChecks out;
  for (const Json& job : jobs) {
    const Json& allowed = json_member(job, "allow_failure");
    bool allow_failure = allowed.is_boolean() && allowed.get<bool>();
    CheckRun run;
    run.state = gitlab_job_state(json_str(job, "/status"), allow_failure);
    set_check_link(run, host, json_text_member(job, "web_url"));
    run.startedAt = json_opt_str(job, "/started_at");
    run.completedAt = json_opt_str(job, "/finished_at");
    run.id = fmt::format("job:{}", json_unsigned(json_member(job, "id")).value_or(0));
    run.name = json_str(job, "/name");
    run.group = json_opt_str(job, "/stage");
    // A job in stage "test" is then grouped as "test · allowed to fail". A job without a stage has
    // no group to extend and gets no suffix.
    if (allow_failure && run.group) *run.group += " \u00b7 allowed to fail";
    run.durationSec = gitlab_duration(job);
    // The timestamps are used only when the job reports no numeric duration; a reported 0 is kept.
    if (!run.durationSec) run.durationSec = check_duration(run.startedAt, run.completedAt);
    out.checks.push_back(std::move(run));
  }
  sort_check_runs(out.checks);
  // The SHA in `diff_refs` is preferred, and the merge request's own "sha" fills in when it is
  // absent.
  out.headSha = json_opt_str(merge_request, "/diff_refs/head_sha").value_or(json_str(merge_request, "/sha"));
  out.rollup = gitlab_rollup(json_member(merge_request, "head_pipeline"));
  // The caller asks for at most 100 jobs, so a full page means there may be more. Exactly 100 jobs
  // are therefore marked as truncated too.
  out.truncated = jobs.size() >= 100;
  return out;
}

}  // namespace q7::forge
