/*
 * Turns outbox entries into JSON and back, checks comment text and anchors, and keeps the entries
 * in one file per account and pull request. A change runs as load, edit in memory, write the whole
 * list again, all under `outbox_lock`; the path is derived from the account id and a hash of the
 * key, and the key saved in the file is compared on load. Reading is strict: one bad entry makes
 * the whole file unreadable, and `read_doc` then moves it aside. `match_posted_comment` stands
 * apart from the store and searches the host's threads for a comment that an earlier attempt
 * already created.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/clock.h"
#include "forge/core/outbox_internal.h"
#include "forge/core/pulls_internal.h"
#include "forge/core/text_internal.h"
#include "git/paths.h"
#include "util/files.h"
#include "util/utf8.h"

namespace q7::forge {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

ForgeError bad(std::string message) { return ForgeError::bad(std::move(message)); }

// The side fits the type (a context line is addressed on the new side) and the number fits the side.
bool line_fits(const LinePos& pos) {
  if (pos.line == 0) return false;
  if (pos.side == "right") return pos.type != "del" && pos.line == pos.new_;
  return pos.side == "left" && pos.type == "del" && pos.line == pos.old;
}

// The position of a word is the numeric value of its `CommentMode`, and `kStates` follows
// `OutboxState` in the same way. The casts in both directions rely on this, so an enumerator and
// its word must be moved or added together.
constexpr std::array<std::string_view, 3> kModes = {"single", "review", "summary"};
constexpr std::array<std::string_view, 3> kStates = {"draft", "sending", "failed"};
// Declaration order, which is also the order of the array form.
constexpr std::array<std::string_view, 18> kFields = {
    "clientId",  "anchor",          "body",       "mode",      "inReplyTo",      "headSha",   "createdAt",
    "updatedAt", "state",           "attempts",   "error",     "firstAttemptAt", "uncertain", "attemptMode",
    "refId",     "attemptedBodies", "draftFloor", "compensate"};
// Checked for the object form only. A field that is not listed here may be missing and then keeps
// the default it has in `OutboxEntry`.
constexpr std::array<std::string_view, 7> kRequired = {"clientId",  "body",      "mode", "headSha",
                                                       "createdAt", "updatedAt", "state"};

// The message has room for exactly three words; a table with a fourth would leave it out of the
// text.
std::string unknown_variant(const std::string& got, const auto& words) {
  return fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", got, words[0], words[1], words[2]);
}

// The error of `json_member_as` is used as the name of the expected type, so it has to read well
// after "expected".
template <class T>
std::expected<T, std::string> member(const Json& value, std::string_view field) {
  auto converted = json_member_as<T>(value);
  if (!converted) return Fail(fmt::format("invalid type for field `{}`: expected {}", field, converted.error()));
  return std::move(*converted);
}

// Null gives an empty optional, the same result as leaving the field out; a value of another type
// is still an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  auto text = member<std::string>(value, field);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<uint64_t>, std::string> optional_count(const Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  auto n = member<uint64_t>(value, field);
  if (!n) return Fail(n.error());
  return std::optional<uint64_t>(*n);
}

// The index of the matching word becomes the enum value: "sending" is at index 1 and gives
// `kSending`. Matching is exact, including case.
std::expected<OutboxState, std::string> read_state(const Json& value) {
  if (!value.is_string()) return Fail("invalid type for field `state`: expected a string");
  auto text = value.get<std::string>();
  for (size_t i = 0; i < kStates.size(); ++i) {
    if (text == kStates[i]) return static_cast<OutboxState>(i);
  }
  return Fail(unknown_variant(text, kStates));
}

// A missing member and a null one both read as no old path. A wrong type is an error, which makes
// the whole anchor fail.
std::expected<std::optional<std::string>, std::string> read_old_path(const Json& value) {
  auto it = value.find("oldPath");
  if (it == value.end()) return std::nullopt;
  return optional_text(*it, "oldPath");
}

// Presence is checked before the members are indexed, because `value` is const and indexing cannot
// add a missing one. Only the shape is read here; whether line, side and type agree is left to
// `check_comment_anchor`.
std::expected<LineAnchor, std::string> read_line_anchor(const Json& value) {
  if (!value.is_object() || !value.contains("path") || !value.contains("end")) return Fail("not a line anchor");
  auto path = member<std::string>(value["path"], "path");
  auto old_path = read_old_path(value);
  auto end = read_line_pos(value["end"]);
  if (!path || !old_path || !end) return Fail("not a line anchor");
  LineAnchor anchor{.path = *path, .oldPath = *old_path, .end = *end, .start = std::nullopt};
  // A null start means a single line. A start that is present but malformed fails the anchor
  // instead of quietly shrinking the range to its end line.
  if (auto it = value.find("start"); it != value.end() && !it->is_null()) {
    auto start = read_line_pos(*it);
    if (!start) return Fail("not a line anchor");
    anchor.start = *start;
  }
  return anchor;
}

// A `file` of false is accepted here as long as it is a boolean; `check_comment_anchor` is what
// refuses it.
std::expected<FileAnchor, std::string> read_file_anchor(const Json& value) {
  if (!value.is_object() || !value.contains("path") || !value.contains("file")) return Fail("not a file anchor");
  auto path = member<std::string>(value["path"], "path");
  auto old_path = read_old_path(value);
  if (!path || !old_path || !value["file"].is_boolean()) return Fail("not a file anchor");
  return FileAnchor{.path = *path, .oldPath = *old_path, .file = value["file"].get<bool>()};
}

// Sets one field of `entry` from its JSON value.
std::expected<void, std::string> read_field(OutboxEntry& entry, std::string_view field, const Json& v) {
  // Moves a successful result into the field or passes its error on; on failure the field keeps
  // its former value.
  auto set = [](auto& target, auto result) -> std::expected<void, std::string> {
    if (!result) return Fail(result.error());
    target = std::move(*result);
    return {};
  };
  // The names are tried one by one, and the last return takes whatever is left as `compensate`. A
  // field added to `kFields` therefore needs its own line above that return, or its value would
  // land in `compensate`.
  if (field == "clientId") return set(entry.clientId, member<std::string>(v, field));
  if (field == "anchor") return set(entry.anchor, read_anchor(v));
  if (field == "body") return set(entry.body, member<std::string>(v, field));
  if (field == "mode") return set(entry.mode, read_comment_mode(v));
  if (field == "inReplyTo") return set(entry.inReplyTo, optional_text(v, field));
  if (field == "headSha") return set(entry.headSha, member<std::string>(v, field));
  if (field == "createdAt") return set(entry.createdAt, member<uint64_t>(v, field));
  if (field == "updatedAt") return set(entry.updatedAt, member<uint64_t>(v, field));
  if (field == "state") return set(entry.state, read_state(v));
  if (field == "attempts") return set(entry.attempts, member<uint32_t>(v, field));
  if (field == "error") return set(entry.error, optional_text(v, field));
  if (field == "firstAttemptAt") return set(entry.firstAttemptAt, optional_count(v, field));
  if (field == "uncertain") return set(entry.uncertain, member<bool>(v, field));
  if (field == "attemptMode") {
    // Null has to be handled before `read_comment_mode`, which accepts only a string or an object.
    // The comma expression clears the field and then returns success.
    if (v.is_null()) return entry.attemptMode = std::nullopt, std::expected<void, std::string>{};
    return set(entry.attemptMode, read_comment_mode(v));
  }
  if (field == "refId") return set(entry.refId, optional_text(v, field));
  if (field == "attemptedBodies") return set(entry.attemptedBodies, member<std::vector<std::string>>(v, field));
  if (field == "draftFloor") return set(entry.draftFloor, optional_count(v, field));
  return set(entry.compensate, optional_text(v, field));
}

std::expected<OutboxEntry, std::string> read_entry(const Json& value) {
  OutboxEntry entry;
  if (value.is_array()) {
    // The positional form has no names to tell what is missing, so all 18 values must be there; an
    // absent optional is written as null in its place.
    if (value.size() != kFields.size()) {
      return Fail(fmt::format("invalid length {}, expected struct OutboxEntry with 18 elements", value.size()));
    }
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (auto r = read_field(entry, kFields[i], value[i]); !r) return Fail(r.error());
    }
    return entry;
  }
  if (!value.is_object()) return Fail("invalid type: expected struct OutboxEntry");
  // Walking the known names rather than the object's members means unknown members are ignored. It
  // also means a wrong type is reported before a missing field.
  for (auto field : kFields) {
    auto it = value.find(std::string(field));
    if (it == value.end()) continue;
    if (auto r = read_field(entry, field, *it); !r) return Fail(r.error());
  }
  for (auto field : kRequired) {
    if (!value.contains(std::string(field))) return Fail(fmt::format("missing field `{}`", field));
  }
  return entry;
}

// A file that does not exist is an empty list. Any other read failure is returned with the file
// left where it is, since its content was never seen; only content that was read and found
// unusable is moved aside. That call still fails, so the caller learns of it.
ForgeResult<std::vector<OutboxEntry>> read_doc(const fs::path& path, std::string_view key) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return std::vector<OutboxEntry>{};
    return std::unexpected(bad("cannot read the saved review drafts: " + bytes.error().message));
  }
  std::optional<std::vector<OutboxEntry>> entries;
  if (is_valid_utf8(*bytes)) {
    auto doc = parse_review_drafts(*bytes);
    // The file name holds only part of the key's hash, so two keys could share a name. Comparing
    // the full key keeps one pull request from showing another's drafts; a mismatch counts as
    // unreadable.
    if (doc && doc->key == key) {
      if (auto read = read_outbox_entries(doc->entries)) entries = std::move(*read);
    }
  }
  if (entries) return std::move(*entries);
  // Set aside once so the next read starts empty and the user's text stays on disk.
  auto name = path;
  // The ".json" ending becomes ".json.corrupt-<ms>", so the extension is now ".corrupt-<ms>" and
  // `count_outbox_entries` passes over the file. The lower bound of 0 keeps a minus sign out of
  // the name when the clock stands before 1970.
  name.replace_extension(fmt::format("json.corrupt-{}", std::max<int64_t>(unix_millis_now(), 0)));
  auto aside = set_aside_unreadable(path, "the saved review drafts in " + path.string() + " are unreadable",
                                    {.name = name.filename().string()});
  if (!aside) return std::unexpected(bad("the saved review drafts are unreadable: " + aside.error().message));
  return std::unexpected(bad("the saved review drafts were unreadable and were moved aside to " +
                             to_valid_utf8(aside->filename().string())));
}

}  // namespace

// The view points into a constant table, so it stays valid for the life of the program.
std::string_view comment_mode_text(CommentMode mode) { return kModes[static_cast<size_t>(mode)]; }
std::string_view outbox_state_text(OutboxState state) { return kStates[static_cast<size_t>(state)]; }

std::expected<CommentMode, std::string> read_comment_mode(const Json& value) {
  auto from_word = [](const std::string& text) -> std::expected<CommentMode, std::string> {
    for (size_t i = 0; i < kModes.size(); ++i) {
      if (text == kModes[i]) return static_cast<CommentMode>(i);
    }
    return Fail(unknown_variant(text, kModes));
  };
  if (value.is_string()) return from_word(value.get<std::string>());
  // The size is tested before `begin()` is read, so an empty object falls through to the error.
  // {"review": null} gives `kReview`, while {"review": {}} is refused.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return from_word(value.begin().key());
  return Fail("invalid type: expected enum CommentMode");
}

OrderedJson serialize_anchor(const Anchor& anchor) {
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&](const auto& a) {
        out["path"] = a.path;
        if (a.oldPath) out["oldPath"] = *a.oldPath;
        // The branch must be chosen at compile time, because `FileAnchor` has no `end` or `start`
        // and the lambda is built for both types.
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, LineAnchor>) {
          out["end"] = serialize_line_pos(a.end);
          if (a.start) out["start"] = serialize_line_pos(*a.start);
        } else {
          out["file"] = a.file;
        }
      },
      anchor);
  return out;
}

// The line form is tried first, which is what gives it precedence when both "end" and "file" are
// present. The errors of the two attempts are dropped in favour of one common message.
std::expected<std::optional<Anchor>, std::string> read_anchor(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (auto line = read_line_anchor(value)) return std::optional<Anchor>(std::move(*line));
  if (auto file = read_file_anchor(value)) return std::optional<Anchor>(std::move(*file));
  return Fail("data did not match any variant of untagged enum Anchor");
}

// What is left out here must read back as the default in `OutboxEntry`: an absent optional as
// none, an empty `attemptedBodies` as an empty list. The fields in `kRequired` are written without
// a condition, so `read_entry` accepts the result.
OrderedJson serialize_outbox_entries(const std::vector<OutboxEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson o = OrderedJson::object();
    put_fields(o, "clientId", e.clientId, "anchor", e.anchor ? serialize_anchor(*e.anchor) : OrderedJson(nullptr),
               "body", e.body, "mode", comment_mode_text(e.mode));
    if (e.inReplyTo) o["inReplyTo"] = *e.inReplyTo;
    put_fields(o, "headSha", e.headSha, "createdAt", e.createdAt, "updatedAt", e.updatedAt, "state",
               outbox_state_text(e.state), "attempts", e.attempts);
    if (e.error) o["error"] = *e.error;
    if (e.firstAttemptAt) o["firstAttemptAt"] = *e.firstAttemptAt;
    o["uncertain"] = e.uncertain;
    if (e.attemptMode) o["attemptMode"] = comment_mode_text(*e.attemptMode);
    if (e.refId) o["refId"] = *e.refId;
    if (!e.attemptedBodies.empty()) o["attemptedBodies"] = e.attemptedBodies;
    if (e.draftFloor) o["draftFloor"] = *e.draftFloor;
    if (e.compensate) o["compensate"] = *e.compensate;
    out.push_back(std::move(o));
  }
  return out;
}

// Stops at the first entry that fails and returns none of those already read, so a caller never
// mistakes part of a list for the whole and writes it back.
std::expected<std::vector<OutboxEntry>, std::string> read_outbox_entries(const Json& value) {
  if (!value.is_array()) return Fail("invalid type: expected a sequence");
  std::vector<OutboxEntry> entries;
  for (const auto& element : value) {
    auto entry = read_entry(element);
    if (!entry) return Fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The reserved `kReviewSummaryId` has 14 letters and hyphens and passes this test too; code that
// must keep it apart has to compare for it. Taking the byte as unsigned char matters because
// `isalnum` is undefined for negative values.
bool is_valid_client_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// The id becomes a folder name under the drafts folder. Without dots and slashes it cannot be
// "..", nor name a folder further down.
bool is_valid_account_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Erasing before appending keeps the list free of repeats and ordered by latest use: a, b, c with
// a tried again becomes b, c, a. An eleventh distinct text pushes out the first, the one tried
// longest ago.
void drop_attempted_body(std::vector<std::string>& bodies, std::string_view body) {
  auto text = normalize_comment_text(body);
  std::erase(bodies, text);
  bodies.push_back(std::move(text));
  if (bodies.size() > kMaxAttemptedBodies) bodies.erase(bodies.begin());
}

// The limit counts bytes of the untrimmed text, not characters: exactly 65536 bytes pass, and a
// letter that takes two bytes in UTF-8 counts twice.
ForgeResult<void> check_comment_body(std::string_view body) {
  if (trim_unicode_space(body).empty()) return std::unexpected(bad("the comment is empty"));
  if (body.size() > kMaxCommentBytes) return std::unexpected(bad("the comment is too long (64 KB max)"));
  return {};
}

namespace {

// A path that names no file ("", ".", "./.") splits into no pieces: a host would be sent a comment on nothing
// and answer it as posted.
ForgeResult<void> check_anchor_path(std::string_view path) {
  auto pieces = git::split_safe_relative_path(path);
  if (!pieces) return std::unexpected(bad(pieces.error()));
  if (pieces->empty()) return std::unexpected(bad("empty path"));
  return {};
}

}  // namespace

ForgeResult<void> check_comment_anchor(const Anchor& anchor) {
  // Both anchor types have these two members, so they are copied out and the path checks are
  // written once for either type.
  auto paths = std::visit([](const auto& a) { return std::pair(a.path, a.oldPath); }, anchor);
  if (auto checked = check_anchor_path(paths.first); !checked) return checked;
  if (paths.second) {
    if (auto checked = check_anchor_path(*paths.second); !checked) return checked;
  }
  if (const auto* file = std::get_if<FileAnchor>(&anchor)) {
    if (!file->file) return std::unexpected(bad("invalid file anchor"));
    return {};
  }
  const auto& line = std::get<LineAnchor>(anchor);
  if (!line_fits(line.end)) return std::unexpected(bad("invalid line anchor"));
  if (!line.start) return {};
  const auto& start = *line.start;
  if (!line_fits(start)) return std::unexpected(bad("invalid line range"));
  // Adding the old and new numbers gives a position that grows down the diff when both are given:
  // 10/12 is 22 and the context line after it, 11/13, is 24. On equal sums the new number decides,
  // so 11/11 to 10/12 passes and the reverse is refused. A start equal to its end is allowed.
  uint64_t start_sum = start.old + start.new_;
  uint64_t end_sum = line.end.old + line.end.new_;
  if (start_sum > end_sum || (start_sum == end_sum && start.new_ > line.end.new_)) {
    return std::unexpected(bad("invalid line range"));
  }
  // The order check above guarantees that the end is not the smaller sum, so this unsigned
  // subtraction cannot wrap. A difference of exactly 1000 still passes.
  if (end_sum - start_sum > 1000) return std::unexpected(bad("the range is too long"));
  return {};
}

std::optional<PostedMatch> match_posted_comment(const std::vector<PrThread>& threads, std::string_view login,
                                                const OutboxEntry& entry) {
  // Two minutes are allowed for a host clock that runs behind: a first attempt at 1700000000000
  // gives a floor of 1699999880000. With no first attempt, or one at 120000 or less, the floor is
  // 0, which keeps the unsigned subtraction from wrapping.
  uint64_t floor = entry.firstAttemptAt && *entry.firstAttemptAt > 120000 ? *entry.firstAttemptAt - 120000 : 0;
  std::vector<std::string> candidates;
  // Both sides of the comparison are normalised, so differences that `normalize_comment_text`
  // evens out do not hide a posted comment. Older texts count because the entry may have been
  // edited after the attempt that got through.
  for (const auto& body : entry.attemptedBodies) candidates.push_back(normalize_comment_text(body));
  auto current = normalize_comment_text(entry.body);
  candidates.push_back(current);
  // The mode of the attempt wins over the present one: an entry sent as `kReview` and then
  // switched to `kSingle` is still looked for among pending comments. `kSingle` and `kSummary`
  // both look for comments that are not pending.
  bool want_pending = entry.attemptMode.value_or(entry.mode) == CommentMode::kReview;

  const PrThread* target = nullptr;
  // The thread replied to serves as a place only when it has both a path and a line. Otherwise
  // `target` stays null and a reply can match by thread id alone.
  if (entry.inReplyTo) {
    auto it = std::ranges::find(threads, *entry.inReplyTo, &PrThread::id);
    if (it != threads.end() && it->path && it->line) target = &*it;
  }
  auto at_place = [&](const PrThread& thread) {
    if (entry.inReplyTo) {
      // A reply may also turn up in a separate thread at the same path, line and side, so that
      // counts as the same place.
      return thread.id == *entry.inReplyTo ||
             (target && thread.path == target->path && thread.line == target->line && thread.side == target->side);
    }
    // An entry with neither anchor nor reply target belongs to the pull request as a whole, so
    // only threads without a path fit.
    if (!entry.anchor) return !thread.path;
    if (const auto* file = std::get_if<FileAnchor>(&*entry.anchor)) return thread.path == file->path && !thread.line;
    const auto& line = std::get<LineAnchor>(*entry.anchor);
    // A thread may be listed at either end of a range: for 10 to 14 on the right, threads at 10
    // and 14 fit and one at 12 does not. The start counts only when it is on the same side as the
    // end, since the thread's side is compared with the end's.
    bool on_line = thread.line == line.end.line ||
                   (line.start && line.start->side == line.end.side && thread.line == line.start->line);
    return thread.path == line.path && thread.line && on_line && thread.side == line.end.side;
  };
  for (const auto& thread : threads) {
    if (!at_place(thread)) continue;
    for (const auto& comment : thread.comments) {
      if (comment.author.login != login || comment.pending != want_pending) continue;
      auto body = normalize_comment_text(comment.body);
      if (std::ranges::find(candidates, body) == candidates.end()) continue;
      // Only a time that can be read and lies before the floor rules a comment out; an empty or
      // unreadable one leaves the match to the other tests.
      if (!comment.createdAt.empty()) {
        if (auto created = parse_timestamp_ms(comment.createdAt); created && *created < floor) continue;
      }
      return PostedMatch{thread.id, comment.id, comment.pending, body == current};
    }
  }
  return std::nullopt;
}

std::string outbox_key_text(std::string_view host, std::string_view project, uint64_t number) {
  return fmt::format("{}/{}#{}", host, project, number);
}

// The mutex is created on first use, which the language makes thread-safe. It is not recursive: a
// caller that holds it must use `store_outbox_entry`, because `put_outbox_entry` would lock it a
// second time.
std::mutex& outbox_lock() {
  static std::mutex lock;
  return lock;
}

ForgeResult<fs::path> outbox_file_path(const fs::path& drafts, std::string_view account, std::string_view key) {
  if (!is_valid_account_id(account)) return std::unexpected(bad("invalid account id"));
  auto digest = sha256_bytes(key);
  std::string name;
  // The first 8 of the hash's bytes give 16 hex digits. Padding to two digits keeps the length
  // fixed, so a byte of 10 is written "0a".
  for (size_t i = 0; i < 8; ++i) name += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  return drafts / std::string(account) / (name + ".json");
}

// Although this only loads, it can rename a file on disk, because `read_doc` moves unreadable
// content aside.
ForgeResult<std::vector<OutboxEntry>> load_outbox_entries(const fs::path& drafts, std::string_view account,
                                                          std::string_view key) {
  auto path = outbox_file_path(drafts, account, key);
  if (!path) return std::unexpected(path.error());
  return read_doc(*path, key);
}

ForgeResult<void> write_outbox_entries(const fs::path& drafts, std::string_view account, std::string_view key,
                                       const std::vector<OutboxEntry>& entries) {
  auto path = outbox_file_path(drafts, account, key);
  if (!path) return std::unexpected(path.error());
  // A missing file reads back as an empty list, so deleting it is how an empty list is saved.
  if (entries.empty()) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return {};
  }
  OrderedJson doc = OrderedJson::object();
  doc["key"] = std::string(key);
  doc["entries"] = serialize_outbox_entries(entries);
  // The account's folder may not exist before its first draft, so it is made before the write.
  // Mode 0700 limits it to the owner.
  if (auto made = make_directories(path->parent_path(), 0700); !made) {
    return std::unexpected(bad("cannot save review drafts: " + made.error().message));
  }
  if (auto written = atomic_write_file(*path, to_compact(doc)); !written) {
    return std::unexpected(bad("cannot save review drafts: " + written.error().message));
  }
  return {};
}

// An id that is not stored gives an empty optional; an error means that the store itself could not
// be read.
ForgeResult<std::optional<OutboxEntry>> find_outbox_entry(const fs::path& drafts, std::string_view account,
                                                          std::string_view key, std::string_view client_id) {
  auto entries = load_outbox_entries(drafts, account, key);
  if (!entries) return std::unexpected(entries.error());
  auto it = std::ranges::find(*entries, client_id, &OutboxEntry::clientId);
  if (it == entries->end()) return std::nullopt;
  return std::optional<OutboxEntry>(std::move(*it));
}

ForgeResult<void> store_outbox_entry(const fs::path& drafts, std::string_view account, std::string_view key,
                                     const OutboxEntry& entry) {
  auto entries = load_outbox_entries(drafts, account, key);
  if (!entries) return std::unexpected(entries.error());
  // The search for the same id comes before the limit, so a full list of 200 can still have its
  // entries updated and only a new id is refused.
  if (auto it = std::ranges::find(*entries, entry.clientId, &OutboxEntry::clientId); it != entries->end()) {
    *it = entry;
  } else if (entries->size() >= kMaxOutboxEntries) {
    return std::unexpected(bad(fmt::format(
        "too many unsent comments on this pull request ({}); send or discard some first", kMaxOutboxEntries)));
  } else {
    entries->push_back(entry);
  }
  return write_outbox_entries(drafts, account, key, *entries);
}

ForgeResult<void> put_outbox_entry(const fs::path& drafts, std::string_view account, std::string_view key,
                                   const OutboxEntry& entry) {
  // The lock covers the load as well as the write. Otherwise two threads could start from the same
  // list and the later write would drop the other's entry.
  std::lock_guard hold(outbox_lock());
  return store_outbox_entry(drafts, account, key, entry);
}

ForgeResult<void> remove_outbox_entry(const fs::path& drafts, std::string_view account, std::string_view key,
                                      std::string_view client_id) {
  std::lock_guard hold(outbox_lock());
  auto entries = load_outbox_entries(drafts, account, key);
  if (!entries) return std::unexpected(entries.error());
  // Removing the last entry leaves an empty list, for which `write_outbox_entries` deletes the
  // file.
  std::erase_if(*entries, [&](const OutboxEntry& e) { return e.clientId == client_id; });
  return write_outbox_entries(drafts, account, key, *entries);
}

ForgeResult<void> clean_outbox_errors(const fs::path& drafts, std::string_view account, std::string_view key,
                                      std::span<const std::string> secrets) {
  std::lock_guard hold(outbox_lock());
  auto entries = load_outbox_entries(drafts, account, key);
  if (!entries) return std::unexpected(entries.error());
  bool changed = false;
  for (auto& entry : *entries) {
    if (!entry.error) continue;
    std::string clean = remove_secrets_then_cut(*entry.error, secrets);
    // Only `error` is ever replaced, so cleaning does not alter `updatedAt` or the record of
    // attempts.
    if (clean == *entry.error) continue;
    entry.error = std::move(clean);
    changed = true;
  }
  if (!changed) return {};
  return write_outbox_entries(drafts, account, key, *entries);
}

ForgeResult<uint64_t> count_outbox_entries(const fs::path& drafts, std::string_view account) {
  if (!is_valid_account_id(account)) return std::unexpected(bad("invalid account id"));
  std::error_code ec;
  fs::directory_iterator it(drafts / std::string(account), ec);
  // An account that has never saved a draft has no folder, which counts as zero rather than as a
  // failure.
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return std::unexpected(bad("cannot read the saved review drafts: " + ec.message()));
  uint64_t total = 0;
  for (const auto& item : it) {
    const auto& path = item.path();
    // Leaves out the files that `read_doc` moved aside, as their extension is no longer ".json".
    if (path.extension() != ".json" || path.stem().empty() || path.filename() == ".json") continue;
    auto bytes = read_file(path);
    // The empty errors only mark failure; their text is never read. Unlike `read_doc`, this
    // neither compares the key nor moves a file aside, so counting leaves the store as it was.
    auto doc = bytes ? parse_review_drafts(*bytes) : std::unexpected(std::string());
    auto entries = doc ? read_outbox_entries(doc->entries) : std::unexpected(std::string());
    // Two files with 3 and 2 entries and a third that cannot be read add up to 6, so unreadable
    // drafts do not look like none.
    total += entries ? entries->size() : 1;
  }
  return total;
}

ForgeResult<void> delete_account_drafts(const fs::path& drafts, std::string_view account) {
  // This must come before the path is built: an empty id would make it the drafts folder itself,
  // and `remove_all` would delete every account's drafts.
  if (!is_valid_account_id(account)) return std::unexpected(bad("invalid account id"));
  std::lock_guard hold(outbox_lock());
  std::error_code ec;
  fs::remove_all(drafts / std::string(account), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(bad("cannot delete review drafts: " + ec.message()));
  }
  return {};
}

}  // namespace q7::forge
