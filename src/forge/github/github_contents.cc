// GitHub's file at a commit, asked for as the raw type; a host or proxy that ignores that type answers the
// contents record instead, whose bytes come as base64.
#include <fmt/format.h>

#include "forge/core/host_support.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/text_internal.h"
#include "forge/github/github_internal.h"
#include "util/base64.h"
#include "util/text.h"

namespace q7::forge {
namespace {

constexpr std::string_view kRawType = "application/vnd.github.raw";

// Only the media type counts, lowered and without its parameters: "Application/vnd.github.raw;
// charset=utf-8" is compared as "application/vnd.github.raw". A missing header gives an empty
// type, which matches neither name, so the answer is then read as a contents record.
bool came_raw(const ForgeResponse& answer) {
  std::string type = ascii_lower(http::header_value(answer.headers, "content-type").value_or(""));
  std::string_view media = trim_unicode_space(std::string_view(type).substr(0, type.find(';')));
  return media == kRawType || media == "application/vnd.github.v3.raw";
}

// Type, encoding and decoding are checked in turn, so that a folder's listing, a page that is not
// JSON or a record without its bytes becomes an error instead of passing for the file's contents.
ForgeResult<std::string> contents_record_bytes(const ForgeResponse& answer, const ForgeAuth& auth) {
  auto record = parse_json_answer(answer.body, auth.secrets());
  if (!record || !record->is_object() || json_str(*record, "/type") != "file") {
    return std::unexpected(ForgeError::network("the code host answered neither the raw file nor its contents"));
  }
  // Checked before decoding, because text under another encoding could still decode, to an empty
  // or wrong file.
  if (json_str(*record, "/encoding") != "base64") {
    return std::unexpected(ForgeError::network("the code host answered the file's contents without its bytes"));
  }
  auto bytes = base64_decode_lines(json_str(*record, "/content"));
  if (!bytes) return std::unexpected(ForgeError::network("the code host answered unreadable file contents"));
  return std::move(*bytes);
}

}  // namespace

ForgeResult<LocalBlob> github_file_content(ForgeState& state, const PrTarget& target, std::string_view sha,
                                           std::string_view path) {
  auto repo = github_repo_url(target.key.host, target.key.project);
  if (!repo) return std::unexpected(repo.error());
  auto url = fmt::format("{}/contents/{}?ref={}", *repo, encode_path_segments(path), encode_url_segment(sha));
  auto answer = forge_send_checked(*state.http, url, target.auth, {{"accept", std::string(kRawType)}});
  if (!answer) return std::unexpected(answer.error());
  // The header decides, not the body: a JSON file fetched raw would itself parse as JSON. Both
  // roads end in decode_file_blob, so the caller gets the same kind of blob from either.
  if (came_raw(*answer)) return decode_file_blob(answer->body);
  auto bytes = contents_record_bytes(*answer, target.auth);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_file_blob(*bytes);
}

}  // namespace q7::forge
