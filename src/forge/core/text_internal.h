// Small text and JSON helpers of the code-host area: redaction, cutting error texts, encodings, the
// readers of host answers and of ids. Pure functions; any thread; none fails except as stated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/forge.h"
#include "util/json.h"
#include "util/redact.h"
#include "util/text.h"

namespace q7::forge {

/// Every occurrence of `secret` (longer than 3 bytes) becomes "[redacted]", and so do its percent-encoded and
/// JSON-escaped forms, which hosts echo in addresses and error bodies.
std::string redact_secret(std::string text, std::string_view secret);
/// The message redacted; kind and retry second stay.
ForgeError redact_forge_error(ForgeError error, std::string_view secret);

/// The 32-byte SHA-256 digest.
std::string sha256_bytes(std::string_view text);

/// 7 to 64 hex digits (either case).
bool is_commit_id(std::string_view text);

/// An unsigned decimal: digits after an optional leading "+", no overflow.
std::optional<uint64_t> parse_u64_text(std::string_view text);
/// `parse_u64_text` of a text that may be absent (a cleared choice, such as no milestone), absent giving 0.
std::optional<uint64_t> parse_u64_text_or_zero(const std::optional<std::string>& text);
/// Visible ASCII, space or tab only.
bool is_header_text(std::string_view value);

// Host answer readers.
/// The value at a JSON pointer ("/a/0/b"), or null when there is none.
const Json* json_find(const Json& value, std::string_view pointer);
/// The member `key` of an object, or null when it is missing or `object` is not one.
const Json* json_member_at(const Json& object, const char* key);
std::string json_str(const Json& value, const char* pointer);
std::optional<std::string> json_opt_str(const Json& value, const char* pointer);
uint64_t json_u64_or_zero(const Json& value, const char* pointer);
/// A whole number of zero or more at a JSON pointer; none when missing, negative, fractional or not a number.
std::optional<uint64_t> json_u64_at(const Json& value, const char* pointer);
/// The same for the member `key` of an object (none when `object` is not one).
std::optional<uint64_t> json_u64_member(const Json& object, const char* key);
/// The body as one JSON value; "unexpected response: <parser error>" (network) otherwise, secrets redacted.
ForgeResult<Json> parse_json_answer(std::string_view body, const std::vector<std::string>& secrets = {});
ForgeResult<uint64_t> parse_u64_id(std::string_view text);
/// (pending, id): "draft:42" is (true, 42).
ForgeResult<std::pair<bool, uint64_t>> parse_comment_id(std::string_view text);
bool is_valid_opaque_id(std::string_view text);
std::string encode_url_segment(std::string_view text);
std::string encode_path_segments(std::string_view path);
std::optional<uint64_t> parse_timestamp_ms(std::string_view text);
bool is_valid_project_path(std::string_view path);
/// A valid project path of exactly two segments: owner (or workspace, or project key) and repository.
bool is_owner_and_name_project(std::string_view path);
/// The text's form-encoding (space as "+").
std::string form_encode(std::string_view text);

// Small text functions of the pull-request paths.
struct PrRef {
  std::string host;
  std::string project;
  uint64_t number = 0;
};
std::string fmt_pr_ref(const PrRef& ref);
std::string close_query_braces(std::string text);

struct PrStateCapabilities {
  std::string closeLabel = "Close";
  std::string reopenLabel = "Reopen";
  std::string reviewedHeadSource = "local";
  bool autoMerge = false;
  bool draftToggle = false;
  bool closePr = false;
  bool reopenPr = false;
  bool editReviewers = false;
  bool editAssignees = false;
  bool approveBlockedByAutoMerge = false;
  bool editText = false;
  bool editLabels = false;
  bool rerequestReview = false;
  bool createPr = false;
};

/// Step reader of a scopes header: each call gives the next non-empty trimmed piece between commas.
class ScopeReader {
 public:
  explicit ScopeReader(std::string_view header) : text_(header) {}
  std::optional<std::string> next_scope();

 private:
  std::string_view text_;
  size_t at_ = 0;
  bool done_ = false;
};

/// The sentence a failure text ("auth:...") shows as where a person reads it: a repository's row, a warning.
std::string describe_forge_error(std::string_view text);

/// A JSON number that is a non-negative whole number fitting 64 bits (never a string, fraction or negative).
std::optional<uint64_t> json_numeric_id(const Json& value);
/// A host's error list joined with "; "; none unless an array.
std::optional<std::string> forge_error_text(const Json* errors);

}  // namespace q7::forge
