/*
 * Turns JSON records into typed git operations and diff requests, driven by two tables that list
 * each variant's tag and fields. A record comes as an object with a tag key or as an array with
 * the tag first; read_record picks the reader, which finds the variant, passes each given value
 * through read_value and fills in defaults. On success the field map holds an entry for every
 * field of the variant, and the GitOp accessors and read_diff_spec rely on that. The first problem
 * found ends the reading with an error text.
 */
#include "git/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/command.h"
#include "util/quote.h"

namespace q7::git {
namespace {

// kPath and kOptPath: one path, a text or {"raw": ...} as a path list's items are.
enum class Kind { kText, kList, kOptText, kPath, kOptPath, kFlag, kMode, kU32 };

// The order of a variant's fields is part of the format, since the array form matches elements to
// fields by position. `key` is both the name in the object form and the key in the resulting map.
struct Field {
  const char* key;
  Kind kind;
  bool required = false;  // no default in the object form (a list without default also needs its element)
};

struct Variant {
  const char* tag;
  const char* type_name;  // as the length messages name it
  std::vector<Field> fields;
};

constexpr bool kReq = true;

// Adding a field in the middle of a row, or reordering one, changes what existing array records
// mean. The table is static, so the pointers find_variant hands out stay valid.
const std::vector<Variant>& op_variants() {
  static const std::vector<Variant> variants = {
      {"stage", "Stage", {{"paths", Kind::kList, kReq}}},
      {"unstage", "Unstage", {{"paths", Kind::kList, kReq}}},
      {"applyPatch", "ApplyPatch", {{"patch", Kind::kText, kReq}, {"reverse", Kind::kFlag}, {"worktree", Kind::kFlag}}},
      {"discard", "Discard", {{"paths", Kind::kList}, {"untracked", Kind::kList}}},
      {"commit", "Commit", {{"message", Kind::kText, kReq}, {"amend", Kind::kFlag}, {"all", Kind::kFlag}}},
      {"checkout", "Checkout", {{"target", Kind::kText, kReq}, {"detach", Kind::kFlag}}},
      {"checkoutTrack", "CheckoutTrack", {{"remoteBranch", Kind::kText, kReq}, {"name", Kind::kText, kReq}}},
      {"branchCreate",
       "BranchCreate",
       {{"name", Kind::kText, kReq}, {"from", Kind::kOptText}, {"checkout", Kind::kFlag}}},
      {"branchRename", "BranchRename", {{"from", Kind::kText, kReq}, {"to", Kind::kText, kReq}}},
      {"branchDelete", "BranchDelete", {{"name", Kind::kText, kReq}, {"force", Kind::kFlag}}},
      {"branchSetUpstream", "BranchSetUpstream", {{"name", Kind::kText, kReq}, {"upstream", Kind::kOptText}}},
      {"remoteBranchDelete", "RemoteBranchDelete", {{"remote", Kind::kText, kReq}, {"branch", Kind::kText, kReq}}},
      {"merge", "Merge", {{"target", Kind::kText, kReq}, {"noFf", Kind::kFlag}}},
      {"rebase", "Rebase", {{"onto", Kind::kText, kReq}}},
      {"abort", "Abort", {{"state", Kind::kText, kReq}}},
      {"continue", "Continue", {{"state", Kind::kText, kReq}}},
      {"skip", "Skip", {{"state", Kind::kText, kReq}}},
      {"reset", "Reset", {{"target", Kind::kText, kReq}, {"mode", Kind::kMode, kReq}}},
      {"undoCommit", "UndoCommit", {{"expect", Kind::kOptText}, {"to", Kind::kOptText}}},
      {"remoteAdd", "RemoteAdd", {{"name", Kind::kText, kReq}, {"url", Kind::kText, kReq}}},
      {"remoteSetUrl", "RemoteSetUrl", {{"name", Kind::kText, kReq}, {"url", Kind::kText, kReq}}},
      {"remoteRename", "RemoteRename", {{"from", Kind::kText, kReq}, {"to", Kind::kText, kReq}}},
      {"remoteRemove", "RemoteRemove", {{"name", Kind::kText, kReq}}},
      {"fetch", "Fetch", {{"remote", Kind::kOptText}, {"prune", Kind::kFlag}, {"all", Kind::kFlag}}},
      {"pull", "Pull", {{"remote", Kind::kOptText}, {"branch", Kind::kOptText}, {"rebase", Kind::kFlag}}},
      {"push",
       "Push",
       {{"remote", Kind::kOptText}, {"branch", Kind::kOptText}, {"setUpstream", Kind::kFlag}, {"force", Kind::kFlag}}},
      {"stashPush",
       "StashPush",
       {{"message", Kind::kOptText},
        {"includeUntracked", Kind::kFlag},
        {"staged", Kind::kFlag},
        {"paths", Kind::kList}}},
      {"stashApply", "StashApply", {{"index", Kind::kU32, kReq}}},
      {"stashPop", "StashPop", {{"index", Kind::kU32, kReq}}},
      {"stashDrop", "StashDrop", {{"index", Kind::kU32, kReq}}},
      {"tagCreate",
       "TagCreate",
       {{"name", Kind::kText, kReq}, {"target", Kind::kOptText}, {"message", Kind::kOptText}}},
      {"tagDelete", "TagDelete", {{"name", Kind::kText, kReq}}},
      {"tagPush", "TagPush", {{"remote", Kind::kText, kReq}, {"name", Kind::kText, kReq}}},
      {"tagDeleteRemote", "TagDeleteRemote", {{"remote", Kind::kText, kReq}, {"name", Kind::kText, kReq}}},
      {"cherryPick", "CherryPick", {{"sha", Kind::kText, kReq}}},
      {"revert", "Revert", {{"sha", Kind::kText, kReq}}},
  };
  return variants;
}

const std::vector<Variant>& diff_variants() {
  static const std::vector<Variant> variants = {
      {"worktree", "Worktree", {{"path", Kind::kOptPath}}},
      {"index", "Index", {{"path", Kind::kOptPath}}},
      {"untracked", "Untracked", {{"path", Kind::kPath, kReq}}},
      {"commit", "Commit", {{"sha", Kind::kText, kReq}, {"path", Kind::kOptPath}}},
      {"stash", "Stash", {{"index", Kind::kU32, kReq}, {"path", Kind::kOptPath}}},
  };
  return variants;
}

// Holds a reference to the variant table, so a temporary Family is fine as long as the table
// itself is static.
struct Family {
  const char* tag_key;    // "op" or "kind"
  const char* type_name;  // "GitOp" or "DiffSpec"
  const std::vector<Variant>& variants;
};

// Gives `a` for one key, `a` or `b` for two, and one of `a`, `b`, `c` from three on.
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += keys.size() == 2 ? " or " : ", ";
    out += "`" + keys[i] + "`";
  }
  return keys.size() > 2 ? "one of " + out : out;
}

std::string elements(size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// A field's value has a default when the array form may leave it off: flags and lists with a default.
bool has_default(const Field& field) {
  // Optional texts and paths are left out on purpose of the rule: {"op":"undoCommit"} reads both
  // fields as null, but ["undoCommit"] fails because the array form wants an element for each of
  // them.
  return field.kind == Kind::kFlag || (field.kind == Kind::kList && !field.required);
}

// The null is meant for optional texts and paths, where opt_text turns it into none. A text, mode
// or number field must stay marked as required in the tables, or it would get null here and its
// accessor would throw.
Json default_of(const Field& field) {
  switch (field.kind) {
    case Kind::kFlag:
      return false;
    case Kind::kList:
      return Json::array();
    default:
      return nullptr;
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

}  // namespace

// Accepts a plain string, or an object whose single member "raw" is a string; the size test
// refuses additional members. Either way the caller gets one text to use as the path.
GitResult<std::string> read_git_path(const Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (!item.is_object()) return std::unexpected(invalid_type(item, "a string"));
  auto raw = item.find("raw");
  if (item.size() != 1 || raw == item.end() || !raw->is_string()) {
    return std::unexpected(invalid_type(item, "a string or {\"raw\": string}"));
  }
  return path_argument(item);
}

namespace {

// Checks one value and answers it in the form the accessors expect: paths become plain strings
// whichever way they were written, and a mode becomes its bare name. Only the shape is tested, so
// an empty text passes.
GitResult<Json> read_value(const Field& field, const Json& value) {
  switch (field.kind) {
    case Kind::kText:
      if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return value;
    case Kind::kOptText:
      if (!value.is_null() && !value.is_string()) return std::unexpected(invalid_type(value, "a string"));
      return value;
    case Kind::kOptPath:
      // Null stays null and means that no path was given; anything else must be a path as below.
      if (value.is_null()) return value;
      [[fallthrough]];
    case Kind::kPath: {
      auto path = read_git_path(value);
      if (!path) return std::unexpected(path.error());
      return Json(std::move(*path));
    }
    case Kind::kFlag:
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
      return value;
    case Kind::kList: {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      // The list is rebuilt, not passed on, so that each item ends up as a plain string and
      // GitOp::list can convert the whole array. One bad item fails the entire list.
      Json items = Json::array();
      for (const auto& item : value) {
        auto path = read_git_path(item);
        if (!path) return std::unexpected(path.error());
        items.push_back(std::move(*path));
      }
      return items;
    }
    case Kind::kU32:
      // The JSON parser stores non-negative integers as unsigned. 4294967295 is the largest
      // accepted value and 4294967296 fails, so the later conversion to uint32_t cannot cut
      // anything off.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > 0xFFFFFFFFull) {
          return std::unexpected("invalid value: integer `" + std::to_string(value.get<uint64_t>()) +
                                 "`, expected u32");
        }
        return value;
      }
      // Parsed text gets here with negative numbers. Code that builds a record itself has to use
      // an unsigned type, since a signed 3 is stored as signed and ends here as well. A fraction
      // such as 1.5 goes on to the type error below.
      if (value.is_number_integer()) {
        return std::unexpected("invalid value: integer `" + std::to_string(value.get<int64_t>()) + "`, expected u32");
      }
      return std::unexpected(invalid_type(value, "u32"));
    case Kind::kMode: {
      static const std::vector<std::string> modes = {"soft", "mixed", "hard"};
      if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (std::find(modes.begin(), modes.end(), text) == modes.end()) {
          return std::unexpected("unknown variant `" + text + "`, expected one of `soft`, `mixed`, `hard`");
        }
        return value;
      }
      // A mode may also be written as a map with one key: {"hard": null} and {"hard": {}} both
      // give "hard". Any other content under the key is refused.
      if (value.is_object()) {
        if (value.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
        // The first member through an iterator that lives on: `*items().begin()` is a temporary's reference.
        auto first = value.begin();
        const std::string& key = first.key();
        const Json& inner = first.value();
        if (std::find(modes.begin(), modes.end(), key) == modes.end()) {
          return std::unexpected("unknown variant `" + key + "`, expected one of `soft`, `mixed`, `hard`");
        }
        if (!inner.is_null() && !(inner.is_object() && inner.empty())) {
          return std::unexpected(invalid_type(inner, "unit"));
        }
        return Json(key);
      }
      return std::unexpected(invalid_type(value, "string or map"));
    }
  }
  // Each kind above returns on its own; this line only closes the function for a value outside the
  // enum.
  return std::unexpected("invalid field");
}

// Tags are compared exactly, including case. The answer points into the family's table, and the
// error text lists the tags in table order.
GitResult<const Variant*> find_variant(const Family& family, const Json& tag) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (const auto& variant : family.variants) {
    if (name == variant.tag) return &variant;
  }
  std::string names;
  for (const auto& variant : family.variants) {
    if (!names.empty()) names += ", ";
    names += "`" + std::string(variant.tag) + "`";
  }
  return std::unexpected("unknown variant `" + name + "`, expected one of " + names);
}

// Once a reader has succeeded, `fields` has one entry for each field of `variant`, given or
// default, and no others.
struct Read {
  const Variant* variant;
  std::map<std::string, Json> fields;
};

// The tag is settled first, because it decides which keys are allowed. Given keys are judged
// before missing ones: {"op":"merge","x":1} reports the unknown field `x`, expected `target` or
// `noFf`, and not the missing `target`.
GitResult<Read> read_object(const Family& family, const Json& value) {
  auto tag = value.find(family.tag_key);
  if (tag == value.end()) return std::unexpected("missing field `" + std::string(family.tag_key) + "`");
  auto variant = find_variant(family, *tag);
  if (!variant) return std::unexpected(variant.error());
  const auto& fields = (*variant)->fields;
  Read read{*variant, {}};
  for (const auto& [key, item] : value.items()) {  // in key order
    if (key == family.tag_key) continue;
    auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return key == f.key; });
    if (field == fields.end()) {
      std::vector<std::string> keys;
      for (const auto& f : fields) keys.emplace_back(f.key);
      return std::unexpected("unknown field `" + key + "`, expected " + quoted_list(keys));
    }
    if (read.fields.contains(key)) return std::unexpected("duplicate field `" + key + "`");
    auto parsed = read_value(*field, item);
    if (!parsed) return std::unexpected(parsed.error());
    read.fields[key] = std::move(*parsed);
  }
  for (const auto& field : fields) {
    // A key given as null counts as given and went through read_value, so a null flag or list is
    // an error and does not fall back to its default.
    if (read.fields.contains(field.key)) continue;
    if (field.required) return std::unexpected("missing field `" + std::string(field.key) + "`");
    read.fields[field.key] = default_of(field);
  }
  return read;
}

// Element 0 is the tag and element i + 1 belongs to field i. In ["commit","msg",true] two values
// are given: `message` is "msg", `amend` is true, and `all` falls back to false.
GitResult<Read> read_array(const Family& family, const Json& value) {
  // Must come first: an empty array has no element 0, and its size minus one would wrap around to
  // a huge count.
  if (value.empty()) return std::unexpected("missing field `" + std::string(family.tag_key) + "`");
  auto variant = find_variant(family, value[0]);
  if (!variant) return std::unexpected(variant.error());
  const auto& fields = (*variant)->fields;
  Read read{*variant, {}};
  size_t given = value.size() - 1;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < given) {
      auto parsed = read_value(fields[i], value[i + 1]);
      if (!parsed) return std::unexpected(parsed.error());
      read.fields[fields[i].key] = std::move(*parsed);
    } else if (has_default(fields[i])) {
      read.fields[fields[i].key] = default_of(fields[i]);
    } else {
      // The length names the position of the field that lacks an element, without the tag:
      // ["branchCreate","x"] gives invalid length 1, expected struct variant GitOp::BranchCreate
      // with 3 elements.
      return std::unexpected("invalid length " + std::to_string(i) + ", expected struct variant " + family.type_name +
                             "::" + (*variant)->type_name + " with " + elements(fields.size()));
    }
  }
  // Tested after the fields, so a bad element is reported before a surplus one. ["stage",["a"],1]
  // has two values for one field and gives invalid length 2, expected 1 element in sequence.
  if (given > fields.size()) {
    return std::unexpected("invalid length " + std::to_string(given) + ", expected " + elements(fields.size()) +
                           " in sequence");
  }
  return read;
}

GitResult<Read> read_record(const Family& family, const Json& value) {
  if (value.is_object()) return read_object(family, value);
  if (value.is_array()) return read_array(family, value);
  return std::unexpected(invalid_type(value, "internally tagged enum " + std::string(family.type_name)));
}

std::optional<std::string> opt_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

// The key must be a text field of this operation's variant; an unknown key or another type throws.
// The reference points into `fields` and lives no longer than that entry.
const std::string& GitOp::text(const std::string& key) const { return fields.at(key).get_ref<const std::string&>(); }

// Null gives none, but an empty text stays a present, empty value, so callers have to tell the two
// apart.
std::optional<std::string> GitOp::opt(const std::string& key) const { return opt_text(fields.at(key)); }

bool GitOp::flag(const std::string& key) const { return fields.at(key).get<bool>(); }

std::vector<std::string> GitOp::list(const std::string& key) const {
  return fields.at(key).get<std::vector<std::string>>();
}

uint32_t GitOp::u32(const std::string& key) const { return fields.at(key).get<uint32_t>(); }

// Settles the shape of the record only. A branch name such as "a..b" passes here, because the
// rules of is_valid_ref_name and its like are not applied.
GitResult<GitOp> read_git_op(const Json& value) {
  auto read = read_record({"op", "GitOp", op_variants()}, value);
  if (!read) return std::unexpected(read.error());
  return GitOp{read->variant->tag, std::move(read->fields)};
}

GitResult<DiffSpec> read_diff_spec(const Json& value) {
  auto read = read_record({"kind", "DiffSpec", diff_variants()}, value);
  if (!read) return std::unexpected(read.error());
  // operator[] would silently add a null for a missing key; the lookups below are sound because
  // read_record has filled every field of the variant.
  auto& f = read->fields;
  std::string_view kind = read->variant->tag;
  if (kind == "worktree") return DiffWorktree{opt_text(f["path"])};
  if (kind == "index") return DiffIndex{opt_text(f["path"])};
  if (kind == "untracked") return DiffUntracked{f["path"].get<std::string>()};
  if (kind == "commit") return DiffCommit{f["sha"].get<std::string>(), opt_text(f["path"])};
  // Takes whatever kind is left, which is "stash" with the present table. A new diff variant needs
  // its own branch above, or it would be read as a stash.
  return DiffStash{f["index"].get<uint32_t>(), opt_text(f["path"])};
}

}  // namespace q7::git
