/*
 * Pins down how the command line turns its words into JSON arguments and turns results into files,
 * Markdown and plain text. The cases call the functions directly with JSON written in place, so no
 * client process or server is started. Much of the expected output is compared whole, which makes
 * wording, spacing and line breaks part of what is checked. Only the saving case touches the disk,
 * where one temporary file is overwritten from step to step.
 */
#include <gtest/gtest.h>

#include "cli/cli_output.h"
#include "support/test_env.h"

namespace q7::cli::test {
namespace {

TEST(RunArgs, WordsAndArgsObject) {
  // A word splits at its first `=`, so `a=b=c` gives `a` the value `b=c`. The value is read as
  // JSON where it parses and kept as text otherwise: `5` becomes a number, while `'x'` keeps its
  // single quotes.
  auto args = build_run_args(std::nullopt, {"count=5", "flag=true", "name=foo", "list=[1,2]", "empty=", "s=\"x\"",
                                            "q='x'", "url=localhost:3000", "a=b=c"});
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, *parse_json(R"({"count":5,"flag":true,"name":"foo","list":[1,2],"empty":"","s":"x","q":"'x'",
                                   "url":"localhost:3000","a":"b=c"})"));
  // Words are laid over the `--args` object key by key: `a=2` replaces the 1 and `b` stays.
  EXPECT_EQ(*build_run_args(R"({"a":1,"b":2})", {"a=2"}), *parse_json(R"({"a":2,"b":2})"));
  EXPECT_EQ(build_run_args("[1]", {}).error(), "--args must be a JSON object");
  EXPECT_TRUE(build_run_args("{\"a\":", {}).error().starts_with("--args is not valid JSON: "));
  EXPECT_EQ(build_run_args(std::nullopt, {"=x"}).error(), "empty key in `=x`");
  EXPECT_EQ(build_run_args(std::nullopt, {"x"}).error(), "expected key=value, got `x`");
  Json pdf = Json::object();
  ensure_pdf_data("browser.pdf", pdf);
  EXPECT_EQ(pdf["data"], true);
  // A `data` member that is already there is kept, even when it is false.
  Json given = {{"data", false}};
  ensure_pdf_data("webapps.pdf", given);
  EXPECT_EQ(given["data"], false);
}

TEST(SaveOut, PdfImagesHarAndText) {
  q7::test::TempDir dir;
  const std::string path = (dir / "out.bin").string();
  auto ordered = [](std::string_view text) { return parse_ordered_json(text).value(); };

  // `JVBERg==` is base64 for the four bytes `%PDF`. Saving edits the value in place, swapping
  // `data` for the path, which is why each result is a named variable.
  OrderedJson pdf = ordered(R"({"result":{"mimeType":"application/pdf","data":"JVBERg=="}})");
  ASSERT_TRUE(save_out_file(pdf, path));
  EXPECT_EQ(q7::test::read_text(path), "%PDF");
  EXPECT_EQ(pdf, ordered(R"({"result":{"mimeType":"application/pdf","saved":")" + path + R"("}})"));

  // `iVBO` decodes to the bytes 89 50 4E, so the file holds the first image; the second entry is
  // given the same path.
  OrderedJson shot =
      ordered(R"({"images":[{"mimeType":"image/png","data":"iVBO"},{"mimeType":"image/png","data":"AAAA"}]})");
  ASSERT_TRUE(save_out_file(shot, path));
  EXPECT_EQ(q7::test::read_text(path), "\x89PN");
  EXPECT_EQ(shot["images"][1]["saved"], path);
  EXPECT_FALSE(shot["images"][0].contains("data"));

  OrderedJson bad = ordered(R"({"mimeType":"image/png","data":"!!"})");
  EXPECT_TRUE(save_out_file(bad, path).error().starts_with("--out: bad image data: "));

  OrderedJson har = ordered(R"({"log":{"version":"1.2","entries":[1,2,3]}})");
  ASSERT_TRUE(save_out_file(har, path));
  EXPECT_EQ(har, ordered(R"({"saved":")" + path + R"(","entries":3})"));
  // Parsed afresh, because `har` itself now holds just the path and the entry count.
  EXPECT_EQ(q7::test::read_text(path), to_pretty(ordered(R"({"log":{"version":"1.2","entries":[1,2,3]}})")))
      << "the log as it came";

  // The result's other members stay in their written order, the notes of the saving follow them.
  OrderedJson text = ordered(R"({"url":"u","snapshot":"h\u00e9llo","text":"t","at":1})");
  // With both members present, `snapshot` is saved and `text` stays in the result. `chars` counts
  // characters, not bytes: the five of `héllo` take six bytes in the file.
  ASSERT_TRUE(save_out_file(text, path));
  EXPECT_EQ(to_compact(text), R"({"url":"u","text":"t","at":1,"saved":")" + path + R"(","chars":5})");
  EXPECT_EQ(q7::test::read_text(path), "h\xc3\xa9llo");

  for (const char* nothing : {"[1]", "3", R"({"log":{"entries":[]}})"}) {
    OrderedJson value = ordered(nothing);
    EXPECT_EQ(save_out_file(value, path).error(), "--out: this result has no image or page text to save") << nothing;
  }
}

TEST(AreaHelp, RendersTheThreeForms) {
  // An area that is not a string is left out of the list.
  EXPECT_EQ(render_area_help(*parse_json(R"({"error":"no area x","areas":["git",{"a":1},"browser"]})")),
            "no area x. Areas: `git`, `browser`\n");
  EXPECT_EQ(render_area_help(*parse_json(
                R"({"areas":[{"title":"Git","area":"git","actions":3,"summary":"S","start":["git.status"],
                    "typedTools":["q7_git",1,"q7_pr"]},{"title":"B","area":"b","summary":"T"}],"next":"Go."})")),
            "## Areas\n\n- **Git** (`git`, 3 actions): S\n  Start with `git.status`. Typed tools: `q7_git`, `q7_pr`.\n"
            "- **B** (`b`, null actions): T\n  Start with .\n\nGo.\n");
  // The empty `areas` does not select the list form. A `|` in `args` or `summary` turns into `/`,
  // since it would end the table cell. The typed tool mark needs a real `true`; the string "true"
  // gets none.
  EXPECT_EQ(render_area_help(*parse_json(
                R"({"area":"git","areas":[],"title":"Git","summary":"S","tips":["t1"],"actions":[
                    {"id":"a|b","args":"x?|y","summary":"do|it","flags":"f","tool":true},{"tool":"true"},5],
                    "commands":[{"id":"c"},{}]})")),
            "## Git (`git`)\n\nS\n\n- t1\n\n| action | args (`?` optional) | what it does |\n|---|---|---|\n"
            "| `a|b` | x?/y | do/it _(f)_ **typed tool** |\n| `` |  |  |\n| `` |  |  |\n"
            "\nPalette commands (no arguments; most change what the user sees): `c`, ``\n");
  EXPECT_EQ(render_area_help(Json(nullptr)),
            "##  (``)\n\n\n\n| action | args (`?` optional) | what it does |\n|---|---|---|\n");
}

TEST(SessionStart, Facts) {
  const std::string rest =
      ").\nThe `q7` CLI and the q7 MCP tools control the user's terminals, boards, built-in browser (screenshots, "
      "console, network), git and pull requests.\n`q7 guide` prints a short reference; `q7 state.snapshot` shows what "
      "is open.\nViews you open in q7 appear in the background; do not move the user's focus unless asked.\n";
  // With no snapshot, the project is the directory passed in.
  EXPECT_EQ(session_start_facts(std::nullopt, "/w", std::nullopt),
            "This terminal runs inside q7, the user's IDE (project /w" + rest);
  // `callerTerminal` picks t2 by id, so its root `/p` wins over `/w`.
  Json snapshot = *parse_json(R"({"callerTerminal":"t2","callerWorkspace":{"name":"a\"b"},
      "terminals":[{"id":"t1","root":"/x","title":"x"},{"id":"t2","root":"/p","title":"dev"}]})");
  EXPECT_EQ(session_start_facts(snapshot, "/w", "orchestrator"),
            "This terminal runs inside q7, the user's IDE (workspace \"a\\\"b\", project /p, terminal \"dev\" (t2)" +
                rest +
                "You are the q7 orchestrator: run tasks in other q7 terminals (`q7 terminal.create`), follow them and "
                "report back.\n");
  // An empty title drops the terminal from the sentence, and the role must match in case for the
  // orchestrator line to appear.
  snapshot["terminals"][1]["title"] = "";
  EXPECT_EQ(session_start_facts(snapshot, "/w", "Orchestrator"),
            "This terminal runs inside q7, the user's IDE (workspace \"a\\\"b\", project /p" + rest);
}

TEST(Settings, SectionNames) {
  // Case, dashes and underscores make no difference to a section's name.
  for (const char* word : {"default-apps", "DefaultApps", "default_apps"})
    EXPECT_EQ(settings_section_id(word), "defaultApps");
  for (const char* word : {"agent", "Agents", "connect-agents", "agentcontrol"}) {
    EXPECT_EQ(settings_section_id(word), "agentControl");
  }
  EXPECT_EQ(settings_section_label(*settings_section_id("voice")), "Dictation");
  EXPECT_EQ(settings_section_id("nosuch"), std::nullopt);
  EXPECT_EQ(exit_code_for_error(-32009), 4);
  EXPECT_EQ(exit_code_for_error(-32001), 3);
  EXPECT_EQ(exit_code_for_error(-32602), 2);
  EXPECT_EQ(exit_code_for_error(-32006), 1);
}

TEST(ActionList, IdWidth) {
  EXPECT_EQ(max_id_width({}), std::nullopt);
  // Entries without a string id count as width 0, which differs from the empty list's no value.
  EXPECT_EQ(max_id_width({Json{{"id", 12}}, Json{{"title", "x"}}, Json("id")}), 0u);
  // Width is in UTF-8 bytes: two letters of two bytes each give 4.
  EXPECT_EQ(max_id_width({Json{{"id", "\u00e4\u00f6"}}}), 4u);
  // `webapps.list` has 12 characters; the 15-digit number is not a string and is passed over.
  EXPECT_EQ(max_id_width({Json{{"id", "ab"}}, Json{{"id", "webapps.list"}}, Json{{"id", 123456789012345}}}), 12u);
}

}  // namespace
}  // namespace q7::cli::test
