// Protocol records, tokens and the endpoint file.
#include "control/protocol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <vector>

#include "control/control_dir.h"
#include "control/tokens.h"
#include "support/test_env.h"
#include "util/text.h"

namespace q7::control {
namespace {

// Checks the text forms of the control protocol and the private files around it, from JSON-RPC
// records and request lines to tokens, the endpoint file and its folder. Request lines go through
// two readers, a plain scan and a full parse, and must give the same request; answers are likewise
// built both as appended text and as documents, and compared. The endpoint tests write and read
// real files in a temporary folder of their own, and check permission bits as well as content. The
// tests share no fixture, but the last one changes a process-wide environment variable.
TEST(ProtocolRecords, AnswersKeepTheirMemberOrder) {
  EXPECT_EQ(to_compact(result_response_json(7, Json::object())), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(to_compact(error_response_json("a", rpc_error(-32002, "unknown action x"))),
            R"({"error":{"code":-32002,"message":"unknown action x"},"id":"a","jsonrpc":"2.0"})");
  // The third field of RpcError becomes "data", which is left out when unset, as the answer above
  // shows. A null id is still written.
  EXPECT_EQ(to_compact(error_response_json(nullptr, RpcError{-1, "m", Json{{"k", 1}}})),
            R"({"error":{"code":-1,"data":{"k":1},"message":"m"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(control_request_line(3, "ping", nullptr),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":null}\n");
  // The id is 2^64-1, which would change if it passed through a signed integer or a double. The
  // newline in the method is escaped, so the only raw newline is the one that ends the line.
  EXPECT_EQ(control_request_line(18446744073709551615u, "a\"b\n", Json{{"z", 1}, {"a", Json::array({"\u00e9", 2})}}),
            "{\"id\":18446744073709551615,\"jsonrpc\":\"2.0\",\"method\":\"a\\\"b\\n\",\"params\":{\"a\":[\"\u00e9\",2]"
            ",\"z\":1}}\n");
}

TEST(ProtocolRecords, ClientReadsAnswers) {
  auto error = read_control_answer(Json::parse(R"({"error":{"code":-32002,"message":"nope"},"id":1})"));
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), rpc_error(-32002, "nope"));
  // An "error" that is not a record still fails the read, under code -32000. Only a non-empty
  // message is required, so its wording may change.
  auto bad = read_control_answer(Json::parse(R"({"error":"boom","id":1})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32000);
  EXPECT_FALSE(bad.error().message.empty());
  // An answer with neither "result" nor "error" counts as success with a null value.
  EXPECT_EQ(read_control_answer(Json::parse(R"({"id":1})")).value(), nullptr);
  EXPECT_EQ(read_control_answer(Json::parse(R"({"id":1,"result":[1]})")).value(), Json::parse("[1]"));
}

TEST(ProtocolRecords, RpcErrorReadsBothForms) {
  auto array = read_rpc_error(Json::parse(R"([-32003,"stop"])"));
  // A null "data" reads the same as an absent one and the unknown "x" is ignored, so this equals
  // the two-element array form.
  auto object = read_rpc_error(Json::parse(R"({"code":-32003,"message":"stop","data":null,"x":1})"));
  ASSERT_TRUE(array && object);
  EXPECT_EQ(*array, *object);
  EXPECT_FALSE(array->data);
  auto missing = read_rpc_error(Json::parse(R"({"message":"m"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`code`"), std::string::npos);
  // The array form is positional and holds at most code, message and data, so a fourth element is
  // refused rather than dropped.
  auto long_array = read_rpc_error(Json::parse(R"([1,"m",null,4])"));
  ASSERT_FALSE(long_array);
  EXPECT_NE(long_array.error().find("struct RpcError with 3 elements"), std::string::npos);
}

TEST(ProtocolRecords, CallerDisplayNames) {
  ControlCaller c;
  c.kind = CallerKind::kExternal;
  EXPECT_EQ(caller_display_name(c), "Agent (outside q7)");
  c.client = "claude";
  c.pty = "3";
  // The pty is set here but does not show, because the name of an external caller ignores it. The
  // same pty appears once the kind is terminal.
  EXPECT_EQ(caller_display_name(c), "claude (outside q7)");
  c.kind = CallerKind::kTerminal;
  EXPECT_EQ(caller_display_name(c), "claude (terminal 3)");
  c.pty.reset();
  EXPECT_EQ(caller_display_name(c), "claude (q7 terminal)");
  c.role = "r";
  c.window = "main";
  // The pty was reset above, so it is left out instead of being written as null.
  EXPECT_EQ(to_compact(write_client_info(c)), R"({"client":"claude","kind":"terminal","role":"r","window":"main"})");
}

TEST(ProtocolRecords, UnicodeTrimAndCut) {
  // U+3000 and U+00A0 are trimmed like ASCII blanks, while the space between the letters stays.
  EXPECT_EQ(trim_unicode_space("\u3000 a b\u00a0\t"), "a b");
  EXPECT_EQ(trim_unicode_space("   "), "");
  // Counts are in characters, not UTF-8 bytes: two characters here are three bytes, and the five
  // below are twelve.
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(char_count("\u00e9\u00e9\u00e9\u00e9\U0001F600"), 5u);
}

// The peak resident size of this process in kB (VmHWM), or none where it cannot be read.
std::optional<long> peak_resident_kb() {
  // Where /proc does not exist the stream fails to open, the loop never runs and the result is
  // none.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Six is the length of "VmHWM:". stol skips the blanks after it and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// Each line reads exactly as it does with a nested member in front, which no line reader can take a short cut
// through: same request, or the same error answer.
TEST(ProtocolRecords, PlainRequestLinesReadAsTheFullReaderReadsThem) {
  // The first and fourth entries are also used by index after the loop, so new lines belong at the
  // end.
  const std::vector<std::string> lines = {
      R"({"id":1,"jsonrpc":"2.0","method":"ping"})",
      " {\t\"id\" : 42 , \"method\" : \"actions.version\" , \"params\" : null }\r ",
      R"({"method":"ping","id":"abc","extra":false})",
      R"({"id":-17,"method":"ping","params":true})",
      R"({"id":-0,"method":"ping"})",
      R"({"id":007,"method":"ping"})",
      R"({"id":18446744073709551615,"method":"ping"})",
      R"({"id":123456789012345678901,"method":"ping"})",
      R"({"id":1.5,"method":"ping"})",
      R"({"id":1e3,"method":"ping"})",
      R"({"id":true,"method":"ping"})",
      R"({"id":null,"method":"ping"})",
      R"({"id":1,"method":5})",
      R"({"id":1})",
      R"({"id":1,"id":2,"method":"ping"})",
      R"({"method":"ping","method":"ping"})",
      R"({"id":1,"method":"p\u0069ng"})",
      "{\"id\":\"\xC3\xA9\",\"method\":\"ping\"}",
      "{\"id\":1,\"method\":\"ping\",\"params\":\"a\tb\"}",
      R"({"id":1,"method":"ping",})",
      R"({"id":1,"method":"ping"} x)",
      R"({"id":1,"method":"ping"}{})",
      R"({"id":1,"method":"ping","params":tru})",
      R"({"id":1 "method":"ping"})",
      R"({"id":1,"method":"nope","params":12})",
      R"({"id":"a b/c","jsonrpc":"2.0","method":"ping","params":"x y"})",
      R"({"id":-123456789012345678,"method":"ping","params":false})",
      R"({"id":999999999999999999,"method":"ping","params":-3})",
  };
  auto outcome = [](std::string_view line) {
    auto read = read_request_line(line);
    if (!read) return "error " + to_compact(read.error());
    // The unsigned test must come first, since is_number_integer is also true for unsigned values.
    // The letter catches ids that print alike but differ in stored type.
    std::string kind = read->id.is_number_unsigned() ? "u" : read->id.is_number_integer() ? "i" : "o";
    return read->method + " " + kind + to_compact(read->id) + " " + to_compact(read->params) + " " +
           read->duplicate.value_or("-");
  };
  for (const auto& line : lines) {
    std::string nested = line;
    // Turns {"id":1} into {"zz":[{}],"id":1}. This needs a brace and at least one member in the
    // line, because the inserted text ends in a comma.
    nested.insert(nested.find('{') + 1, R"("zz":[{}],)");
    EXPECT_EQ(outcome(line), outcome(nested)) << line;
    // A line seen plainly is read to the same request, and its id's and params' texts are their compact texts,
    // which answers written from the line's own text rely on.
    auto plain = scan_plain_request(line);
    if (!plain) continue;
    auto read = read_request_line(line);
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(plain->id, to_compact(read->id)) << line;
    EXPECT_EQ(plain->method, read->method) << line;
    // The scan leaves params empty when the line has none, where the full reader gives null.
    EXPECT_EQ(plain->params.empty() ? "null" : std::string(plain->params), to_compact(read->params)) << line;
  }
  // Without this, a scan that refused all lines would skip the checks above and still pass.
  EXPECT_TRUE(scan_plain_request(lines[0]));
  EXPECT_FALSE(scan_plain_request(R"({"id":1,"method":"ping","params":{}})")) << "nested params need the full reader";
  EXPECT_EQ(outcome(lines[0]), "ping u1 null -");
  EXPECT_EQ(outcome(lines[3]), "ping i-17 true -");
}

TEST(ProtocolRecords, AnswerTextsAreTheCompactEnvelopes) {
  OrderedJson ordered = OrderedJson::object();
  // Inserted out of alphabetical order, so a writer that sorts members gives different text from
  // one that keeps their order.
  ordered["b"] = 1;
  ordered["a"] = OrderedJson::array({1, "x"});
  const std::vector<Json> ids = {1, -5, 18446744073709551615u, "a\"b\xC3\xA9", nullptr, 2.5};
  const std::vector<OrderedJson> results = {OrderedJson::object(), ordered, OrderedJson::array(), "text\n"};
  const std::vector<RpcError> errors = {rpc_error(code::kFailed, "no \"such\" thing"),
                                        RpcError{-32099, "said no", Json{{"why", 1}, {"a", {2}}}}};
  for (const auto& id : ids) {
    for (const auto& result : results) {
      // The text already present must survive, which shows that the function appends and does not
      // overwrite.
      std::string text = "kept";
      append_result_response(text, id, result);
      EXPECT_EQ(text, "kept" + to_compact(result_response_json(id, result)));
    }
    for (const auto& error : errors) {
      std::string text;
      append_error_response(text, id, error);
      EXPECT_EQ(text, to_compact(error_response_json(id, error)));
    }
  }
}

TEST(ProtocolRecords, RequestLinesAreBoundedInValuesAsWellAsBytes) {
  auto line_of = [](size_t numbers) {
    std::string line = R"({"id":1,"method":"actions.call","params":[)";
    // A number takes at most two bytes, the digit and a comma, and the last two bytes are for the
    // closing "]}".
    line.reserve(line.size() + 2 * numbers + 2);
    for (size_t i = 0; i < numbers; ++i) line += i == 0 ? "1" : ",1";
    return line + "]}";
  };
  // The object, "id", "method" and "params" are four values of their own.
  auto at_bound = read_request_line(line_of(kMaxRequestValues - 4));
  ASSERT_TRUE(at_bound) << at_bound.error();
  EXPECT_EQ(at_bound->params.size(), kMaxRequestValues - 4);
  // One number more makes 262145 values, one over the bound. The answer carries a null id although
  // the line has id 1.
  auto past = read_request_line(line_of(kMaxRequestValues - 3));
  ASSERT_FALSE(past);
  EXPECT_EQ(
      to_compact(past.error()),
      R"({"error":{"code":-32700,"message":"Parse error: too many values: more than 262144"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(to_compact(read_request_line("{\"id\":1,").error()["error"]["message"]), "\"Parse error\"");

  // A line just under the byte cap, made of small numbers, is refused without growing the process by many
  // times its size (it would take about 120 MB as a document).
  std::string big = line_of(kMaxLineBytes / 2 - 64);
  ASSERT_LT(big.size(), kMaxLineBytes);
  // The stream is a temporary, so it is flushed and closed before the peak is read. The big line
  // already exists by then and counts in both readings. If the write fails, the old peak stays and
  // the limit below is merely easier to meet.
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the present size where the kernel allows
  auto before = peak_resident_kb();
  auto refused = read_request_line(big);
  auto after = peak_resident_kb();
  EXPECT_FALSE(refused);
  // Without both readings only the refusal is tested. The limit is 40 MB, given in kB.
  if (before && after) {
    EXPECT_LT(*after - *before, 40 * 1024) << "kB over the peak before";
  }
}

TEST(Tokens, FreshTokensAreLowercaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto token = new_control_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  // The set drops repeats, so 64 entries mean that no two tokens were equal.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Tokens, MapRegistersReplacesAndRevokes) {
  TokenMap map;
  map.register_token("aaaa", {"w1", std::nullopt, false});
  // Registering a token again replaces its entry, so "w2" is found and the final size counts
  // "aaaa" once.
  map.register_token("aaaa", {"w2", std::nullopt, false});
  map.register_token("bbbb", {std::nullopt, std::nullopt, true});
  EXPECT_EQ(map.find("aaaa")->window, "w2");
  // Neither a prefix of a token nor one of equal length with a different last character may match.
  EXPECT_FALSE(map.find("aaa"));
  EXPECT_FALSE(map.find("aaab"));
  // Revoking an unknown token does nothing. revoke_external then drops "bbbb", the entry
  // registered with true, and leaves "aaaa".
  map.revoke("zzzz");
  map.revoke_external();
  EXPECT_FALSE(map.find("bbbb"));
  EXPECT_EQ(map.size(), 1u);
}

TEST(EndpointFile, WritesTheExactFormPrivately) {
  test::TempDir dir;
  auto folder = dir / "control";
  EndpointFile file{"tcp:127.0.0.1:5000", 42, "1.1.3", 1, false, std::nullopt};
  // The "control" folder has not been created by the test, so the write has to make it, with the
  // mode checked below.
  ASSERT_TRUE(write_endpoint_file(folder, file));
  EXPECT_EQ(test::read_text(folder / "endpoint.json"),
            "{\n  \"endpoint\": \"tcp:127.0.0.1:5000\",\n  \"pid\": 42,\n  \"version\": \"1.1.3\",\n"
            "  \"protocolVersion\": 1,\n  \"external\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "endpoint.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  file.external = true;
  file.token = "00112233445566778899aabbccddeeff";
  // The second write goes over an existing file, and reading it back must return the token too.
  ASSERT_TRUE(write_endpoint_file(folder, file));
  EXPECT_EQ(read_endpoint_file(folder).value(), file);
}

TEST(EndpointFile, ReadingIsLenientWhereItMayBe) {
  test::TempDir dir;
  auto folder = dir / "control";
  // The cases below put the file in place directly, so the folder must already be private for the
  // reader to accept it.
  ASSERT_TRUE(create_owner_only_dir(folder));
  auto path = (folder / "endpoint.json").string();
  EXPECT_EQ(read_endpoint_file(folder).error(), "q7 is not running (no control endpoint). Open q7, then try again.");
  EXPECT_EQ(read_endpoint_file(dir / "missing").error(), kNotRunningText);
  // Unknown members and a null token are accepted, but a missing "external" is an error. The pid
  // 4294967296 is 2^32, one more than 32 unsigned bits can hold, and is refused by name.
  struct Case {
    const char* text;
    const char* outcome;  // "ok" or a fragment of the error
  } cases[] = {
      {R"({"endpoint":"tcp:127.0.0.1:1","pid":1,"version":"v","protocolVersion":1,"external":true,"token":null,"x":2})",
       "ok"},
      {R"({"endpoint":"tcp:127.0.0.1:1","pid":1,"version":"v","protocolVersion":1})", "`external`"},
      {R"({"endpoint":"tcp:127.0.0.1:1","pid":4294967296,"version":"v","protocolVersion":1,"external":true})", "`pid`"},
      {"not json", "is corrupt: "},
  };
  for (const auto& c : cases) {
    test::write_text(folder / "endpoint.json", c.text);
    auto read = read_endpoint_file(folder);
    if (std::string_view(c.outcome) == "ok") {
      ASSERT_TRUE(read) << read.error();
      EXPECT_FALSE(read->token);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with(path + " is corrupt: ")) << read.error();
      EXPECT_NE(read.error().find(c.outcome), std::string::npos) << read.error();
    }
  }
}

TEST(EndpointFile, RemovalOnlyTakesOurOwnFile) {
  test::TempDir dir;
  EndpointFile file{"tcp:127.0.0.1:5000", 1, "v", 1, false, std::nullopt};
  ASSERT_TRUE(write_endpoint_file(dir.path(), file));
  // The port differs from the one in the file, so the file stays. Removal depends on the endpoint
  // text matching, which protects a file written for another endpoint.
  remove_own_endpoint_file(dir.path(), "tcp:127.0.0.1:5001");
  EXPECT_TRUE(std::filesystem::exists(dir / "endpoint.json"));
  remove_own_endpoint_file(dir.path(), "tcp:127.0.0.1:5000");
  EXPECT_FALSE(std::filesystem::exists(dir / "endpoint.json"));
}

TEST(ControlFolder, RefusesFoldersThatAreNotPrivate) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // A link is refused even though it leads to a real directory, and reading through it fails as
  // well.
  EXPECT_FALSE(create_owner_only_dir(dir / "link"));
  EXPECT_NE(read_endpoint_file(dir / "link").error().find("symbolic link"), std::string::npos);
  ::chmod((dir / "real").c_str(), 0755);
  EXPECT_NE(read_endpoint_file(dir / "real").error().find("mode must be 0700"), std::string::npos);
  // Unlike the link, an existing directory with mode 0755 is accepted here, and the check that
  // follows finds no problem with it.
  ASSERT_TRUE(create_owner_only_dir(dir / "real"));
  EXPECT_TRUE(check_owner_only_dir(dir / "real").problem.empty());
}

TEST(ControlFolder, FollowsTheEnvironment) {
  ::setenv("Q7_CONTROL_DIR", "", 1);
  // An empty variable counts as unset, so the default folder is used instead of an empty path.
  auto fallback = control_dir();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->string().ends_with("com.vellumcore.q7/control")) << fallback->string();
  ::setenv("Q7_CONTROL_DIR", "/some/where", 1);
  // A set value is returned as it stands.
  EXPECT_EQ(control_dir().value(), "/some/where");
  ::unsetenv("Q7_CONTROL_DIR");
}

}  // namespace
}  // namespace q7::control
