/*
 * Checks how JSON requests are read into git operations and diff specs, mostly through the exact
 * text of the errors. A request is either an object with a tag field (`op` or `kind`) or an array
 * whose first element is the tag and whose other elements are the fields by position. Tables of
 * malformed input cover both forms, and shorter tests then look at the values and defaults that
 * come out of accepted input. The last test covers the wording for JSON values that these errors
 * contain.
 */
#include "git/records.h"

#include <gtest/gtest.h>

namespace q7::git {
namespace {

// Turns success into `ok`, so that accepted and refused inputs fit in one table. Such a row proves
// only that the input was accepted; what was read is checked in `DefaultsAndValues`.
std::string error_of(const char* json) {
  auto read = read_git_op(Json::parse(json));
  return read ? "ok" : read.error();
}

TEST(GitOpReader, ErrorTextsOfTheObjectAndArrayForms) {
  // The message for an unknown operation lists the known names in a fixed order, so adding,
  // renaming or moving an operation in the reader means changing this text too.
  const std::string allOps =
      "`stage`, `unstage`, `applyPatch`, `discard`, `commit`, `checkout`, `checkoutTrack`, `branchCreate`, "
      "`branchRename`, "
      "`branchDelete`, `branchSetUpstream`, `remoteBranchDelete`, `merge`, `rebase`, `abort`, `continue`, `skip`, "
      "`reset`, "
      "`undoCommit`, `remoteAdd`, `remoteSetUrl`, `remoteRename`, `remoteRemove`, `fetch`, `pull`, `push`, "
      "`stashPush`, `stashApply`, `stashPop`, `stashDrop`, `tagCreate`, `tagDelete`, `tagPush`, `tagDeleteRemote`, "
      "`cherryPick`, `revert`";
  // In the object form, leaving a field out and giving it as null are different things.
  // `branchCreate` takes a null `from`, because that value is optional, but `commit` refuses a
  // null `amend`: a flag may be absent, yet if present it must be a boolean. An unknown field is
  // reported before a missing one: `reset` with `mode` and `extra` but no `target` complains about
  // `extra`. Field names are compared with their case, so `Amend` is unknown.
  struct Case {
    // In the array form the lengths in the messages don't count the tag: `["stage"]` has length 0.
    // An optional value in the middle must be written out, if only as null, so
    // `["branchCreate","x"]` fails with length 1, while `["branchCreate","x",null]` passes with
    // two of three elements because the last one has a default. Likewise `["push","o"]` fails and
    // `["push","o","b"]` passes. Too many elements are an error as well.
    const char* json;
    // The list of expected names changes its form with its length: one name stands alone, two are
    // joined by `or`, three or more follow `one of`. For numbers, `invalid value` means an integer
    // out of range and `invalid type` something that is no integer: 4294967295 is the largest
    // index accepted, 4294967296 is an invalid value, and `2.0` is an invalid type although it is
    // whole.
    std::string error;
  } cases[] = {
      {R"({})", "missing field `op`"},
      {R"([])", "missing field `op`"},
      {R"({"op":"Stage"})", "unknown variant `Stage`, expected one of " + allOps},
      {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("stage")", "invalid type: string \"stage\", expected internally tagged enum GitOp"},
      {R"({"op":"abort"})", "missing field `state`"},
      {R"({"op":"stage"})", "missing field `paths`"},
      {R"({"op":"stage","paths":[]})", "ok"},
      {R"({"op":"discard"})", "ok"},
      {R"({"op":"commit","message":"m","amend":null})", "invalid type: unit value, expected a boolean"},
      {R"({"op":"commit","message":"m","Amend":true})",
       "unknown field `Amend`, expected one of `message`, `amend`, `all`"},
      {R"({"op":"checkout","target":"x","force":true})", "unknown field `force`, expected `target` or `detach`"},
      {R"({"op":"stage","all":true})", "unknown field `all`, expected `paths`"},
      {R"({"op":"applyPatch"})", "missing field `patch`"},
      {R"({"op":"applyPatch","patch":"p","reverse":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"(["applyPatch","p"])", "ok"},
      {R"({"op":"applyPatch","patch":"p","index":true})",
       "unknown field `index`, expected one of `patch`, `reverse`, `worktree`"},
      {R"({"op":"branchCreate","name":"x","from":null})", "ok"},
      {R"({"op":"branchRename"})", "missing field `from`"},
      {R"({"op":"reset","target":"x"})", "missing field `mode`"},
      {R"({"op":"reset","target":"x","mode":"Hard"})",
       "unknown variant `Hard`, expected one of `soft`, `mixed`, `hard`"},
      {R"({"op":"reset","target":"x","mode":{"hard":null}})", "ok"},
      {R"({"op":"reset","target":"x","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":"reset","target":"x","mode":{"hard":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"op":"reset","target":"x","mode":1.5})", "invalid type: floating point `1.5`, expected string or map"},
      {R"({"op":"reset","mode":"soft","extra":1})", "unknown field `extra`, expected `target` or `mode`"},
      {R"({"op":"merge","noFf":1,"target":2})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"stage","paths":["a",7]})", "invalid type: integer `7`, expected a string"},
      {R"({"op":"stage","paths":[{"raw":"caf%FF.txt"}]})", "ok"},
      {R"({"op":"stage","paths":[{"raw":"caf%F"}]})", "invalid raw path: caf%F"},
      // git would be given the name up to the NUL: another file.
      {R"({"op":"stage","paths":[{"raw":"secret%00.txt"}]})", "invalid raw path: secret%00.txt"},
      {R"({"op":"stage","paths":[{"raw":7}]})", "invalid type: map, expected a string or {\"raw\": string}"},
      {R"({"op":"discard","untracked":[{"raw":"a","b":"c"}]})",
       "invalid type: map, expected a string or {\"raw\": string}"},
      {R"({"op":"stage","paths":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"op":"undoCommit","sha":"x"})", "unknown field `sha`, expected `expect` or `to`"},
      {R"({"op":"stashApply"})", "missing field `index`"},
      {R"({"op":"stashDrop","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":"stashDrop","index":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"stashDrop","index":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"op":"stashDrop","index":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"op":"stashDrop","index":"2"})", "invalid type: string \"2\", expected u32"},
      {R"({"op":"stashDrop","index":null})", "invalid type: unit value, expected u32"},
      {R"({"op":"stashDrop","index":4294967295})", "ok"},
      {R"({"op":"push","force":null})", "invalid type: unit value, expected a boolean"},
      {R"({"op":"push","upstream":"x"})",
       "unknown field `upstream`, expected one of `remote`, `branch`, `setUpstream`, `force`"},
      {R"({"op":"stashPush","paths":null})", "invalid type: unit value, expected a sequence"},
      {R"({"op":"stashPush","message":5,"staged":"yes"})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"remoteAdd","url":"u"})", "missing field `name`"},
      {R"({"op":"remoteRename","from":"a"})", "missing field `to`"},
      {R"({"op":"tagPush"})", "missing field `remote`"},
      {R"(["commit","m"])", "ok"},
      {R"(["stage"])", "invalid length 0, expected struct variant GitOp::Stage with 1 element"},
      {R"(["stage",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["branchCreate","x"])", "invalid length 1, expected struct variant GitOp::BranchCreate with 3 elements"},
      {R"(["branchCreate","x",null])", "ok"},
      {R"(["merge","x",true,true,true])", "invalid length 4, expected 2 elements in sequence"},
      {R"(["discard"])", "ok"},
      {R"(["fetch"])", "invalid length 0, expected struct variant GitOp::Fetch with 3 elements"},
      {R"(["fetch",null])", "ok"},
      {R"(["push","o"])", "invalid length 1, expected struct variant GitOp::Push with 4 elements"},
      {R"(["push","o","b"])", "ok"},
      {R"(["undoCommit",null])", "invalid length 1, expected struct variant GitOp::UndoCommit with 2 elements"},
      {R"(["tagCreate","v",null])", "invalid length 2, expected struct variant GitOp::TagCreate with 3 elements"},
      {R"(["stashDrop",2])", "ok"},
      {R"(["stashDrop",2,3])", "invalid length 2, expected 1 element in sequence"},
      {R"(["stashPush",null])", "ok"},
      {R"(["push","a","b",true,true,true])", "invalid length 5, expected 4 elements in sequence"},
  };
  // The input is printed on failure, since the loop would otherwise not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(GitOpReader, DefaultsAndValues) {
  auto commit = read_git_op(Json::parse(R"(["commit","msg"])"));
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->text("message"), "msg");
  // The array stops after the message, so the flag has to come from its default.
  EXPECT_FALSE(commit->flag("amend"));
  auto branch = read_git_op(Json::parse(R"({"op":"branchCreate","name":"x"})"));
  // An absent optional field reads as no value, which callers can tell from an empty string.
  EXPECT_FALSE(branch->opt("from"));
  // The mode may also be a map with a single key, whose value is null or, as here, an empty map.
  // It is reduced to the key, so users of the operation see the same `hard` as from the plain
  // string.
  auto reset = read_git_op(Json::parse(R"({"op":"reset","target":"x","mode":{"hard":{}}})"));
  EXPECT_EQ(reset->text("mode"), "hard");
  auto raw = read_git_op(Json::parse(R"({"op":"stage","paths":[{"raw":"caf%FF%25.txt"},"b"]})"));
  ASSERT_TRUE(raw);
  // The `raw` form carries names that aren't valid UTF-8, which JSON text can't hold directly.
  // `%FF` becomes the single byte 0xFF, and `%25` a percent sign, so a literal percent can be
  // written too. Raw and plain entries may be mixed in one list and keep their order.
  EXPECT_EQ(raw->list("paths"), (std::vector<std::string>{"caf\xFF%.txt", "b"}));
  auto stash = read_git_op(Json::parse(R"(["stashPush",null])"));
  // A list that isn't given reads as empty, while the null message reads as no value.
  EXPECT_TRUE(stash->list("paths").empty());
  EXPECT_FALSE(stash->opt("message"));
}

TEST(DiffSpecReader, VariantsAndErrors) {
  // The rules are those of the operations with `kind` as the tag. The path of a commit is
  // optional, but the array form must still hold a place for it: `["commit","abc"]` fails with
  // length 1, and the same array with a null at the end is accepted below.
  struct Case {
    const char* json;
    std::string error;
  } cases[] = {
      {R"({})", "missing field `kind`"},
      {R"({"kind":"tree"})",
       "unknown variant `tree`, expected one of `worktree`, `index`, `untracked`, `commit`, `stash`"},
      {R"({"kind":"untracked"})", "missing field `path`"},
      {R"({"kind":"commit"})", "missing field `sha`"},
      {R"({"kind":"stash"})", "missing field `index`"},
      {R"({"kind":"worktree","x":1})", "unknown field `x`, expected `path`"},
      {R"({"kind":"commit","x":1})", "unknown field `x`, expected `sha` or `path`"},
      {R"({"kind":"stash","index":0,"extra":1})", "unknown field `extra`, expected `index` or `path`"},
      {R"({"kind":"stash","index":-1})", "invalid value: integer `-1`, expected u32"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum DiffSpec"},
      {R"(["commit","abc"])", "invalid length 1, expected struct variant DiffSpec::Commit with 2 elements"},
      {R"(["worktree"])", "invalid length 0, expected struct variant DiffSpec::Worktree with 1 element"},
      {R"(["worktree",null,1])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_diff_spec(Json::parse(c.json)).error(), c.error) << c.json;
  auto commit = read_diff_spec(Json::parse(R"(["commit","abc",null])"));
  ASSERT_TRUE(commit);
  // `std::get` throws if another alternative is held, so this also checks that the tag chose the
  // right type.
  EXPECT_EQ(std::get<DiffCommit>(*commit).sha, "abc");
  auto worktree = read_diff_spec(Json::parse(R"({"kind":"worktree","path":null})"));
  // A null path is the same as none.
  EXPECT_FALSE(std::get<DiffWorktree>(*worktree).path);
}

TEST(DescribeJson, NamesValuesAsTheMessagesDo) {
  // Scalars are named with their value, but a sequence or a map only by its kind, so a large
  // container can't flood a message.
  EXPECT_EQ(describe_json(Json::parse("null")), "unit value");
  EXPECT_EQ(describe_json(Json::parse("false")), "boolean `false`");
  EXPECT_EQ(describe_json(Json::parse("-3")), "integer `-3`");
  EXPECT_EQ(describe_json(Json::parse("[1]")), "sequence");
  EXPECT_EQ(describe_json(Json::parse("{}")), "map");
  // This value is built directly and not parsed, so it really holds a quote, a backslash and a
  // line break. They come out escaped, which keeps the message on one line.
  EXPECT_EQ(describe_json(Json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
}

}  // namespace
}  // namespace q7::git
