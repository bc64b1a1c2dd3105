/*
 * Pins down the JSON forms of the browser's records: sessions, tabs, page dialogs, saved tabs,
 * profiles and history. Writers emit text in declared key order, while the value forms sort their
 * keys, so the two are compared separately. Readers accept objects and, for many records,
 * positional arrays; the tables and short lambdas feed them small variations to fix what is
 * optional, what is ignored and what is refused. Most tab cases start from minimal_tab and change
 * one thing.
 */
#include "browser/data/records.h"

#include <gtest/gtest.h>

#include "browser/tab_info_reader.h"

namespace q7::browser {
namespace {
// Members not set here keep their defaults, which is what makes the fifteen-key text below the
// shortest form of a tab.
TabInfo minimal_tab() {
  TabInfo t;
  t.id = "bt0123456789abcd";
  t.window = "main";
  t.session = SessionSpec::profile("default");
  t.url = "http://127.0.0.1/a.html";
  t.title = "A";
  t.opened_by = "user";
  return t;
}

// A successful read turns into "(read)", so a comparison with an expected message fails legibly
// instead of asking a good result for its error.
std::string error_of(const Result<TabInfo>& r) { return r ? std::string("(read)") : r.error().message; }

TEST(SessionSpecRecord, WritesKindFirstAndValuesSorted) {
  std::string out;
  write_session_spec_json(SessionSpec::profile("p1"), out);
  EXPECT_EQ(out, R"({"kind":"profile","id":"p1"})");
  out.clear();
  write_session_spec_json(SessionSpec::clean(), out);
  EXPECT_EQ(out, R"({"kind":"clean"})");
  // The value form sorts its keys, so "id" comes before "kind" here although the text writer puts
  // "kind" first.
  EXPECT_EQ(to_compact(session_spec_to_value(SessionSpec::profile("p1"))), R"({"id":"p1","kind":"profile"})");
}

TEST(SessionSpecRecord, ReaderTable) {
  struct Case {
    const char* text;
    // Passed to the reader to say whether "kind" may be a number: with it, 1 reads as a project
    // and 5 is out of range; without it, even 1 is refused.
    bool numeric;
    // Empty when the reader must refuse the text. Objects may carry unknown members, but an array
    // must have exactly the length its kind needs, and kind names are case-sensitive.
    std::optional<SessionSpec> expected;
  } cases[] = {
      {R"({"kind":"clean","id":"x"})", false, SessionSpec::clean()},
      {R"({"id":"a","kind":"profile"})", false, SessionSpec::profile("a")},
      {R"({"kind":"Profile","id":"a"})", false, std::nullopt},
      {R"({"kind":"profile"})", false, std::nullopt},
      {R"({"kind":"window","id":"w"})", false, std::nullopt},
      {R"({"kind":"profile","id":"a","color":"red"})", false, SessionSpec::profile("a")},
      {R"(["window","w1"])", false, SessionSpec::window("w1")},
      {R"(["window"])", false, std::nullopt},
      {R"(["window","a","b"])", false, std::nullopt},
      {R"(["clean"])", false, SessionSpec::clean()},
      {R"(["clean",1])", false, std::nullopt},
      {R"([])", false, std::nullopt},
      {R"({"kind":1,"root":"/p"})", true, SessionSpec::project("/p")},
      {R"({"kind":1,"root":"/p"})", false, std::nullopt},
      {R"({"kind":5,"root":"/p"})", true, std::nullopt},
      {R"(null)", false, std::nullopt},
      {R"("profile")", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.text);
    // Parsing is asserted on its own, so a typo in the table cannot pass for a refusal by the
    // session reader.
    ASSERT_TRUE(value) << c.text;
    auto read = session_spec_from_value(*value, c.numeric);
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // A repeated key already fails in the parser, before any session reader sees it.
  EXPECT_FALSE(parse_json(R"({"kind":"profile","id":"a","id":"b"})"));
  // Two layers: the read succeeds, and the optional inside it is empty because null means no
  // session.
  auto none = optional_session_spec_from_value(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(TabInfoRecord, MinimalTabWritesFifteenKeysInOrder) {
  // Unset members such as "dialog" or "asleep" are left out, but "scope" and "favicon" are written
  // as null. A whole zoom still keeps its decimal, 1.0.
  EXPECT_EQ(tab_info_text(minimal_tab()),
            R"({"id":"bt0123456789abcd","window":"main","session":{"kind":"profile","id":"default"},)"
            R"("url":"http://127.0.0.1/a.html","title":"A","loading":false,"canGoBack":false,"canGoForward":false,)"
            R"("zoom":1.0,"openedBy":"user","crashed":false,"agent":{"active":false,"paused":false,"by":"",)"
            R"("last":"","log":[]},"scope":null,"chromeless":false,"favicon":null})");
}

TEST(TabInfoRecord, FullTabKeepsDeclaredOrderAndRoundTrips) {
  TabInfo t = minimal_tab();
  t.zoom = 1.25;
  t.agent = {true, false, "claude", "clicked", {"a", "b"}, "Sign in"};
  t.scope = NavScope{"https://e.com", std::nullopt, {}};
  t.favicon = "https://e.com/i.png";
  t.load_error = "boom";
  t.dialog = PageDialog{.id = 3,
                        .kind = PageDialogKind::kFile,
                        .message = "m",
                        .origin = "o",
                        .accept = {".png"},
                        .multiple = true,
                        .count = 0};
  t.asleep = t.waking = t.keep_awake = t.audible = t.muted = t.pinned = true;
  t.emulation = Emulation{.color_scheme = "dark", .device_scale_factor = 2.0};
  t.camera = "on";
  t.microphone = "muted";
  t.content_type = "text/html";
  t.passkey = PasskeyNotice{"https://e.com", "signIn", std::nullopt, 5};
  auto text = tab_info_text(t);
  std::vector<std::string> keys;
  // The order-keeping parser is needed here: an ordinary Json value would sort the keys and hide a
  // wrong order.
  auto ordered = parse_ordered_json(text);
  ASSERT_TRUE(ordered);
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",           "window",    "session",  "url",        "title",  "loading",     "canGoBack",
                      "canGoForward", "zoom",      "openedBy", "crashed",    "agent",  "scope",       "chromeless",
                      "favicon",      "loadError", "dialog",   "asleep",     "waking", "keepAwake",   "emulation",
                      "audible",      "muted",     "camera",   "microphone", "pinned", "contentType", "passkey"}));
  EXPECT_NE(text.find(R"("zoom":1.25)"), std::string::npos);
  EXPECT_NE(text.find(R"("log":["a","b"],"handoff":"Sign in"})"), std::string::npos);
  EXPECT_NE(
      text.find(R"({"id":3,"kind":"file","message":"m","origin":"o","accept":[".png"],"multiple":true,"count":0})"),
      std::string::npos);
  EXPECT_NE(text.find(R"("emulation":{"colorScheme":"dark","deviceScaleFactor":2.0})"), std::string::npos);
  EXPECT_NE(text.find(R"("scope":{"origin":"https://e.com","pathPrefix":null,"also":[]})"), std::string::npos);
  // Whole-record equality catches a member that is written but not read back, or the reverse, so a
  // new TabInfo member should be set above too.
  auto back = tab_info_from_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, t);
  // The value form holds the same members, keys in byte order.
  EXPECT_EQ(tab_info_to_value(t), parse_json(text).value());
  EXPECT_TRUE(to_compact(tab_info_to_value(t)).starts_with(R"({"agent":)"));
}

TEST(TabInfoRecord, ReaderRefusals) {
  auto base = tab_info_to_value(minimal_tab());
  auto without = [&](const char* key) {
    // Each call erases from a fresh copy, so exactly one member is missing at a time.
    Json v = base;
    v.erase(key);
    return tab_info_from_value(v);
  };
  EXPECT_EQ(error_of(without("id")), "missing field `id`");
  EXPECT_EQ(error_of(without("zoom")), "missing field `zoom`");
  EXPECT_EQ(error_of(without("agent")), "missing field `agent`");
  EXPECT_TRUE(without("scope") && without("favicon") && without("chromeless"));

  std::string text = tab_info_text(minimal_tab());
  // Dropping the closing brace lets another member be appended. A repeated key can only be tried
  // through text, as a Json object holds each key once.
  auto twice = text.substr(0, text.size() - 1) + R"(,"url":"x"})";
  EXPECT_EQ(error_of(tab_info_from_text(twice)), "duplicate field `url`");
  // A flag that may be absent still may not be null.
  EXPECT_FALSE(tab_info_from_text(text.substr(0, text.size() - 1) + R"(,"asleep":null})"));
  // An unknown member is skipped along with everything nested in it.
  auto scope_null = tab_info_from_text(text.substr(0, text.size() - 1) + R"(,"extra":[1,{"a":2}]})");
  EXPECT_TRUE(scope_null);
  // Only whitespace may surround the object.
  EXPECT_FALSE(tab_info_from_text(text + " x"));
  EXPECT_TRUE(tab_info_from_text("  " + text + "\n"));
  auto nested = [&](size_t depth) {
    return text.substr(0, text.size() - 1) + R"(,"extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The enclosing object counts as a level too: 126 arrays make 127 levels and pass, while 128
  // arrays make 129 and fail.
  EXPECT_FALSE(tab_info_from_text(nested(128)));
  EXPECT_TRUE(tab_info_from_text(nested(126)));

  Json zoom2 = base;
  // An integer is accepted for zoom and becomes a double, so it is written back as 2.0.
  zoom2["zoom"] = 2;
  auto read = tab_info_from_value(zoom2);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->zoom, 2.0);
  EXPECT_NE(tab_info_text(*read).find(R"("zoom":2.0)"), std::string::npos);
}

TEST(TabInfoRecord, ArrayForm) {
  // Positions follow the declared key order. Twelve elements are enough, because every member
  // after the agent may be missing.
  Json twelve = Json::array({"bt0123456789abcd",
                             "main",
                             {{"kind", "clean"}},
                             "u",
                             "t",
                             false,
                             false,
                             false,
                             1,
                             "user",
                             false,
                             Json::array({false, false, "", "", Json::array()})});
  auto read = tab_info_from_value(twelve);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->session, SessionSpec::clean());
  Json eleven = twelve;
  eleven.erase(11);
  // A short array is reported by the name of the first member it lacks, just as an object would
  // be.
  EXPECT_EQ(error_of(tab_info_from_value(eleven)), "missing field `agent`");
  Json long_form = twelve;
  while (long_form.size() < 29) long_form.push_back(nullptr);
  // The full tab above has 28 keys, so 29 elements are more than a tab can hold.
  EXPECT_FALSE(tab_info_from_value(long_form));
}

TEST(PageMessageReader, NestingBeyondTheLimitIsRefused) {
  // With the message object itself, 127 arrays make 128 levels, one more than the 127 that the
  // second message reaches and passes with.
  std::string message = R"({"t":"focus","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_page_message(message));
  message = R"({"t":"focus","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_page_message(message));
}

TEST(TabInfoRecord, TabListWriter) {
  std::string out;
  write_tab_list_json({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  write_tab_list_json({minimal_tab(), minimal_tab()}, out);
  auto one = tab_info_text(minimal_tab());
  EXPECT_EQ(out, "[" + one + "," + one + "]");
}

TEST(SubRecords, AgentDialogScopeBoxEmulationPasskey) {
  // The parse result is unwrapped with value(), so a malformed literal cannot be mistaken for a
  // refusal by the record reader.
  auto agent = [](const char* text) { return agent_state_from_value(parse_json(text).value()); };
  EXPECT_TRUE(agent(R"({"active":true,"paused":false,"by":"a","last":"l","log":[],"x":1})"));
  EXPECT_FALSE(agent(R"({"active":true,"paused":false,"by":"a","last":"l"})"));
  // The number 0 does not stand in for false.
  EXPECT_FALSE(agent(R"({"active":true,"paused":0,"by":"a","last":"l","log":[]})"));
  // The sixth element, the handoff, may be left out or null, but a seventh is refused and so is an
  // array that ends before the log.
  EXPECT_EQ(agent(R"([false,false,"","",[],"h"])")->handoff, "h");
  EXPECT_FALSE(agent(R"([false,false,"",""])"));
  EXPECT_FALSE(agent(R"([false,false,"","",[],null,1])"));
  EXPECT_EQ(agent(R"({"active":true,"paused":false,"by":"a","last":"l","log":[],"handoff":null})")->handoff,
            std::nullopt);

  auto dialog = [](const char* text) { return optional_page_dialog_from_value(parse_json(text).value()); };
  // The file filter may be missing and reads as an empty list, whereas "count" is required. The id
  // must be a non-negative integer, so -1 and 1.5 both fail.
  EXPECT_TRUE(dialog(R"({"id":1,"kind":"alert","message":"m","origin":"o","count":0})").value()->accept.empty());
  EXPECT_FALSE(dialog(R"({"id":1,"kind":"alert","message":"m","origin":"o"})"));
  EXPECT_FALSE(dialog(R"({"id":1,"kind":"Alert","message":"m","origin":"o","count":0})"));
  EXPECT_FALSE(dialog(R"({"id":-1,"kind":"alert","message":"m","origin":"o","count":0})"));
  EXPECT_FALSE(dialog(R"({"id":1.5,"kind":"alert","message":"m","origin":"o","count":0})"));
  EXPECT_FALSE(dialog(R"([1,"alert","m","o",null,false,[],false,false,false,false])"));

  auto scope = [](const char* text) { return optional_nav_scope_from_value(parse_json(text).value()); };
  // Only the origin is required: an array of one is a scope, but an object with just a path prefix
  // is not.
  EXPECT_TRUE(scope(R"(["https://e.com"])").value().has_value());
  EXPECT_FALSE(scope(R"(["o",null,[],1])"));
  EXPECT_FALSE(scope(R"({"pathPrefix":"/a"})"));
  std::string none;
  write_nav_scope_json(std::nullopt, none);
  EXPECT_EQ(none, "null");

  auto box = [](const char* text) { return optional_box4_from_value(parse_json(text).value()); };
  // The first star opens the Result, the second the optional box within. An array needs four
  // numbers, and an object needs all four names but may carry others.
  EXPECT_EQ(**box("[0,0,10.5,20]"), (Box4{0, 0, 10.5, 20}));
  EXPECT_EQ(**box(R"({"x":1,"y":2,"w":3,"h":4,"z":5})"), (Box4{1, 2, 3, 4}));
  EXPECT_FALSE(box("[0,0,1]"));
  EXPECT_FALSE(box(R"({"x":1,"y":2,"w":"3","h":4})"));
  EXPECT_FALSE(box(R"({"x":1,"y":2,"w":3})"));

  EXPECT_EQ(optional_emulation_from_value(Json::object()).value(), Emulation{});
  auto passkey = [](const char* text) { return optional_passkey_notice_from_value(parse_json(text).value()); };
  EXPECT_TRUE(passkey(R"(["https://e.com","create",null,5])"));
  // The third element may be null yet still has to be there, since the number after it is
  // required.
  EXPECT_FALSE(passkey(R"(["https://e.com","create",null])"));
}

TEST(SavedTabRecord, ReaderTable) {
  const std::string session = R"("session":{"kind":"profile","id":"default"})";
  auto read = [&](const std::string& body) { return read_tab_state_json("{" + body + "}"); };
  auto minimal = read(R"("id":"bt00000000000001","url":"u",)" + session + R"(,"savedAt":5)");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(minimal->title, "");
  EXPECT_FALSE(minimal->agent || minimal->pinned || minimal->index || minimal->closed_at);

  // The time must be written as a non-negative integer: even 1.0, whole in value, is refused for
  // its form.
  for (const char* bad : {R"("savedAt":1.0)", R"("savedAt":-1)", R"("savedAt":1.5e12)"}) {
    EXPECT_FALSE(read(R"("id":"bt00000000000001","url":"u",)" + session + "," + bad)) << bad;
  }
  EXPECT_FALSE(read(R"("id":"bt00000000000001","url":"u",)" + session));
  // A saved tab must name its session, so null fails here although the optional session reader
  // accepts it.
  EXPECT_FALSE(read(R"("id":"b","url":"u","session":null,"savedAt":1)"));
  EXPECT_FALSE(read(R"("id":"b","url":"u","session":{"kind":"profile"},"savedAt":1)"));
  EXPECT_FALSE(read(R"("id":"b","url":"u","url":"v",)" + session + R"(,"savedAt":1)"));
  EXPECT_FALSE(read(R"("id":"b","url":"u",)" + session + R"(,"savedAt":1,"group":"a","group":"b")"));
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value; it is refused, not wrapped
  // round to 0.
  EXPECT_FALSE(read(R"("id":"b","url":"u",)" + session + R"(,"savedAt":1,"index":4294967296)"));
  auto index_null = read(R"("id":"b","url":"u",)" + session + R"(,"savedAt":1,"index":null,"zoom":2)");
  ASSERT_TRUE(index_null);
  // A null index reads the same as an absent one.
  EXPECT_FALSE(index_null->index);
  // Saved tabs have no positional form, unlike the live tab record.
  EXPECT_FALSE(read_tab_state_json(R"(["b","u"])"));

  SavedTab t{.id = "bt00000000000001", .url = "u", .session = SessionSpec::clean(), .saved_at = 9};
  auto text = saved_tab_text(t);
  // The title is written even when unset, but the unset optional members leave no trace in the
  // text.
  EXPECT_EQ(text, R"({"id":"bt00000000000001","url":"u","title":"","session":{"kind":"clean"},"savedAt":9})");
  EXPECT_EQ(read_tab_state_json(text).value(), t);
  // A tab id is "bt" and 14 hex digits of either case, 16 characters in all; a shorter one or
  // another prefix fails.
  EXPECT_TRUE(is_tab_id("btABCDEF01234567"));
  EXPECT_FALSE(is_tab_id("bt0123"));
  EXPECT_FALSE(is_tab_id("xt0123456789abcd"));
}

TEST(ProfileAndHistoryRecords, FormsAndRanges) {
  std::string out;
  write_profile_json({"default", "Default", "#4f8cff"}, out);
  EXPECT_EQ(out, R"({"id":"default","name":"Default","color":"#4f8cff"})");
  auto profiles = [](const char* text) { return profiles_from_value(parse_json(text).value()); };
  // A profile entry needs its color in object and array form alike, while an unknown member does
  // no harm.
  EXPECT_FALSE(profiles(R"([{"id":"a","name":"A"}])"));
  EXPECT_TRUE(profiles(R"([{"id":"a","name":"A","color":"#000000","x":1}])"));
  EXPECT_FALSE(profiles(R"([["a","A"]])"));
  EXPECT_FALSE(profiles(R"([1])"));

  auto history = [](const char* text) { return history_entries_from_value(parse_json(text).value()); };
  auto one = history(R"([{"url":"u","visits":1,"last":2}])");
  ASSERT_TRUE(one);
  // Members the text leaves out take their defaults: here the title, the second counter and the
  // list of times.
  EXPECT_EQ((*one)[0], (HistoryEntry{"u", "", 1, 0, 2, {}}));
  EXPECT_FALSE(history(R"([{"url":"u","last":2,"times":[1]}])"));
  // Visit counts have the same 32-bit bound as the tab index, and a fractional "last" is refused
  // as well.
  EXPECT_FALSE(history(R"([{"url":"u","visits":4294967296,"last":2}])"));
  EXPECT_FALSE(history(R"([{"url":"u","visits":1,"last":2.5}])"));
  // Five elements are enough since the times may be missing; with four, "last" itself is gone and
  // the read fails.
  EXPECT_TRUE(history(R"([["u","t",1,0,2]])"));
  EXPECT_FALSE(history(R"([["u","t",1,0]])"));
  auto value = to_compact(history_entry_to_value({"u", "t", 1, 0, 2, {1, 2}}));
  // Sorted keys put "last" first and "visits" last, whatever order the record declares.
  EXPECT_TRUE(value.starts_with(R"({"last":)") && value.ends_with(R"("visits":1})")) << value;
}

}  // namespace
}  // namespace q7::browser
