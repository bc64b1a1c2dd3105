// The MCP server's pure pieces: names, ids, matching, result content, advice, catalogue, prompts and resources.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/mcp.h"
#include "mcp/mcp_internal.h"

namespace q7::mcp {
namespace {

using control::RpcError;

// The parse result is dereferenced with no check, so `text` must be valid JSON. Broken input is
// given as plain text to the function under test, as in the line tests at the end.
Json record(std::string_view text) { return *parse_json(text); }

// The name table fixes three rules at once: a character outside the allowed set becomes "_", case
// and "-" stay, and the name is cut to 64 characters. Clients call a tool by this name, so a
// changed rule renames tools they already know.
TEST(McpNames, ToolNamesAndResourceIds) {
  struct NameCase {
    std::string id, name;
  } names[] = {
      {"terminal.read", "terminal_read"},
      {"a.b:c/d", "a_b_c_d"},
      {"pulls.projectStatus", "pulls_projectStatus"},
      {"\xc3\xa9t.x", "_t_x"},  // one two-byte letter gives one "_"
      {std::string(70, 'a'), std::string(64, 'a')},
      {"keep-this_one", "keep-this_one"},
  };
  for (const auto& c : names) EXPECT_EQ(tool_name_for_action(c.id), c.name) << c.id;

  // Both sides of each limit are listed, so a shifted bound shows up: 128 characters pass and 129
  // do not, one dot passes and two in a row do not. Letters outside ASCII are refused here, while
  // tool names replace them.
  struct IdCase {
    std::string id;
    bool ok;
  } ids[] = {{"t3", true},
             {"a-b.c:d_9", true},
             {"a.b", true},
             {"", false},
             {std::string(128, 'x'), true},
             {std::string(129, 'x'), false},
             {"a..b", false},
             {"a/b", false},
             {"a b", false},
             {"\xc3\xa9", false}};
  for (const auto& c : ids) EXPECT_EQ(is_resource_id(c.id), c.ok) << c.id;
}

TEST(McpNames, QueryWordsMatchRecordsAsLowerCaseSubstrings) {
  // Tabs, runs of spaces and the three-byte em space all separate words. Lower-casing covers more
  // than ASCII: the capital \xc3\x89 comes back as \xc3\xa9.
  EXPECT_EQ(query_words("  Open\t\tTAB \xe2\x80\x83 \xc3\x89t\xc3\xa9 "),
            (std::vector<std::string>{"open", "tab", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_TRUE(query_words(" \n ").empty());

  // For the words "open" and "tab", the first record matches by its title, the second because
  // "Tables" contains "tab", and the third through `group`. "Open 5" lacks "tab", and the bare 7
  // is not an object, which leaves three matches.
  std::vector<Json> records = {
      record(R"({"id":"browser.open","title":"Open a TAB"})"),
      record(R"({"id":"x.y","description":"Tables that open"})"),
      record(R"({"id":"git.commit","title":5,"group":"Open Source tab"})"),  // matched through its group
      record(R"({"id":"close.it","title":"Open 5"})"),
      record(R"(7)"),
  };
  auto matched = filter_actions_by_words(records, query_words("OPEN tab"));
  // Stops the test when a match is missing, because the next line indexes the third one. That one
  // must be `git.commit`, so matches keep the order of the records.
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ((*matched[2])["id"], "git.commit");
  // A title that is a number is not searched, even for the word that its digits would spell.
  EXPECT_FALSE(action_matches_words(record(R"({"id":"a","title":5})"), {"5"}));
  // With no words there is nothing to filter by, so even the record that is not an object comes
  // back.
  EXPECT_EQ(filter_actions_by_words(records, {}).size(), records.size());
}

TEST(McpResults, TextOfAnswers) {
  // An action that answers with null still needs some text for the agent, so it reads "OK".
  EXPECT_EQ(result_to_text(nullptr), "OK");
  // A string answer goes out as it is, without JSON quotes, added escapes or a trimmed newline.
  // Other values are written as JSON, and objects are indented by two spaces with sorted keys, so
  // "a" comes before "b" below.
  EXPECT_EQ(result_to_text("say \"hi\"\n"), "say \"hi\"\n");
  EXPECT_EQ(result_to_text(5), "5");
  EXPECT_EQ(result_to_text(record(R"({"b":2,"a":1})")), "{\n  \"a\": 1,\n  \"b\": 2\n}");

  Json text = tool_action_result("plain");
  // The whole result is compared, so this also proves that a success carries `isError` as false
  // and that no `structuredContent` appears unless a form asks for it.
  EXPECT_EQ(to_compact(text), R"({"content":[{"text":"plain","type":"text"}],"isError":false})");
}

TEST(McpResults, ImagesAndPdfsBecomeTheirOwnBlocks) {
  // The base64 data leaves the text and becomes a second block. A numbered note takes its place,
  // and fields beside it, such as `width`, stay readable in the text.
  Json shot = tool_action_result(record(R"({"mimeType":"image/png","data":"iVBO","width":3})"));
  ASSERT_EQ(shot["content"].size(), 2u);
  EXPECT_EQ(shot["content"][0]["text"],
            "{\n  \"data\": \"(image 1 attached to this result)\",\n  \"mimeType\": \"image/png\",\n  \"width\": 3\n}");
  EXPECT_EQ(shot["content"][1], record(R"({"type":"image","data":"iVBO","mimeType":"image/png"})"));

  // Key order: "a" (PDF) before "b" (image); numbers count both kinds.
  Json both = tool_action_result(
      record(R"({"a":{"mimeType":"application/pdf","data":"JVBE"},"b":{"mimeType":"image/jpeg","data":"/9j/"}})"));
  ASSERT_EQ(both["content"].size(), 3u);
  EXPECT_EQ(
      both["content"][1],
      record(R"({"type":"resource","resource":{"uri":"q7://pdf/1","mimeType":"application/pdf","blob":"JVBE"}})"));
  EXPECT_EQ(both["content"][2]["type"], "image");
  EXPECT_NE(both["content"][0]["text"].get<std::string>().find("(image 2 attached to this result)"), std::string::npos);
  EXPECT_NE(both["content"][0]["text"].get<std::string>().find("(PDF attached to this result as resource 1)"),
            std::string::npos);

  // Answers from which nothing may be taken: the MIME type is compared with its case, the data
  // must be a string with content, and the search ends at a fixed depth.
  struct Kept {
    const char* answer;
  } kept[] = {
      {R"({"mimeType":"Image/png","data":"x"})"},
      {R"({"mimeType":"image/png","data":""})"},
      {R"({"mimeType":"application/pdf","data":5})"},
      {R"({"a":{"b":{"c":{"d":{"e":{"mimeType":"image/png","data":"x"}}}}}})"},  // five levels down
  };
  for (const auto& c : kept) {
    Json answer = record(c.answer);
    std::vector<Json> blocks;
    // Works in place: it appends to `blocks` and rewrites `answer`. The last argument is the depth
    // to start from, 0 for the root of the answer.
    extract_attachments(answer, blocks, 0);
    EXPECT_TRUE(blocks.empty()) << c.answer;
    // A refused attachment must leave the answer as it was. A note in the text without a matching
    // block would lose the data.
    EXPECT_EQ(answer, record(c.answer));
  }
  // An image found inside a non-image object is still moved; four levels down is the deepest.
  Json nested =
      record(R"({"x":{"mimeType":"Image/png","data":"y","shot":{"b":{"c":{"mimeType":"image/png","data":"x"}}}}})");
  // Counting from the root at 0, `x` is 1, `shot` 2, `b` 3 and `c` 4, so the picture in `c` is
  // just within reach. `x` has a wrongly cased MIME type, so it counts as a plain object and its
  // members are searched.
  std::vector<Json> blocks;
  extract_attachments(nested, blocks, 0);
  EXPECT_EQ(blocks.size(), 1u);

  // Ten pictures meet a limit of eight per result: one text block plus eight image blocks makes
  // nine. The last two are not dropped; their data stays in the text, which is why "AAAA" must
  // still be found there.
  Json many = Json::array();
  for (int i = 0; i < 10; ++i) many.push_back(record(R"({"mimeType":"image/png","data":"AAAA"})"));
  Json result = tool_action_result(many);
  EXPECT_EQ(result["content"].size(), 9u);
  std::string body = result["content"][0]["text"];
  EXPECT_NE(body.find("(image 8 attached"), std::string::npos);
  EXPECT_EQ(body.find("(image 9 attached"), std::string::npos);
  EXPECT_NE(body.find("\"AAAA\""), std::string::npos);
}

// Each error gives two texts: a kind, which mostly follows from the code, and an optional next
// step, which often depends on words in the message. The cases pair codes with messages near the
// edge of a rule, so reordering the rules tends to break one of them.
TEST(McpAdvice, KindsAndHints) {
  using H = HintAudience;
  struct Case {
    // The code alone does not settle the kind: -32009 reads as a pause by an agent when the
    // message begins with a lower-case "paused by an agent", and as a pause by the user for
    // "Paused by an agent". Codes without a rule of their own, such as 1 and -32603, end as
    // "failed".
    int64_t code;
    // Hints look into this text. "no project is open here" gets the `project_open` hint, but the
    // message that already names project.open gets the general schema hint. Matching ignores case
    // for "OPEN Q7", "TOKEN" and "No Window".
    std::string message;
    std::string kind;
    // Without a value, no next step is offered. That holds for messages that already tell the user
    // what to do and for refusals and pauses, where a suggested retry would be wrong.
    std::optional<std::string> mcp_hint;
  } cases[] = {
      {-32602, "`action` is required", "invalid arguments",
       "`q7_actions {prefix: \"<action id>\"}` shows its argument schema."},
      {-32005, "Please OPEN Q7 first", "q7 not reachable", std::nullopt},
      {-32005, "Allow agents outside q7 is off", "q7 not reachable", std::nullopt},
      {-32001, "Bad TOKEN", "q7 not reachable",
       "This terminal's access to q7 ended (its window closed, or access was reset): start the agent again in a q7 "
       "terminal."},
      {-32005, "no q7 window is ready (q7 is starting)", "q7 not reachable",
       "Ask the user to open a q7 window, then retry (`q7_status` lists the windows)."},
      {-32005, "cannot reach q7 at tcp:127.0.0.1:1: refused", "q7 not reachable",
       "Ask the user to open q7, then retry (`q7_status` shows when it is up)."},
      {-32009, "Paused by an agent",
       "paused by the user \u2014 nothing ran; wait until they resume, do not retry in a loop", std::nullopt},
      {-32009, "paused by an agent (x)",
       "paused by an agent \u2014 nothing ran; activity.resume lifts it, do not retry in a loop", std::nullopt},
      {-32602, "No Window `w9`", "invalid arguments",
       "`q7_run {action: \"app.windows\"}` lists the windows; pass one label as `window`."},
      {-32602, "no project is open here", "invalid arguments",
       "Open the project: `project_open {path: \"/absolute/path/to/project\"}`, then retry."},
      {-32602, "no project is open: use project.open {path}", "invalid arguments",
       "`q7_actions {prefix: \"<action id>\"}` shows its argument schema."},
      {-32000, "project /a is not open", "failed",
       "Open the project: `project_open {path: \"/absolute/path/to/project\"}`, then retry."},
      {-32003, "/p is not a project of workspace w in a separate view window",
       "refused \u2014 do not retry without asking the user", std::nullopt},
      {-32006, "gone", "not available right now", std::nullopt},
      {-32008, "no answer", "the user did not answer \u2014 tell them what you need, then retry once", std::nullopt},
      {-32004, "slow", "timed out", "q7 may be busy: check with `q7_status`, then retry once."},
      {-32002, "nope", "unknown action", "`q7_actions {query: \"words\"}` lists the actions."},
      {-32603, "x", "failed", std::nullopt},
      {1, "x", "failed", std::nullopt},
  };
  // The same error value goes through both functions, so a code that gains a new kind also has to
  // show here which hint it now gets.
  for (const auto& c : cases) {
    RpcError error{c.code, c.message, {}};
    EXPECT_EQ(error_kind_text(error), c.kind) << c.message;
    EXPECT_EQ(next_step_hint(error, H::kMcp), c.mcp_hint) << c.message;
  }
  // The audience changes the wording and not the rule: a person at a shell is told `q7 status`,
  // and an agent is told `q7_status`.
  EXPECT_EQ(next_step_hint(RpcError{-32004, "", {}}, H::kCommandLine),
            "q7 may be busy: check with `q7 status`, then retry once.");
  EXPECT_EQ(next_step_hint(RpcError{-32602, "x", {}}, H::kCommandLine), "`q7 describe <action>` shows its arguments.");

  // Shows how the parts are joined: "Error (", the kind, "): ", the message, then " Next: " and
  // the hint. Nothing is added to the end of the message, so "is required" runs straight into
  // "Next:".
  Json full = tool_error_result(RpcError{-32602, "`action` is required", {}});
  EXPECT_EQ(full["isError"], true);
  EXPECT_EQ(full["content"][0]["text"],
            "Error (invalid arguments): `action` is required Next: `q7_actions {prefix: \"<action id>\"}` shows its "
            "argument schema.");
  // A failed call does not match the tool's output schema, so it must not carry a structured
  // answer.
  EXPECT_FALSE(full.contains("structuredContent"));
  // Without a hint the text ends after the message; the word "Next:" must not be left hanging.
  Json bare = tool_error_result(RpcError{-32005, "Open q7 first", {}});
  EXPECT_EQ(bare["content"][0]["text"], "Error (q7 not reachable): Open q7 first");
}

// outputSchema only where the record describes its answer and the protocol version has the member.
TEST(McpCatalogue, OutputSchemasFollowTheRecordAndTheVersion) {
  // The two shapes an answer can have: `described` is an object whose schema leaves out `type`,
  // and `listed` is an array that has to be wrapped for MCP.
  const Json described = record(R"({"id":"terminal.wait","output":{"properties":{"matched":{"type":"boolean"}}}})");
  const Json listed = record(R"({"id":"terminal.list","output":{"type":"array","items":{"type":"object"}}})");
  // The two features arrive with different versions. Messages in progress notices are on from
  // 2025-03-26, and structured answers from 2025-06-18, so 2025-03-26 is the one row where the
  // flags differ.
  struct Case {
    const char* version;
    bool structured;
    bool message;
  } cases[] = {{"2025-11-25", true, true},
               {"2025-06-18", true, true},
               {"2025-03-26", false, true},
               {"2024-11-05", false, false},
               {"", true, true}};
  for (const Case& c : cases) {
    ToolFeatures features = tool_features_of(c.version);
    EXPECT_EQ(features.structured, c.structured) << c.version;
    EXPECT_EQ(features.progress_message, c.message) << c.version;
    Json tool = typed_tool_from_action(described, features);
    EXPECT_EQ(tool.contains("outputSchema"), c.structured) << c.version;
    if (c.structured) {
      // The record's schema has no `type` of its own, so this "object" was added while the tool
      // was built.
      EXPECT_EQ(tool["outputSchema"]["type"], "object");
      // An answer that is not an object is declared as the object MCP clients get: {result: <answer>}.
      EXPECT_EQ(typed_tool_from_action(listed, features)["outputSchema"],
                record(R"({"type":"object","properties":{"result":{"type":"array","items":{"type":"object"}}},)"
                       R"("required":["result"]})"));
    }
    // An `output` that is not a schema object is ignored in each listed version, so a malformed
    // record still yields a usable tool.
    EXPECT_FALSE(typed_tool_from_action(record(R"({"id":"a.b","output":"text"})"), features).contains("outputSchema"));
  }
  // The flag is true where the answer must be wrapped as {result: ...}, which here is the list.
  // Records without an `output` or without an `id` are left out, since no call could be looked up
  // by them.
  EXPECT_EQ(actions_with_output({described, listed, record(R"({"id":"a.b"})"), record(R"({"output":{}})")}),
            (std::map<std::string, bool>{{"terminal.list", true}, {"terminal.wait", false}}));
}

TEST(McpResults, StructuredAnswers) {
  // One answer with the form asked for and the structured part expected. Some rows use the raw
  // string delimiter `j` because the picture note ends in `)"`, which would close a plain raw
  // string too early.
  struct Case {
    const char* answer;
    StructuredForm form;
    const char* structured;  // nullptr: none
  } cases[] = {
      {R"({"id":"t1","cursor":4})", StructuredForm::kAsIs, R"({"id":"t1","cursor":4})"},
      // The picture is in its image block; the structured answer names it, as the text does.
      {R"({"mimeType":"image/png","data":"iVBO","width":3})", StructuredForm::kAsIs,
       R"j({"mimeType":"image/png","data":"(image 1 attached to this result)","width":3})j"},
      {R"([{"id":"t1"}])", StructuredForm::kWrapped, R"({"result":[{"id":"t1"}]})"},
      {"null", StructuredForm::kWrapped, R"({"result":null})"},
      {R"([{"id":"t1"}])", StructuredForm::kAsIs, nullptr},
      {R"({"id":"t1"})", StructuredForm::kNone, nullptr},
  };
  for (const Case& c : cases) {
    Json result = tool_action_result(record(c.answer), c.form);
    // The text block must not depend on the form, because clients that ignore structured answers
    // read just the text.
    EXPECT_EQ(result["content"][0]["text"], tool_action_result(record(c.answer))["content"][0]["text"]) << c.answer;
    // An array sent with `kAsIs` has no structured part, since that part must be an object.
    // `kWrapped` makes any answer fit, even null, and `kNone` leaves it out for an object too.
    if (c.structured == nullptr) {
      EXPECT_FALSE(result.contains("structuredContent")) << c.answer;
    } else {
      EXPECT_EQ(result["structuredContent"], record(c.structured)) << c.answer;
    }
  }
}

TEST(McpResources, LinksOfAnswers) {
  const std::string terminal = "q7://terminal/";
  const std::string console = "q7://browser/";
  // Links depend on the action first and on the shape of the answer second. `files.read` has an
  // `id` and gives none, `browser.close` names a tab that is gone and gives none, and
  // `browser.tabs` reads `id` where `browser.snapshot` reads `tab`.
  struct Case {
    const char* action;
    const char* answer;
    std::vector<std::string> uris;
  } cases[] = {
      {"terminal.read", R"({"id":"pty-1","text":""})", {terminal + "pty-1/output"}},
      {"terminal.create", R"({"id":"pty-2","cursor":0})", {terminal + "pty-2/output"}},
      {"terminal.list",
       R"([{"id":"pty-1"},{"id":"../x"},{"id":7},{"id":"pty-3"}])",
       {terminal + "pty-1/output", terminal + "pty-3/output"}},
      {"browser.tabs", R"({"tabs":[{"id":"3","url":"about:blank"},{"title":"no id"}]})", {console + "3/console"}},
      {"browser.snapshot", R"({"tab":"3","result":{}})", {console + "3/console"}},
      {"browser.open", R"({"tab":"4","url":null,"title":null})", {console + "4/console"}},
      {"browser.close", R"({"tab":"4","closed":true})", {}},
      {"terminal.run", R"({"exitCode":0,"output":""})", {}},
      {"files.read", R"({"id":"pty-1"})", {}},
      {"browser.profiles", R"(["a"])", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> uris;
    // In a list, an entry whose id is not a string or not a valid resource id is passed over and
    // the rest still count. From four terminals with "../x" and 7 among them, two links remain, in
    // the order of the answer.
    for (const Json& link : resource_links_for(c.action, record(c.answer))) {
      EXPECT_EQ(link["type"], "resource_link") << c.action;
      EXPECT_TRUE(link["name"].is_string()) << c.action;
      uris.push_back(link["uri"]);
    }
    EXPECT_EQ(uris, c.uris) << c.action;
  }
  // Sixty terminals meet a limit of fifty links, so that a long list does not flood the result.
  Json many = Json::array();
  for (int i = 0; i < 60; ++i) many.push_back(Json{{"id", "pty-" + std::to_string(i)}});
  EXPECT_EQ(resource_links_for("terminal.list", many).size(), 50u);

  std::vector<std::string> uris;
  // A trimmed status list ends in a string such as "… 3 more". It is not a record and must be
  // skipped, not read as a terminal. Terminal links come before tab links.
  for (const Json& link : status_resource_links(
           record(R"({"running":true,"terminals":[{"id":"pty-1"},"… 3 more"],"browserTabs":[{"id":"5"}]})"))) {
    uris.push_back(link["uri"]);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{terminal + "pty-1/output", console + "5/console"}));
}

TEST(McpCatalogue, TypedToolsFromRecords) {
  // Tests the fallbacks of a record: the title stands in when the description has no text,
  // `confirm` adds the sentence in brackets, and `readOnly` counts only as a real boolean, so
  // "yes" gives a false hint.
  Json tool = typed_tool_from_action(record(
      R"({"id":"git.status","title":"Git status","description":"","confirm":true,"readOnly":"yes","destructive":true,"params":{}})"));
  EXPECT_EQ(tool["name"], "git_status");
  EXPECT_EQ(tool["description"], "Git status (The q7 user may be asked to confirm.)");
  EXPECT_EQ(tool["annotations"],
            record(R"({"title":"Git status","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false})"));
  EXPECT_FALSE(tool.contains("_meta"));

  // Clients relax approval for tools that only add: anything that may delete, overwrite or run is destructive.
  struct HintCase {
    // The record's own `destructive: false` is not enough. `terminal.run` says so and is still
    // marked destructive, because it lacks `additive`. `bookmarks.add` has `additive` and is not
    // marked. `terminal.kill` has both `destructive` and `additive`, and the first wins.
    const char* record;
    // Expected annotations in full. A read-only action has no `idempotentHint` at all, while the
    // others state it even when it is false. Records without a title use their id.
    const char* hints;
  } hints[] = {
      {R"({"id":"terminal.run","readOnly":false,"destructive":false})",
       R"({"title":"terminal.run","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false})"},
      {R"({"id":"files.write","readOnly":false,"destructive":false,"idempotent":true})",
       R"({"title":"files.write","readOnlyHint":false,"destructiveHint":true,"idempotentHint":true})"},
      {R"({"id":"bookmarks.add","readOnly":false,"destructive":false,"additive":true})",
       R"({"title":"bookmarks.add","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false})"},
      {R"({"id":"stage.open","readOnly":false,"additive":true,"idempotent":true})",
       R"({"title":"stage.open","readOnlyHint":false,"destructiveHint":false,"idempotentHint":true})"},
      {R"({"id":"terminal.kill","readOnly":false,"destructive":true,"additive":true})",
       R"({"title":"terminal.kill","readOnlyHint":false,"destructiveHint":true,"idempotentHint":false})"},
      {R"({"id":"files.read","readOnly":true})",
       R"({"title":"files.read","readOnlyHint":true,"destructiveHint":false})"},
  };
  for (const auto& c : hints) {
    // Kept in a variable because `project_actions` is given its address below.
    Json action = record(c.record);
    EXPECT_EQ(typed_tool_from_action(action)["annotations"], record(c.hints)) << c.record;
    // `q7_actions` says the same of the record as the tool's hint.
    EXPECT_EQ(project_actions({&action}, true)[0]["destructive"], record(c.hints)["destructiveHint"]) << c.record;
  }

  // Every input schema is an object schema, whatever the action declares; its properties stay.
  struct SchemaCase {
    // An object keeps its members and gains `type` if it lacks one. Anything else, such as an
    // array or null, is replaced by a schema with no properties, as clients expect an object
    // schema for each tool.
    const char* params;
    const char* schema;
  } schemas[] = {
      {R"({})", R"({"type":"object"})"},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"type":"object","properties":{"a":{"type":"string"}}})"},
      {R"({"type":"object","required":["a"]})", R"({"type":"object","required":["a"]})"},
      {R"([1])", R"({"type":"object","properties":{}})"},
      {R"(null)", R"({"type":"object","properties":{}})"},
  };
  for (const auto& c : schemas) {
    Json r = record(R"({"id":"a.b"})");
    // Set separately from the id, so that the null row tests a `params` member that is present and
    // null, not one that is absent.
    r["params"] = record(c.params);
    EXPECT_EQ(typed_tool_from_action(r)["inputSchema"], record(c.schema)) << c.params;
  }
  // A title of the wrong type counts as missing, and the id takes its place.
  EXPECT_EQ(typed_tool_from_action(record(R"({"id":"a.b","title":7})"))["title"], "a.b");
}

TEST(McpCatalogue, ListingOrderDuplicatesAndNotices) {
  ActionListReply reply;
  // `a.b` and `a_b` both turn into the tool name `a_b`, and the first record keeps it. `c.d` is
  // left out because its `tool` is the string "true", and the entries without an id or without an
  // object shape have nothing to build a tool from.
  reply.actions = {record(R"({"id":"a.b","tool":true,"title":"first"})"),
                   record(R"({"id":"a_b","tool":true,"title":"second"})"),
                   record(R"({"id":"c.d","tool":"true"})"),
                   record(R"({"tool":true})"),
                   record(R"("x")"),
                   record(R"({"id":"q7.run","tool":true})")};
  ToolListing listing = build_tool_listing(reply, false);
  std::vector<std::string> names;
  for (const auto& t : listing.tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "q7_run", "q7_actions", "q7_run", "q7_status"}));
  EXPECT_EQ(listing.tools[0]["title"], "first");
  // `names` leads from the tool name back to the action id. The dots cannot be recovered from the
  // name alone, so a call needs this map.
  EXPECT_EQ(listing.names.at("a_b"), "a.b");

  // With the flag set, the `tool` mark of a record no longer matters, but an id is still needed.
  // Three action tools and the three fixed ones make six.
  ToolListing all = build_tool_listing(reply, true);
  EXPECT_EQ(all.tools.size(), 6u);  // c_d joins
  EXPECT_EQ(all.names.at("c_d"), "c.d");

  // A warning is put in front of the description of a fixed tool. Index 2 is `q7_actions`, after
  // the two action tools `a_b` and `q7_run`.
  reply.warning = "";
  EXPECT_TRUE(
      build_tool_listing(reply, false).tools[2]["description"].get<std::string>().starts_with("(q7: ) Discover"));
  // When the actions cannot be listed, the error text takes the place of the reply. The three
  // fixed tools are still offered, each with the reason in its description, so the agent learns
  // why the others are missing.
  ToolListing down = build_tool_listing(std::unexpected(std::string("q7 is not running")), false);
  ASSERT_EQ(down.tools.size(), 3u);
  EXPECT_TRUE(down.names.empty());
  for (const auto& t : down.tools) {
    EXPECT_TRUE(t["description"].get<std::string>().starts_with("(q7: q7 is not running) ")) << t;
    EXPECT_EQ(t["inputSchema"]["type"], "object");
  }
  // The fixed tools come in the order `q7_actions`, `q7_run`, `q7_status`. Of the first two,
  // `q7_run` alone has a required argument, so the other can be called with none.
  EXPECT_EQ(down.tools[1]["inputSchema"]["required"], Json::array({"action"}));
  EXPECT_FALSE(down.tools[0]["inputSchema"].contains("required"));
  EXPECT_EQ(down.tools[2]["_meta"], record(R"({"anthropic/alwaysLoad":true})"));
  EXPECT_FALSE(down.tools[1].contains("annotations"));
}

TEST(McpDiscovery, FullRecordsCompactIndexAndWarning) {
  ActionListReply reply;
  // Twenty-six is the first count that gives the compact list; one record is removed further down
  // to reach the other side of the limit.
  for (int i = 0; i < 26; ++i) {
    reply.actions.push_back(
        record(R"({"id":"x.a)" + std::to_string(i) + R"(","title":"T","confirm":false,"params":{}})"));
  }
  // The query "x." occurs in each id, so all 26 records remain after filtering and the list is
  // still too long for full records.
  std::string compact = action_list_text(reply, {"x."}, false);
  EXPECT_TRUE(compact.starts_with(
      "26 actions (compact list). Narrow with `query` or `prefix` to get descriptions and argument schemas.\n["))
      << compact;
  // The first line is a note for the reader and the JSON starts after it, so just the rest may be
  // parsed.
  auto parsed = parse_json(compact.substr(compact.find('\n') + 1));
  ASSERT_TRUE(parsed);
  // The compact form has a fixed set of fields: `params` is dropped, and `available`, which the
  // record lacks, appears as null.
  EXPECT_EQ((*parsed)[0], record(R"({"available":null,"confirm":false,"id":"x.a0","title":"T"})"));

  EXPECT_FALSE(action_list_text(reply, {}, true).starts_with("26"));  // a prefix always gives full records
  reply.actions.pop_back();
  // At 25 records the note is gone and the records are complete. "confirm" is the first key, so a
  // missing `available` is not filled in here as it is in the compact list.
  EXPECT_TRUE(action_list_text(reply, {}, false).starts_with("[\n  {\n    \"confirm\""));
  reply.warning = "no window";
  // The warning comes first, with a blank line before the JSON. A query without matches still
  // gives a valid empty array.
  EXPECT_TRUE(action_list_text(reply, {"nothing-matches"}, false) == "q7: no window\n\n[]");
}

TEST(McpStatus, TrimmedListsAndSnapshotFailure) {
  Json windows = Json::array();
  for (int i = 0; i < 12; ++i)
    windows.push_back(Json{{"label", fmt::format("w{}", i)}, {"focused", nullptr}, {"x", 1}});
  // Each entry keeps the named fields that have a value: `focused` is null, `kind` is absent and
  // `x` was not asked for, so just the label is left. Twelve windows with a limit of ten give ten
  // entries and one closing string that counts the other two.
  Json picked = pick_list_fields(windows, {"label", "kind", "focused"}, 10);
  ASSERT_EQ(picked.size(), 11u);
  EXPECT_EQ(picked[0], record(R"({"label":"w0"})"));
  EXPECT_EQ(picked[10], "\u2026 2 more");
  // The higher index goes first; after removing index 10 there would be no index 11 left to erase.
  // The ten remaining windows are exactly the limit, so no closing string is added.
  windows.erase(11);
  windows.erase(10);
  EXPECT_EQ(pick_list_fields(windows, {"label"}, 10).size(), 10u);

  // The status is put together from three separate answers: one about q7, one snapshot of the
  // window and one list of tabs. Each can fail on its own.
  control::RpcResult info = record(R"({"version":"1.1.3","caller":{"kind":"external","client":"c","role":"r"}})");
  control::RpcResult snapshot = record(
      R"({"activeProject":null,"workspace":"w","stage":{"views":[{"id":"v","x":1}]},"terminals":[{"id":"t1","pid":3}]})");
  control::RpcResult tabs = record(R"([{"id":"tab-1","url":"u","html":"<p>"}])");
  Json status = status_from_answers(info, snapshot, tabs);
  // Fields that could be long or are not meant for the agent are cut: the caller's `role`, a
  // terminal's `pid` and a tab's `html` are gone. `views` is lifted out of `stage`, and lists that
  // the snapshot lacks, such as `windows`, are null.
  EXPECT_EQ(status, record(R"({"running":true,"version":"1.1.3","caller":{"client":"c","kind":"external"},
      "windows":null,"workspace":"w","projects":null,"views":[{"id":"v"}],"terminals":[{"id":"t1"}],
      "browserTabs":[{"id":"tab-1","url":"u"}]})"));

  control::RpcResult no_window = std::unexpected(RpcError{-32005, "no q7 window is ready (q7 is starting)", {}});
  control::RpcResult failed = std::unexpected(RpcError{-32004, "late", {}});
  Json partial = status_from_answers(failed, no_window, failed);
  // The status stays an answer and not an error even when the three calls fail. The snapshot's
  // message goes to `snapshot` and its hint to `next`, while the failed tab list is simply left
  // out. The delimiter `j` is needed because the message ends in `)"`.
  EXPECT_EQ(partial, record(R"j({"running":true,"version":null,"caller":null,"windows":null,
      "snapshot":"no q7 window is ready (q7 is starting)",
      "next":"Ask the user to open a q7 window, then retry (`q7_status` lists the windows)."})j"));
}

TEST(McpInitialize, VersionLabelAndInstructions) {
  // A version is taken over only when it matches a known one exactly; a trailing space or a number
  // already fails. The reply then offers the newest, 2025-11-25, and the same goes for params that
  // are not an object.
  struct VersionCase {
    const char* params;
    const char* version;
  } versions[] = {{R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
                  {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
                  {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
                  {R"({"protocolVersion":"2025-06-18 "})", "2025-11-25"},
                  {R"({"protocolVersion":20250618})", "2025-11-25"},
                  {R"(null)", "2025-11-25"},
                  {R"([1])", "2025-11-25"}};
  for (const auto& c : versions) EXPECT_EQ(negotiated_version(record(c.params)), c.version) << c.params;

  // The label is the name, a space and the version. Once `clientInfo` is present, a missing name
  // becomes "mcp-client"; without `clientInfo` there is no label, which differs from a label
  // without text.
  struct LabelCase {
    const char* params;
    std::optional<std::string> label;
  } labels[] = {{R"({"clientInfo":{"name":"claude","version":"2.0"}})", "claude 2.0"},
                {R"({"clientInfo":{"name":"claude","version":""}})", "claude"},
                {R"({"clientInfo":{"version":"1"}})", "mcp-client 1"},
                {R"({"clientInfo":{"name":""}})", ""},
                {R"({"clientInfo":5})", "mcp-client"},
                {R"({"protocolVersion":"x"})", std::nullopt},
                {R"(null)", std::nullopt}};
  for (const auto& c : labels) EXPECT_EQ(client_label_from(record(c.params)), c.label) << c.params;
  Json long_name = Json{{"clientInfo", {{"name", std::string(100, 'n')}}}};
  EXPECT_EQ(client_label_from(long_name), std::string(80, 'n'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  // The limit of 80 counts characters and not bytes. Eighty two-byte letters give 160 bytes, and a
  // cut at 80 bytes would have kept just forty of them.
  EXPECT_EQ(client_label_from(Json{{"clientInfo", {{"name", wide}}}})->size(), 160u);

  ServerState state(control::McpOptions{}, nullptr, -1);
  // Besides building the reply, the call stores the client's label in `state`, which the next line
  // checks.
  Json result = mcp_initialize_result(record(R"({"clientInfo":{"name":"a","version":"1"}})"), state);
  EXPECT_EQ(state.client_label, "a 1");
  EXPECT_EQ(result["capabilities"], record(R"({"tools":{"listChanged":true},"resources":{},"prompts":{}})"));
  EXPECT_EQ(result["serverInfo"]["version"], "1.1.3+mcp.4");
  std::string text = result["instructions"];
  // The exact length guards the wording: any edit of the instructions has to update this number
  // and the sum below. The role adds its own text to the same base and does not replace it.
  EXPECT_EQ(control::char_count(text), 1494u);
  EXPECT_EQ(control::char_count(instructions_for("orchestrator")), 1494u + 2 + 357);
  // The role is compared with its case, so a capital letter gives the plain instructions.
  EXPECT_EQ(instructions_for("Orchestrator"), text);
  (void)mcp_initialize_result(record(R"({"protocolVersion":"2025-06-18"})"), state);
  // A later initialize without `clientInfo` leaves the label that was stored before.
  EXPECT_EQ(state.client_label, "a 1");
}

TEST(McpPrompts, ListAndFilledSteps) {
  Json list = prompts_list()["prompts"];
  // The prompts keep a fixed order, and the checks below index into it, so the count is asserted
  // first.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]["name"], "debug-page");
  EXPECT_EQ(list[6]["name"], "getting-started");
  EXPECT_EQ(list[0]["arguments"][1],
            record(R"({"name":"tab","description":"Browser tab id instead of a URL","required":false})"));

  // The prompt code asks for the guide through this callback, with an area or with nothing. Short
  // marks let the test compare the finished text as a whole.
  auto guide = [](const std::optional<std::string>& area) { return area ? "AREA " + *area : std::string("GUIDE"); };
  // Uses EXPECT and returns an empty string on failure, because an ASSERT cannot be used in a
  // function that returns a value. The search that follows then fails as well and shows which
  // prompt was at fault.
  auto text_of = [&](const char* params) {
    auto got = prompt_get(record(params), guide);
    EXPECT_TRUE(got) << params;
    return got ? (*got)["messages"][0]["content"]["text"].get<std::string>() : std::string();
  };
  // Spaces and tabs around an argument are trimmed before it goes into the sentence. Without a
  // `url`, the same step tells the agent to find the server itself.
  EXPECT_NE(text_of(R"({"name":"tour","arguments":{"url":"  127.0.0.1:5173 \t"}})")
                .find("\n2. The dev server is 127.0.0.1:5173.\n"),
            std::string::npos);
  EXPECT_NE(text_of(R"({"name":"tour"})").find("\n2. Find the project's dev server: "), std::string::npos);
  // A bare number says nothing about the repository, so the step explains how to build the full
  // key from the active project. Text that is not just digits, such as "#12" below, is used as it
  // was given.
  std::string pr = text_of(R"({"name":"review-pr","arguments":{"pr":"12"}})");
  EXPECT_NE(
      pr.find("The pull request is #12 of the active project: `pulls_projectStatus` gives its repository; the key "
              "is `<host>/<owner>/<repo>#12`."),
      std::string::npos);
  EXPECT_NE(text_of(R"({"name":"review-pr","arguments":{"pr":"#12"}})").find("1. The pull request is `#12`.\n"),
            std::string::npos);
  std::string debug = text_of(R"({"name":"debug-page","arguments":{"url":"a.test","tab":"t9"}})");
  EXPECT_NE(
      debug.find(
          "1. Open a.test in q7's built-in browser: `browser_open {url: \"a.test\", session: {kind: \"clean\"}}`"),
      std::string::npos);
  // When both `url` and `tab` are given, the URL wins and the tab id must not appear anywhere in
  // the steps.
  EXPECT_EQ(debug.find("t9"), std::string::npos);
  std::string app = text_of(R"({"name":"web-app-task","arguments":{"app":"my \"app\"","task":5}})");
  // The app's name appears twice in different forms: as typed in the sentence, and with its quotes
  // escaped inside the call, so that the agent can copy the call as valid arguments.
  EXPECT_NE(app.find("The app is my \"app\": if `webapps_list` lists it, call its page actions as `q7_run {action: "
                     "\"webapps.<action>\", args: {app: \"my \\\"app\\\"\", \u2026}}`"),
            std::string::npos);
  // The `task` was the number 5. An argument that is not a string counts as missing, so the text
  // has no "The task:" line in front, unlike the next check.
  EXPECT_TRUE(app.starts_with("Work in a signed-in web app with q7."));
  EXPECT_TRUE(text_of(R"({"name":"web-app-task","arguments":{"task":"send it"}})")
                  .starts_with("The task: send it\n\nWork in a signed-in web app with q7."));
  EXPECT_NE(text_of(R"({"name":"summarize-board"})").find("1. Read it: `board_read {}` (the board in focus) returns"),
            std::string::npos);
  EXPECT_NE(text_of(R"({"name":"summarize-board","arguments":{"board":"b.canvas"}})")
                .find("`board_read {board: \"b.canvas\"}`"),
            std::string::npos);
  // The agent must see a backslash and an "n", which it passes on as the newline that runs the
  // command. A real line break here would split the instruction.
  EXPECT_NE(text_of(R"({"name":"fix-failing-terminal"})").find("terminal_send {id, text: \"<command>\\n\"}"),
            std::string::npos);

  // With an area, the callback runs twice, once for the whole guide and once for the area, and the
  // two texts are joined by a blank line.
  auto started = prompt_get(record(R"({"name":"getting-started","arguments":{"area":"git"}})"), guide);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["description"], "q7 for agents");
  EXPECT_EQ((*started)["messages"][0],
            record(R"({"role":"user","content":{"type":"text","text":"GUIDE\n\nAREA git"}})"));

  // Names are matched with their case, and a name of the wrong type or missing params ends in the
  // same error code as an unknown name, so no input gets past this as a different failure.
  for (const char* params : {R"({"name":"Tour"})", R"({"name":5})", R"(null)"}) {
    auto unknown = prompt_get(record(params), guide);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, -32602);
    EXPECT_TRUE(unknown.error().message.starts_with("Unknown prompt: ")) << unknown.error().message;
  }
  EXPECT_EQ(prompt_get(record(R"({"name":"Tour"})"), guide).error().message,
            "Unknown prompt: Tour (prompts/list lists them)");
}

TEST(McpResources, UriGrammar) {
  using K = ResourceRequest::Kind;
  // `action` and `args` are compared for the `kAction` rows alone; elsewhere they are fillers. The
  // rows show that a path must end where the grammar does: "guidex", a trailing slash and an extra
  // segment are all unknown.
  struct Case {
    std::string uri;
    K kind;
    std::string action;
    Json args;
  } cases[] = {
      {"q7://guide", K::kGuide, "", nullptr},
      {"q7://guide/browser", K::kGuide, "", nullptr},
      {"q7://guide/", K::kUnknown, "", nullptr},
      {"q7://guidex", K::kUnknown, "", nullptr},
      {"q7://state", K::kAction, "state.snapshot", Json::object()},
      {"q7://state/", K::kUnknown, "", nullptr},
      {"q7://board/current", K::kAction, "board.read", Json::object()},
      {"q7://board/current/", K::kUnknown, "", nullptr},
      {"q7://terminal/t1/output", K::kAction, "terminal.read", Json{{"id", "t1"}, {"lines", 200}}},
      {"q7://terminal//output", K::kUnknown, "", nullptr},
      {"q7://terminal/a/b/output", K::kUnknown, "", nullptr},
      {"q7://terminal/a b/output", K::kUnknown, "", nullptr},
      {"q7://terminal/a..b/output", K::kUnknown, "", nullptr},
      {"q7://terminal/" + std::string(129, 'x') + "/output", K::kUnknown, "", nullptr},
      {"q7://browser/tab-3/console", K::kAction, "browser.console", Json{{"tab", "tab-3"}, {"limit", 200}}},
      {"", K::kUnknown, "", nullptr},
  };
  for (const auto& c : cases) {
    // Ids inside an address follow the same rules as `is_resource_id`, so 129 characters, a space
    // or two dots in a row make the whole address unknown and never reach an action.
    ResourceRequest got = parse_resource_uri(c.uri);
    EXPECT_EQ(got.kind, c.kind) << c.uri;
    if (c.kind == K::kAction) {
      EXPECT_EQ(got.action, c.action);
      EXPECT_EQ(got.args, c.args);
    }
  }
  // The area is kept as written and is not checked against a list at this stage, since the kind is
  // already decided by the path.
  EXPECT_EQ(parse_resource_uri("q7://guide/browser").area, "browser");
}

TEST(McpResources, ContentsAndTails) {
  ResourceRequest terminal = parse_resource_uri("q7://terminal/t1/output");
  // The heading line comes from the id in the request and the string fields of the answer.
  // `activity` is 5, not a string, and is left out.
  Json read = resource_contents("q7://terminal/t1/output", terminal,
                                record(R"({"text":"$ ls\n","status":"running","program":"zsh","activity":5})"));
  EXPECT_EQ(read, record(R"({"contents":[{"uri":"q7://terminal/t1/output","mimeType":"text/plain",
      "text":"[terminal t1 \u00b7 running \u00b7 zsh]\n$ ls\n"}]})"));
  // With no fields to show, the separator after the id still stands. An answer that is plain text,
  // as in the next line, gets no heading.
  EXPECT_EQ(resource_contents("u", terminal, record(R"({})"))["contents"][0]["text"], "[terminal t1 \u00b7 ]\n");
  EXPECT_EQ(resource_contents("u", terminal, "raw")["contents"][0]["text"], "raw");
  ResourceRequest tab = parse_resource_uri("q7://browser/tab-3/console");
  Json console = resource_contents("u", tab, record(R"({"b":1,"a":[]})"))["contents"][0];
  EXPECT_EQ(console["mimeType"], "application/json");
  EXPECT_EQ(console["text"], "{\n  \"a\": [],\n  \"b\": 1\n}");

  std::string big(300000, 'a');
  // The end of the output is kept because the newest lines are there. Of 300000 bytes the last
  // 200000 stay, and the note counts the 100000 that were cut.
  EXPECT_EQ(cut_to_tail(big), "(\u2026 100000 earlier bytes cut)\n" + std::string(200000, 'a'));
  std::string wide = std::string(99999, 'a') + "\xe2\x82\xac" + std::string(199999, 'b');  // cut inside the euro sign
  // The text has 99999 + 3 + 199999 = 300001 bytes, so keeping 200000 would start at offset
  // 100001, the last byte of the euro sign. The cut moves on by one byte to stay valid UTF-8,
  // which leaves 199999 bytes and counts 100002 as cut.
  std::string cut = cut_to_tail(wide);
  EXPECT_EQ(cut, "(\u2026 100002 earlier bytes cut)\n" + std::string(199999, 'b'));
  EXPECT_EQ(cut_to_tail("short"), "short");
  // The result follows the order of the names asked for and not that of the object. The number
  // under "b" and the missing "z" are skipped without leaving a gap.
  EXPECT_EQ(collect_string_fields(record(R"({"a":"1","b":2,"c":"3"})"), {"c", "b", "a", "z"}),
            (std::vector<std::string>{"3", "1"}));
  EXPECT_TRUE(collect_string_fields(record("[1]"), {"a"}).empty());
}

TEST(McpResources, ListedTerminalsAndTabs) {
  Json terminals = Json::array();
  terminals.push_back(record(R"({"id":"t1","title":"dev","state":"running"})"));
  terminals.push_back(record(R"({"id":"t2","title":"dev","state":7,"status":"idle"})"));
  terminals.push_back(record(R"({"id":"t3","status":"idle"})"));
  terminals.push_back(record(R"({"id":"a..b"})"));
  terminals.push_back(record(R"({"id":"a/b"})"));
  terminals.push_back(record(R"(3)"));
  // Brings the list well above the limit of fifty, with six hand-written entries in front.
  for (int i = 0; i < 60; ++i) terminals.push_back(Json{{"id", fmt::format("x{}", i)}});
  control::RpcResult list = Json{{"terminals", terminals}};
  control::RpcResult tabs = record(R"({"tabs":[{"id":"b1","title":"","url":"about:blank"},{"id":"b2"}]})");
  Json resources = resources_from_answers(&list, &tabs)["resources"];
  // Three fixed resources come first. The limit of fifty applies to the entries before they are
  // checked, so the three bad ones use up places: 50 - 6 = 44 of the "x" terminals fit, beside t1
  // to t3. The two tabs follow.
  ASSERT_EQ(resources.size(), 3u + 3 + 44 + 2);
  EXPECT_EQ(resources[3]["description"], "Last lines of q7 terminal t1 (dev, running).");
  // `state` is present but not a string, and `status` is not used in its place. It is used for t3,
  // where `state` is absent; there the id also replaces the missing title.
  EXPECT_EQ(resources[4]["description"], "Last lines of q7 terminal t2 (dev).");
  EXPECT_EQ(resources[5]["description"], "Last lines of q7 terminal t3 (t3, idle).");
  EXPECT_EQ(resources[5]["uri"], "q7://terminal/t3/output");
  // Index 50 is the first tab, after 3 fixed resources and 47 terminals. Its title has no text, so
  // the URL is shown; the next tab has neither and gets a fixed wording.
  EXPECT_EQ(resources[3 + 3 + 44]["title"], "Console of about:blank");
  EXPECT_EQ(resources[3 + 3 + 44 + 1]["title"], "Console of signed-in profile");
  EXPECT_EQ(resources[3 + 3 + 44 + 1]["name"], "browser-b2-console");

  control::RpcResult down = std::unexpected(RpcError{-32005, "x", {}});
  // Without the list of terminals the tabs are left out too, although their call succeeded. The
  // other way round, a failed tab list still leaves the 47 terminals.
  EXPECT_EQ(resources_from_answers(&down, &tabs)["resources"].size(), 3u);
  EXPECT_EQ(resources_from_answers(&list, &down)["resources"].size(), 3u + 47);
  EXPECT_EQ(resource_templates_list()["resourceTemplates"][1]["uriTemplate"], "q7://terminal/{id}/output");
}

TEST(McpGuide, GuideWithMapOrFailure) {
  std::string_view guide = agent_guide();
  // The guide is one long text, so its start, its end and two seams between sections are checked.
  // A lost or doubled line break at a seam would break the Markdown for the reader.
  EXPECT_TRUE(guide.starts_with("# q7 for agents\n\nq7 is the user's desktop app"));
  EXPECT_TRUE(guide.ends_with("(paused, a hard limit, a no or no answer under \"Ask before\").\n"));
  EXPECT_NE(guide.find("\n\n## Rules\n\n- Actions that change"), std::string_view::npos);
  EXPECT_NE(
      guide.find(
          "pulls.inbox`, `pulls.get` / `files` / `diff` / `threads` / `checks {key}`. Code-host writes (comments, "
          "reviews, merges) are seen by other people.\n- **q7's own UI**"),
      std::string_view::npos);
  EXPECT_EQ(guide_with_area_map(std::string("MAP")), std::string(guide) + "\n\nMAP");
  // The guide is useful even when q7 is not running, so a failed map does not fail the whole text.
  // The reason goes into a closing remark instead.
  EXPECT_EQ(guide_with_area_map(std::unexpected(std::string("down"))),
            std::string(guide) + "\n\n(The map of actions by area needs the running q7: down)\n");
}

// What a line is taken for: the replies carry the request's id only when it is a valid one, and never `null`.
TEST(McpLines, RequestsNotificationsAndInvalidOnes) {
  struct LineCase {
    const char* line;
    // The number -9007199254740993 is one step past 2^53, where a double would round it, so it
    // proves that ids stay integers. 2.0 passes as a whole number and keeps its form, but 1.5 and
    // 1e300 are refused, and a refused id is not repeated in the reply.
    const char* read;  // the reply's compact JSON, or "request <id>", "notification", "nothing"
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request 1"},
      {R"({"id":"a","method":"ping"})", "request \"a\""},
      {R"({"id":-9007199254740993,"method":"ping"})", "request -9007199254740993"},
      {R"({"id":2.0,"method":"ping"})", "request 2.0"},
      {R"({"method":"notifications/initialized"})", "notification"},
      {R"({"id":null,"method":"ping"})", "notification"},
      {R"({"id":3,"result":{}})", "nothing"},
      {R"({"error":{"code":1}})", "nothing"},
      {" \t", "nothing"},
      {"{", R"({"error":{"code":-32700,"message":"Parse error"},"jsonrpc":"2.0"})"},
      {R"({"id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string or an integer"},"jsonrpc":"2.0"})"},
      {R"({"id":1e300,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string or an integer"},"jsonrpc":"2.0"})"},
      {R"({"id":[1],"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string or an integer"},"jsonrpc":"2.0"})"},
      {R"({"id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `id` must be a string or an integer"},"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":7})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":5})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"method":null})",
       R"({"error":{"code":-32600,"message":"Invalid Request: `method` must be a string"},"jsonrpc":"2.0"})"},
      {R"("text")", R"({"error":{"code":-32600,"message":"Invalid Request: not a request object"},"jsonrpc":"2.0"})"},
      {"[]", R"({"error":{"code":-32600,"message":"Invalid Request: an empty batch"},"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    // The second argument says whether batches are allowed; with it on, the empty array gets its
    // own error message.
    McpLine read = read_mcp_line(c.line, true);
    // Stays "nothing" when the line needs no answer: blank text, or a response from the client,
    // which has a `result` or an `error` but no `method`.
    std::string seen = "nothing";
    if (const auto* message = std::get_if<McpMessage>(&read)) {
      // A missing id and an id of null both end up as null here, and both mean that no reply may
      // be sent.
      seen = message->id.is_null() ? "notification" : "request " + to_compact(message->id);
    } else if (const auto* reply = std::get_if<Json>(&read)) {
      seen = to_compact(*reply);
    } else if (std::holds_alternative<McpBatch>(read)) {
      seen = "batch";
    }
    EXPECT_EQ(seen, c.read) << c.line;
  }

  McpLine batch =
      read_mcp_line(R"([{"id":1,"method":"a"},{"id":1.5,"method":"b"},{"method":"c"},{"id":2,"result":0}])", true);
  ASSERT_TRUE(std::holds_alternative<McpBatch>(batch));
  const McpBatch& read = std::get<McpBatch>(batch);
  // Of the four entries, "a" and the notification "c" become messages in their order, the one with
  // id 1.5 becomes an error reply, and the response with id 2 is dropped. One bad entry does not
  // spoil the others.
  ASSERT_EQ(read.messages.size(), 2u);
  EXPECT_EQ(read.messages[1].method, "c");
  ASSERT_EQ(read.replies.size(), 1u);
  EXPECT_EQ(read.replies[0]["error"]["code"], -32600);
  // A batch of nothing but responses leaves no messages and no replies, so it must not turn into
  // an empty batch that would be answered with `[]`.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_mcp_line(R"([{"id":2,"result":0}])", true)));
  // With batches off, the same kind of array is refused as a whole with a single error, although
  // the request inside it is valid.
  EXPECT_EQ(std::get<Json>(read_mcp_line(R"([{"id":1,"method":"a"}])", false))["error"]["code"], -32600);
  // Of the versions checked here, just 2025-03-26 has batches; later ones took them out again, so
  // this cannot be written as "from this version on".
  EXPECT_TRUE(version_has_batches("2025-03-26"));
  EXPECT_FALSE(version_has_batches("2025-06-18"));
  EXPECT_FALSE(version_has_batches("2025-11-25"));
  EXPECT_FALSE(version_has_batches(""));
}

}  // namespace
}  // namespace q7::mcp
