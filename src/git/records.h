// The request records of the git commands: `GitOp` (the `op` argument of git_op) and `DiffSpec` (the `spec`
// argument of git_diff), read by one table-driven reader with the error texts the interface relies on.
//
// A record arrives as an object whose tag key ("op" or "kind") names the variant and whose other keys are its
// fields, or as an array: the tag, then the fields in declared order. Unknown keys are refused; reading stops at
// the first failure. The reader checks the form only; names, revisions and paths are checked where they are used.
// An item of a path list ("paths", "untracked") and a diff's `path` are a text or {"raw": ...}, the exact form of
// a name that is not valid UTF-8 as the status answers it (`rawPath`); the record holds the name's bytes either way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/history.h"
#include "git/runner.h"
#include "util/json.h"
#include "util/quote.h"

namespace q7::git {

/// One operation with every field filled (defaults applied; an absent optional text is null).
struct GitOp {
  std::string op;
  std::map<std::string, Json> fields;

  const std::string& text(const std::string& key) const;
  std::optional<std::string> opt(const std::string& key) const;
  bool flag(const std::string& key) const;
  std::vector<std::string> list(const std::string& key) const;
  uint32_t u32(const std::string& key) const;
};

/// One path as the operations and a diff's `spec` take it: a text, or {"raw": ...} for a name that is not valid
/// UTF-8, with its bytes as the answers gave them (`rawPath`, `escape_raw_bytes`); either way the name's bytes.
GitResult<std::string> read_git_path(const Json& item);

/// Reads a `GitOp`; the error is the bare message ("missing field `paths`").
GitResult<GitOp> read_git_op(const Json& value);

/// Reads a `DiffSpec`; the error is the bare message.
GitResult<DiffSpec> read_diff_spec(const Json& value);

/// How a JSON value is named in type errors: "unit value", "integer `5`", "string \"x\"", "sequence", "map".
inline std::string describe_json(const Json& value) { return describe_json_value(value); }

}  // namespace q7::git
