// Azure DevOps files: the latest iteration, the changed files of an iteration (paged, kept for the process), items
// and blobs by object id under a size limit, and one file's diff computed here from its two versions.
#include <fmt/format.h>

#include "forge/azure/azure_internal.h"
#include "forge/core/account_views_internal.h"
#include "forge/core/host_support.h"
#include "forge/core/line_diff.h"
#include "forge/core/text_internal.h"
#include "util/runtime.h"

namespace q7::forge {
namespace {

// Each page asks for 2000 entries, so five pages cover up to 10,000 changes before the list is
// marked as truncated.
constexpr uint32_t kAzureChangePages = 5;
constexpr size_t kAzureChangesCacheBound = 200;

// The host writes paths as "/src/a.c" while the rest of the code uses "src/a.c". Text made of
// slashes alone becomes empty, which callers treat as no path.
std::string azure_strip_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

ForgeResult<std::string> azure_repo_or_error(const AccountApiRef& view, const PrKey& key) {
  return azure_repo_api_url(view, key);
}

std::string azure_too_large_line(std::string_view host) {
  return fmt::format("Diff too large to compute here: open the pull request on {}\n", host);
}

}  // namespace

// Folders are recognised in two ways, since an entry may carry the folder flag, the "tree" object
// type or both. They have no content to diff, so they give no change.
std::optional<AzureChange> azure_read_change_entry(const Json& entry) {
  const Json* folder = json_find(entry, "/item/isFolder");
  if ((folder != nullptr && folder->is_boolean() && folder->get<bool>()) ||
      json_str(entry, "/item/gitObjectType") == "tree") {
    return std::nullopt;
  }
  std::string path = azure_strip_leading_slashes(json_str(entry, "/item/path"));
  if (path.empty()) return std::nullopt;
  AzureChange change{.path = path};
  std::string type = json_str(entry, "/changeType");
  // The change type can hold several words, so the order of the tests decides: "edit, rename"
  // gives "renamed", and a delete wins over everything else it is combined with. A type that
  // matches none of them, or an empty one, gives "modified".
  change.status = type.find("delete") != std::string::npos   ? "deleted"
                  : type.find("add") != std::string::npos    ? "added"
                  : type.find("rename") != std::string::npos ? "renamed"
                                                             : "modified";
  std::string old_path = azure_strip_leading_slashes(json_str(entry, "/originalPath"));
  // Set just for a real move. Readers fall back to the current path when it is missing, so an
  // equal path would add nothing.
  if (!old_path.empty() && old_path != path) change.oldPath = old_path;
  change.changeTrackingId = json_u64_or_zero(entry, "/changeTrackingId");
  // An id that fails the check is dropped and the change itself is kept; azure_pr_file_diff then
  // looks the object up by path.
  if (auto object = json_opt_str(entry, "/item/objectId"); object && is_object_id(*object)) change.objectId = object;
  return change;
}

std::vector<AzureChange> azure_parse_changes(const std::vector<Json>& entries) {
  std::vector<AzureChange> out;
  for (const auto& entry : entries) {
    if (auto change = azure_read_change_entry(entry)) out.push_back(std::move(*change));
  }
  return out;
}

// The source commit is checked here because callers read files at it. Having no iterations is an
// error, since neither the file list nor a diff can be built without one.
ForgeResult<AzureIteration> azure_latest_iteration(ForgeState& state, const AccountApiRef& view, const PrKey& key) {
  auto listed = azure_list_iterations(state, view, key);
  if (!listed) return std::unexpected(listed.error());
  auto latest = azure_parse_latest_iteration(listed->second);
  if (!latest || !is_object_id(latest->source_commit)) {
    return std::unexpected(ForgeError::network("the pull request has no iterations"));
  }
  return *latest;
}

// Pages through the changes of one iteration and keeps the result for the process. The key holds
// the account as well as the repository, number and iteration, so one account is not served what
// another was allowed to read. A new push has a new iteration id and so misses the cache.
ForgeResult<AzureChangedFiles> azure_iteration_changes(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                       uint64_t iteration) {
  auto repository = azure_repo_api_url(view, key);
  if (!repository) return std::unexpected(repository.error());
  AzureProcessState& memory = azure_process_state();
  AzureChangesKey cache_key{view.account_id, std::move(*repository), key.number, iteration};
  {
    // Held for the lookup alone, so other threads are not blocked during the requests below. Two
    // callers may therefore fetch the same iteration at once; the later one simply stores its
    // result over the first.
    MutexLock lock(memory.mutex);
    if (auto it = memory.iteration_changes.find(cache_key); it != memory.iteration_changes.end()) return it->second;
  }
  std::vector<Json> entries;
  bool truncated = false;
  size_t refused = 0;
  uint64_t skip = 0;
  for (uint32_t page = 0;; ++page) {
    // Tested before a sixth request, so it is reached just when the fifth page still pointed to
    // more. A list that ends on the fifth page is not truncated.
    if (page == kAzureChangePages) {
      truncated = true;
      break;
    }
    auto url = azure_pr_resource_url(view, key, fmt::format("iterations/{}/changes", iteration),
                                     fmt::format("$top=2000&$skip={}&$compareTo=0", skip));
    if (!url) return std::unexpected(url.error());
    auto answer = azure_get_json(state, view, *url);
    if (!answer) return std::unexpected(answer.error());
    if (const Json* list = json_find(*answer, "/changeEntries"); list != nullptr) {
      for (const Json* entry : json_records(*list, refused)) entries.push_back(*entry);
    }
    const Json* next = json_find(*answer, "/nextSkip");
    // The offset must grow or the loop ends. From skip 0 a next of 2000 reads a second page; if
    // that page answers 2000 again, it stops instead of reading the same entries over. The signed
    // test comes first, so a negative number is not read as a huge unsigned one.
    if (next == nullptr || !next->is_number_integer() || next->get<int64_t>() <= 0 || next->get<uint64_t>() <= skip) {
      break;
    }
    skip = next->get<uint64_t>();
  }
  AzureChangedFiles result{.files = azure_parse_changes(entries), .truncated = truncated, .refused = refused};
  MutexLock lock(memory.mutex);
  // The map is emptied as a whole instead of tracking age: it can reach 201 entries, and the next
  // insert clears it and starts at one. Failed reads return earlier, so errors are not stored, but
  // a truncated list is stored with its flag.
  if (memory.iteration_changes.size() > kAzureChangesCacheBound) memory.iteration_changes.clear();
  memory.iteration_changes[cache_key] = result;
  return result;
}

// Resolves a path at a commit to an object id. An empty optional means the file is not there,
// which diffs need for added and deleted files; an error means the question could not be answered.
ForgeResult<std::optional<std::string>> azure_get_item(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                                       std::string_view commit, std::string_view path) {
  if (!is_object_id(commit)) return std::unexpected(ForgeError::bad("invalid commit id"));
  auto repo = azure_repo_or_error(view, key);
  if (!repo) return std::unexpected(repo.error());
  std::string url = fmt::format(
      "{}/items?path={}&versionDescriptor.version={}&versionDescriptor.versionType=commit&"
      "api-version={}",
      *repo, encode_url_segment("/" + std::string(path)), commit, kAzureVersionPlaceholder);
  auto answer = azure_get_json(state, view, url);
  if (!answer) {
    // The not-found answer is turned into an empty result here, so callers need not tell it apart
    // from real failures.
    if (answer.error().kind == ForgeErrorKind::kNotFound) return std::optional<std::string>();
    return std::unexpected(answer.error());
  }
  auto object = json_opt_str(*answer, "/objectId");
  if (!object || !is_object_id(*object)) return std::optional<std::string>();
  return object;
}

// Works in two requests, the size first and then the bytes, so a large file is turned down before
// it is downloaded. Being too large is a normal result with the flag and size set, not an error.
ForgeResult<AzureBlob> azure_get_blob(ForgeState& state, const AccountApiRef& view, const PrKey& key,
                                      std::string_view blob, uint64_t limit) {
  if (!is_object_id(blob)) return std::unexpected(ForgeError::bad("invalid blob id"));
  auto repo = azure_repo_or_error(view, key);
  if (!repo) return std::unexpected(repo.error());
  auto meta =
      azure_get_json(state, view, fmt::format("{}/blobs/{}?api-version={}", *repo, blob, kAzureVersionPlaceholder));
  if (!meta) return std::unexpected(meta.error());
  const Json* size = json_find(*meta, "/size");
  // A negative size is refused before the value is read as unsigned below, where it would pass for
  // an enormous file.
  if (!meta->is_object() || size == nullptr || !size->is_number_integer() || size->get<int64_t>() < 0) {
    return std::unexpected(ForgeError::network("unexpected blob shape"));
  }
  // A file exactly at the limit is still read.
  if (size->get<uint64_t>() > limit) return AzureBlob{.too_large = true, .size = size->get<uint64_t>()};
  // This request does not go through azure_get_json, so the version is written out for the view
  // and the status is checked by hand further down.
  std::string url = fmt::format("{}/blobs/{}?$format=octetstream&api-version={}", *repo, blob, azure_api_version(view));
  auto answer = forge_send_size_limited(*state.http, url, *view.auth, {{"accept", "application/octet-stream"}}, limit);
  if (!answer) {
    // The download has its own limit in case the body is larger than the announced size. The case
    // is recognised by the message text, so that wording and this comparison must change together;
    // otherwise it would surface as a plain error.
    if (answer.error().kind == ForgeErrorKind::kBad && answer.error().message == "the file is too large") {
      return AzureBlob{.too_large = true, .size = size->get<uint64_t>()};
    }
    return std::unexpected(answer.error());
  }
  auto checked = check_azure_status(std::move(*answer), view.auth->secrets());
  if (!checked) return std::unexpected(checked.error());
  return AzureBlob{.bytes = checked->capped_body.value_or(checked->body)};
}

// Joins the two steps above and keeps their three outcomes apart: an error, no such file, and a
// blob that may be flagged as too large.
ForgeResult<std::optional<AzureBlob>> azure_file_at_commit(ForgeState& state, const AccountApiRef& view,
                                                           const PrKey& key, std::string_view commit,
                                                           std::string_view path, uint64_t limit) {
  auto object = azure_get_item(state, view, key, commit, path);
  if (!object) return std::unexpected(object.error());
  if (!*object) return std::optional<AzureBlob>();
  auto blob = azure_get_blob(state, view, key, **object, limit);
  if (!blob) return std::unexpected(blob.error());
  return std::optional<AzureBlob>(std::move(*blob));
}

ForgeResult<std::string> azure_compute_file_diff(const AzureFileSides& sides, std::string_view web_host) {
  bool too_large = (sides.old_side && sides.old_side->too_large) || (sides.new_side && sides.new_side->too_large);
  // A header with a notice takes the place of the diff, so the file still appears in the combined
  // text and the reader is told where to look.
  if (too_large) return render_diff_header(sides.old_path, sides.new_path) + azure_too_large_line(web_host);
  // Hands out views into the blobs without copying them, so the sides must stay alive and
  // unchanged until the blocking call has returned. A missing side stays distinct from an empty
  // file.
  auto content = [](const std::optional<AzureBlob>& side) {
    return side ? std::optional<std::string_view>(side->bytes) : std::nullopt;
  };
  auto computed = run_blocking([&] {
    return compute_line_diff(sides.old_path, sides.new_path, content(sides.old_side), content(sides.new_side));
  });
  if (!computed) return std::unexpected(ForgeError::network("diff failed: " + computed.error()));
  // The diff itself may give up even when both files are within the byte limit. The text it
  // returned is kept and the same notice is added to it.
  if (computed->kind == LineDiffKind::kTooLarge) return computed->text + azure_too_large_line(web_host);
  return std::move(computed->text);
}

// A path is required because each diff costs its own reads of both versions. The change list comes
// from the process cache when it can, so opening several files of one iteration does not page
// through the changes again.
ForgeResult<std::string> azure_pr_file_diff(ForgeState& state, const PrTarget& target,
                                            const std::optional<std::string>& path) {
  if (!path) return std::unexpected(ForgeError::bad("open a file: Azure DevOps diffs are computed per file"));
  AccountApiRef view = account_api_ref(target);
  auto latest = azure_latest_iteration(state, view, target.key);
  if (!latest) return std::unexpected(latest.error());
  auto changes = azure_iteration_changes(state, view, target.key, latest->id);
  if (!changes) return std::unexpected(changes.error());
  // Matched by the current path: asking for the old name of a renamed file ends as not found.
  auto entry = std::ranges::find(changes->files, *path, &AzureChange::path);
  if (entry == changes->files.end())
    return std::unexpected(ForgeError::notfound("the file is not part of this pull request"));
  AzureFileSides sides{.old_path = entry->oldPath.value_or(*path), .new_path = path};
  if (entry->status == "deleted") {
    sides.new_path.reset();
  } else {
    // The id from the change list saves a request; the lookup by path is needed just when the
    // entry carried no usable one.
    std::optional<std::string> object = entry->objectId;
    if (!object) {
      auto item = azure_get_item(state, view, target.key, latest->source_commit, *path);
      if (!item) return std::unexpected(item.error());
      object = *item;
    }
    if (object) {
      auto blob = azure_get_blob(state, view, target.key, *object, kLineDiffMaxBytes);
      if (!blob) return std::unexpected(blob.error());
      sides.new_side = std::move(*blob);
    }
  }
  if (entry->status == "added") {
    sides.old_path.reset();
  } else {
    // The old version is read at the commit shared with the target branch, not at that branch's
    // tip, so later work on the target does not show up as part of this pull request. A renamed
    // file is read under its old path.
    auto base =
        azure_file_at_commit(state, view, target.key, latest->common_commit, *sides.old_path, kLineDiffMaxBytes);
    if (!base) return std::unexpected(base.error());
    sides.old_side = std::move(*base);
  }
  return azure_compute_file_diff(sides, target.account.host);
}

ForgeResult<std::vector<PrFileEntry>> azure_files(ForgeState& state, const PrTarget& target) {
  AccountApiRef view = account_api_ref(target);
  auto latest = azure_latest_iteration(state, view, target.key);
  if (!latest) return std::unexpected(latest.error());
  auto changes = azure_iteration_changes(state, view, target.key, latest->id);
  if (!changes) return std::unexpected(changes.error());
  std::vector<PrFileEntry> out;
  for (const auto& change : changes->files) {
    out.push_back(
        {.path = change.path, .oldPath = change.oldPath, .status = change.status, .blobSha = change.objectId});
  }
  // Entries the host sent in an unusable shape are missing from the list, so their number is
  // reported separately.
  note_refused_elements(state, "files", target.account.host, target, changes->refused, "file", "files");
  return out;
}

}  // namespace q7::forge
