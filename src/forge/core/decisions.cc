/*
 * Holds the small decisions made while reading code hosts' answers and command arguments: default
 * texts, filters that keep or drop an optional value, readers for labels, milestones and authors,
 * diff slicing and sort orders. Unusable input mostly turns into an empty optional or a default,
 * while failures to report travel as error values. Shared state is touched in two places,
 * check_merge_pending for recorded merge attempts and drop_stale_pr_cache for cached details, each
 * under the mutex that belongs to its map. merging_allowed_setting reads the settings from disk on
 * each call.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>

#include "forge/core/decisions_internal.h"
#include "forge/core/hostinfo_internal.h"
#include "forge/core/hosts_internal.h"
#include "forge/core/text_internal.h"
#include "stores/settings_store.h"

namespace q7::forge {
namespace {

// An empty string counts as present and is returned as it is; own stands in for missing text
// alone.
std::string fallback(std::optional<std::string> text, std::string_view own) {
  return text ? std::move(*text) : std::string(own);
}

// The position in kOrder is the rank, 0 to 4. "success" and unknown states fall through to 5 and
// so share the last group. The loop bound must grow with the table.
int check_rank(std::string_view state) {
  constexpr std::string_view kOrder[] = {"failure", "pending", "cancelled", "neutral", "skipped"};
  for (int i = 0; i < 5; ++i) {
    if (state == kOrder[i]) return i;
  }
  return 5;
}

bool is_control(const std::string& text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // The controls U+0080 to U+009F are encoded in UTF-8 as C2 80 to C2 9F, hence the look at the
  // second byte. C2 A0, the no-break space, is not a control and passes.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

std::optional<uint64_t> as_u64(const Json& value) {
  // The sign is tested before the conversion because get<uint64_t> would turn -1 into a huge
  // number. 7 is accepted in signed or unsigned form; 1.5 and "7" give none.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<int64_t>() < 0)) return std::nullopt;
  return value.get<uint64_t>();
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

CurlUrl parse_link(const std::string& text) {
  CurlUrl url(curl_url(), &curl_url_cleanup);
  // The flag lets links with a scheme curl does not support parse as well, so their host can still
  // be named. On a parse error the handle is reset, and callers test for that.
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) url.reset();
  return url;
}

// scheme://host:port with the scheme's default port filled in, all lower-case.
std::optional<std::string> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  // With the default port filled in, an https origin written without a port equals one written
  // with 443. A scheme whose default curl does not know leaves nothing after the colon.
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + port.value_or("");
}

// The path a "diff --git" header names: after " b/", or after "a/" up to the next space.
bool header_names(std::string_view rest, std::string_view path) {
  // extract_file_diff passes the header with its line ending, which would defeat the ends_with
  // test below.
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t')) {
    rest.remove_suffix(1);
  }
  // The size test keeps the subtraction from wrapping. Demanding " b/" right before the path keeps
  // "x.cc" from matching "a/src/x.cc b/src/x.cc", where "rc/" stands there instead.
  if (rest.size() >= path.size() + 3 && rest.ends_with(path) &&
      rest.substr(rest.size() - path.size() - 3, 3) == " b/") {
    return true;
  }
  // Lets a renamed file be found by its old name: "a/old.cc b/new.cc" matches "old.cc" because
  // index 8 holds the space. The size test comes first so that this index exists.
  return rest.starts_with("a/") && rest.substr(2).starts_with(path) && rest.size() > path.size() + 2 &&
         rest[path.size() + 2] == ' ';
}

}  // namespace

// Turns an empty account lookup into an auth error naming the host, so the result can be passed on
// as a ForgeResult.
ForgeResult<ForgeAccount> or_no_account_error(std::optional<ForgeAccount> account, std::string_view host) {
  if (!account) return std::unexpected(ForgeError::auth("no account connected for " + std::string(host)));
  return std::move(*account);
}

std::string or_unapproved(std::optional<std::string> text) { return fallback(std::move(text), "UNAPPROVED"); }
std::string or_posted(std::optional<std::string> text) { return fallback(std::move(text), "posted"); }
std::string or_viewed(std::optional<std::string> text) { return fallback(std::move(text), "viewed"); }
std::string or_cannot_merge_text(std::optional<std::string> text) {
  return fallback(std::move(text), "The code host cannot merge this pull request");
}
std::string or_policy(std::optional<std::string> text) { return fallback(std::move(text), "Policy"); }
std::string or_auto_merge_unavailable_text(std::optional<std::string> text) {
  return fallback(std::move(text), "Auto-merge is not available for this pull request");
}

std::optional<std::string> or_last_merge_target_commit(std::optional<std::string> candidate, const Json& pull) {
  if (candidate) return candidate;
  return json_opt_str(pull, "/lastMergeTargetCommit/commitId");
}

std::optional<std::string> keep_commit_sha(std::optional<std::string> text) {
  if (!text || text->size() < 7 || text->size() > 64) return std::nullopt;
  // Both letter cases pass, so with the length check above 7 to 64 hex digits are kept: a 40-digit
  // SHA-1 passes and "abc123" does not. The cast is needed because isxdigit is undefined for
  // negative char values.
  if (!std::ranges::all_of(*text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return text;
}

// The ref is returned with its prefix; "refs/tags/v1" and a bare "main" give none.
std::optional<std::string> keep_branch_ref(std::optional<std::string> ref) {
  if (!ref || !ref->starts_with("refs/heads/")) return std::nullopt;
  return ref;
}

bool contains_lt_or_newline(std::string_view text) { return text.find_first_of("<\n") != std::string_view::npos; }

bool is_long_or_multiline(const std::optional<std::string>& text) {
  if (!text) return false;
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx), so "é"
  // counts once. 256 characters on one line are still short, 257 are long.
  size_t characters =
      std::ranges::count_if(*text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  return characters >= 257 || text->find('\n') != std::string::npos;
}

bool lacks_r_i_prefix(const std::optional<std::string>& text) {
  // Missing text gives false, but present empty text gives true because it starts with neither
  // letter.
  return text && !(text->starts_with('r') || text->starts_with('i'));
}

std::optional<std::string> keep_if_differs(std::optional<std::string> text, std::string_view other) {
  if (text && *text == other) return std::nullopt;
  return text;
}

std::optional<uint64_t> json_id_u64(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto id = value->find("id");
  if (id == value->end()) return std::nullopt;
  return as_u64(*id);
}

std::optional<AutoMerge> azure_merge_strategy(const Json& pull, const Json* set_by) {
  // set_by is the sign that auto-merge is on, so without it there is no AutoMerge even if the pull
  // names a merge strategy.
  if (set_by == nullptr || set_by->is_null()) return std::nullopt;
  auto strategy = json_opt_str(pull, "/completionOptions/mergeStrategy");
  AutoMerge out;
  // A missing or unlisted strategy, for example "noFastForward", is reported as "merge".
  out.method = strategy == "squash"        ? "squash"
               : strategy == "rebase"      ? "rebase"
               : strategy == "rebaseMerge" ? "rebaseMerge"
                                           : "merge";
  auto by = json_opt_str(*set_by, "/uniqueName");
  if (!by) by = json_opt_str(*set_by, "/displayName");
  if (by) out.by = Person{.login = *by};
  return out;
}

// A value that is not an array gives none, whereas an empty array gives a present empty string.
// The array ["a", {"message": "b"}, 5] becomes "a; b; error", so an item of unknown shape still
// leaves a trace.
std::optional<std::string> forge_error_text(const Json* errors) {
  if (errors == nullptr || !errors->is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& item : *errors) {
    if (!std::exchange(first, false)) out += "; ";
    if (item.is_string()) {
      out += item.get<std::string>();
    } else if (item.is_object() && item.contains("message") && item.at("message").is_string()) {
      out += item.at("message").get<std::string>();
    } else {
      out += "error";
    }
  }
  return out;
}

std::string diff_a_path(const std::optional<std::string>& old_path, std::string_view fallback_text) {
  return old_path ? "a/" + *old_path : std::string(fallback_text);
}

std::string diff_b_path(const std::optional<std::string>& new_path, std::string_view fallback_text) {
  return new_path ? "b/" + *new_path : std::string(fallback_text);
}

AccountApiRef account_api_ref(const PrTarget& target) { return new_account_api_ref(target.account, target.auth); }

PrCapabilities account_capabilities(const PrTarget& target) { return capabilities_for_host(target.account); }

MergeReason new_merge_reason(std::string_view code, std::string_view message) {
  return {std::string(code), std::string(message)};
}

// A missing state compares unequal to each text and ends as "none", just like an unknown one.
std::string github_rollup_state(const std::optional<std::string>& state) {
  if (state == "SUCCESS") return "success";
  if (state == "FAILURE" || state == "ERROR") return "failure";
  if (state == "PENDING" || state == "EXPECTED") return "pending";
  return "none";
}

// Merging stays off unless the setting is the JSON value true. A failed read, a missing key, the
// string "true" and the number 1 all give false.
bool merging_allowed_setting(const std::filesystem::path& folder) {
  auto read = read_settings_file(folder);
  const Json* document = std::get_if<Json>(&read);
  if (document == nullptr || !document->is_object()) return false;
  auto allowed = document->find("pullsAllowMerge");
  return allowed != document->end() && allowed->is_boolean() && allowed->get<bool>();
}

std::optional<uint64_t> check_merge_pending(ForgeState& state, const std::string& key, bool clear, uint64_t now_ms) {
  std::lock_guard lock(state.merge_attempts.mutex);
  auto& attempts = state.merge_attempts.value;
  if (clear) {
    attempts.erase(key);
    return std::nullopt;
  }
  auto it = attempts.find(key);
  if (it == attempts.end()) return std::nullopt;
  // The map holds the time of the attempt, and the window is added on reading. The end is
  // exclusive: when now_ms equals until, the merge no longer counts as pending. An expired entry
  // stays in the map until it is cleared or overwritten.
  uint64_t until = it->second + kMergeWindowMs;
  if (until > now_ms) return until;
  return std::nullopt;
}

void drop_stale_pr_cache(ForgeState& state, const PrRef& ref, std::string_view head) {
  // An empty head says nothing about what is current, so the cached entry is kept. Otherwise it
  // goes when its headSha differs, and the next lookup under this key finds nothing old.
  if (head.empty()) return;
  std::string key = fmt_pr_ref(ref);
  std::lock_guard lock(state.pr_details.mutex);
  auto it = state.pr_details.value.find(key);
  if (it != state.pr_details.value.end() && it->second.headSha != head) state.pr_details.value.erase(it);
}

CheckLink classify_check_link(std::string_view host, const std::optional<std::string>& link) {
  if (!link) return {};
  std::string trimmed(trim_unicode_space(*link));
  if (trimmed.empty()) return {};
  CurlUrl url = parse_link(trimmed);
  CurlUrl own = parse_link(host_origin(host));
  if (!url || !own) return {};
  auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  bool credentials = url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD);
  auto origin = origin_of(url.get());
  // Scheme, host and port must all agree, so a link on the same host but another port is treated
  // as external.
  if (origin && origin == origin_of(own.get()) && !credentials && (scheme == "http" || scheme == "https")) {
    // Written back as a browser would: host in lower case, the scheme's own port left out.
    curl_url_set(url.get(), CURLUPART_HOST, ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or("")).c_str(), 0);
    auto port = url_part(url.get(), CURLUPART_PORT);
    if (port && port == url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) &&
        ((scheme == "https" && *port == "443") || (scheme == "http" && *port == "80"))) {
      curl_url_set(url.get(), CURLUPART_PORT, nullptr, 0);
    }
    return {.url = url_part(url.get(), CURLUPART_URL)};
  }
  // Without a host there is nothing to name, and both members stay empty.
  auto link_host = url_part(url.get(), CURLUPART_HOST);
  if (!link_host || link_host->empty()) return {};
  return {.external = ascii_lower(*link_host)};
}

std::string extract_file_diff(std::string_view diff, const std::optional<std::string>& path) {
  if (!path) return std::string(diff);
  constexpr std::string_view kHeader = "diff --git ";
  std::string out;
  // The flag set at one header holds until the next, which carries a file's hunks along with its
  // header. Lines before the first header are left out. Content lines in a diff begin with a
  // space, '+' or '-', so they cannot pass for a header.
  bool wanted = false;
  for (size_t at = 0; at < diff.size();) {
    size_t end = diff.find('\n', at);
    // The newline stays part of the line, so the output is a byte-for-byte slice. A last line
    // without one ends at diff.size(), which also ends the loop.
    end = end == std::string_view::npos ? diff.size() : end + 1;
    std::string_view line = diff.substr(at, end - at);
    if (line.starts_with(kHeader)) wanted = header_names(line.substr(kHeader.size()), *path);
    if (wanted) out += line;
    at = end;
  }
  return out;
}

LabelOption read_label_record(const Json& label) {
  LabelOption out{.name = json_str(label, "/name")};
  if (auto color = json_opt_str(label, "/color")) {
    // Strips all leading '#', so "#d73a4a" becomes "d73a4a". An empty text or one of nothing but
    // '#' leaves the color unset.
    size_t start = color->find_first_not_of('#');
    if (start != std::string::npos) out.color = color->substr(start);
  }
  if (auto description = json_opt_str(label, "/description"); description && !description->empty()) {
    out.description = description;
  }
  return out;
}

std::vector<MilestoneOption> read_milestone_list(const Json& answer, const char* id_key) {
  std::vector<MilestoneOption> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    auto id = entry.find(id_key);
    // An entry without a usable numeric id is skipped and the rest of the list is still returned.
    auto number = id == entry.end() ? std::nullopt : as_u64(*id);
    if (!number) continue;
    out.push_back({std::to_string(*number), json_str(entry, "/title")});
  }
  return out;
}

std::optional<MilestoneOption> read_current_milestone(const Json& answer, const char* id_key) {
  if (!answer.is_object()) return std::nullopt;
  auto milestone = answer.find("milestone");
  if (milestone == answer.end() || !milestone->is_object()) return std::nullopt;
  auto id = milestone->find(id_key);
  if (id == milestone->end()) return std::nullopt;
  std::string text;
  // A numeric id and a text id both end as text here, whereas read_milestone_list skips text ids.
  if (auto number = as_u64(*id)) {
    text = std::to_string(*number);
  } else if (id->is_string()) {
    text = id->get<std::string>();
  } else {
    return std::nullopt;
  }
  return MilestoneOption{std::move(text), json_str(*milestone, "/title")};
}

// Refuses blank text and control characters, then counts characters rather than bytes; exactly
// max_characters is still allowed.
bool is_valid_label_text(std::string_view text, size_t max_characters) {
  if (trim_unicode_space(text).empty()) return false;
  std::string copy(text);
  size_t characters = 0;
  for (size_t i = 0; i < copy.size(); ++i) {
    if ((static_cast<unsigned char>(copy[i]) & 0xC0) != 0x80) ++characters;
    if (is_control(copy, i)) return false;
  }
  return characters <= max_characters;
}

ForgeResult<uint64_t> next_label_id(const Json& labels, std::string_view name) {
  if (labels.is_array()) {
    for (const auto& label : labels) {
      if (!label.is_object() || json_opt_str(label, "/name") != name) continue;
      auto id = label.find("id");
      if (auto number = id == label.end() ? std::nullopt : as_u64(*id)) return *number;
      // The first label with this name decides: if its id is unusable, the search stops and the
      // error below is returned.
      break;
    }
  }
  return std::unexpected(ForgeError::bad("unknown label " + std::string(name)));
}

// An absent or null author is a success without a value, which differs from an error. The array
// form is decoded here, ["me"] or ["login", "dev1"], with further elements ignored; other shapes
// go to read_author, whose error text is wrapped in the same message.
std::expected<std::optional<Author>, std::string> read_author_arg(const Json& args, std::string_view command) {
  auto fail = [&](const std::string& reason) {
    return std::unexpected(fmt::format("invalid args `author` for command `{}`: {}", command, reason));
  };
  if (!args.is_object()) return std::optional<Author>();
  auto value = args.find("author");
  if (value == args.end() || value->is_null()) return std::optional<Author>();
  if (value->is_array()) {
    // The emptiness test must come first, since indexing a const JSON array past its end is
    // undefined.
    if (value->empty() || !(*value)[0].is_string()) return fail("invalid type: expected internally tagged enum Author");
    if ((*value)[0] == "me") return std::optional(Author{.me = true});
    if ((*value)[0] != "login") return fail("unknown variant, expected `me` or `login`");
    if (value->size() < 2) return fail("missing field `login`");
    if (!(*value)[1].is_string()) return fail("invalid type for field `login`: expected a string");
    return std::optional(Author{.login = (*value)[1]});
  }
  auto author = read_author(*value);
  if (!author) return fail(author.error());
  return std::optional(std::move(*author));
}

bool people_candidate_less(std::string_view prefix, std::string_view a, std::string_view b) {
  std::string la = unicode_lowercase(a);
  std::string lb = unicode_lowercase(b);
  // The names are lower-cased but prefix is not, so the caller must pass it in lower case. With
  // "be", "Beta" comes before "Alpha"; when both or neither match, the names decide.
  bool ma = la.starts_with(prefix);
  bool mb = lb.starts_with(prefix);
  if (ma != mb) return ma;
  return la < lb;
}

bool check_run_less(const CheckRun& a, const CheckRun& b) {
  int ra = check_rank(a.state);
  int rb = check_rank(b.state);
  // Names that differ in case alone are equivalent within a rank, so neither is less than the
  // other, as a sort requires.
  if (ra != rb) return ra < rb;
  return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

std::string quote_query_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Backslash and quote each get a backslash in front, so a"b\c comes out as "a\"b\\c" with its
    // outer quotes. Other characters, newlines included, pass unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace q7::forge
