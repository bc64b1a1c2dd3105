/*
 * Covers the life of a dictation shortcut outside any real window: a record is checked and read
 * from JSON, stored per window in a DictationKeyState, and sent to pages only when what they
 * should know has changed. The other direction is covered too: what a page reports about its keys
 * and its focus is checked and reduced before it is used. Only the state test depends on call
 * order, since each store or drop there builds on the calls before it.
 */
#include "browser/page/dictation_key.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

// ctrl is fixed to true, so each record built here carries it; alt, shift and meta keep their
// defaults, which the state test sees written out as false.
DictationKey shortcut(std::string kind, std::string code, bool esc = false) {
  return {.kind = std::move(kind), .code = std::move(code), .ctrl = true, .esc = esc};
}

TEST(DictationKey, ShortcutsAreCheckedByKindAndCode) {
  struct Case {
    DictationKey key;
    bool valid;
  };
  // A chord goes without a code and a key needs one. A code may have 32 characters but not 33, and
  // a hyphen is refused. An unknown kind fails even with a well-formed code.
  const Case cases[] = {
      {shortcut("chord", ""), true},
      {shortcut("chord", "KeyD"), false},
      {shortcut("key", ""), false},
      {shortcut("key", "F1"), true},
      {shortcut("lone", "ControlRight"), true},
      {shortcut("key", std::string(32, 'A')), true},
      {shortcut("key", std::string(33, 'A')), false},
      {shortcut("key", "Key-D"), false},
      {shortcut("press", "KeyD"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dictation_shortcut(c.key), c.valid) << c.key.kind << " " << c.key.code;
}

TEST(DictationKey, RecordsReadAsObjectsOrArrays) {
  // The unknown member is skipped, and the absent esc reads as false, or the comparison with
  // shortcut() would fail.
  Json object = {{"kind", "key"},  {"code", "KeyD"}, {"ctrl", true}, {"alt", false},
                 {"shift", false}, {"meta", false},  {"other", 1}};
  EXPECT_EQ(read_dictation_key(object).value(), shortcut("key", "KeyD"));
  object["esc"] = true;
  EXPECT_TRUE(read_dictation_key(object).value()->esc);
  // The array form goes by position: kind, code, ctrl, three more flags, then esc as an optional
  // seventh. Six entries leave esc false.
  EXPECT_EQ(read_dictation_key(Json::array({"key", "KeyD", true, false, false, false})).value(),
            shortcut("key", "KeyD"));
  EXPECT_TRUE(read_dictation_key(Json::array({"key", "KeyD", true, false, false, false, true})).value()->esc);
  // Null is a good read that holds no key, not an error: the outer result has a value and the
  // optional inside it is empty.
  EXPECT_FALSE(read_dictation_key(nullptr).value());
  object.erase("code");
  EXPECT_EQ(read_dictation_key(object).error(), "missing field `code`");
  // This record also lacks alt, shift and meta, yet the error names the wrong type of ctrl.
  EXPECT_EQ(read_dictation_key(Json{{"kind", "key"}, {"code", "KeyD"}, {"ctrl", "yes"}}).error(),
            "`ctrl` is not a boolean");
  EXPECT_EQ(read_dictation_key(Json::array({"key", "KeyD"})).error(), "not a dictation key record");
  EXPECT_EQ(read_dictation_key("KeyD").error(), "not a dictation key record");
}

TEST(DictationKey, PagesGetEachChangeOnceAndEscapeWhileAnyWindowDictates) {
  DictationKeyState state;
  // A store answers with the JSON to send to the pages, or with nothing when they already have it.
  auto sent = store_dictation_key(state, "main", shortcut("key", "KeyD"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(to_compact(*sent),
            R"({"kind":"key","code":"KeyD","ctrl":true,"alt":false,"shift":false,"meta":false,"esc":false})");
  EXPECT_FALSE(store_dictation_key(state, "main", shortcut("key", "KeyD")));  // the same again: nothing to send

  // Two windows dictate; the pages keep Escape until the second one ends too.
  EXPECT_EQ(store_dictation_key(state, "main", shortcut("key", "KeyD", true)).value()["esc"], true);
  // Pages see one esc for all windows, true while at least one holds it. So only the first start
  // and the last end send anything: main on sends true, w2 on nothing, main off nothing, w2 off
  // sends false.
  EXPECT_FALSE(store_dictation_key(state, "w2", shortcut("key", "KeyD", true)));
  EXPECT_FALSE(store_dictation_key(state, "main", shortcut("key", "KeyD")));
  EXPECT_EQ(store_dictation_key(state, "w2", shortcut("key", "KeyD")).value()["esc"], false);

  // A window that goes away while dictating gives Escape up; when others still hold it nothing is sent.
  store_dictation_key(state, "main", shortcut("key", "KeyD", true));
  store_dictation_key(state, "w2", shortcut("key", "KeyD", true));
  EXPECT_FALSE(drop_dictation_escape(state, "w2"));
  EXPECT_FALSE(drop_dictation_escape(state, "never-registered"));
  // main was the last holder, so its drop sends the record with esc false. It is not null: the
  // shortcut itself stays set and only Escape is given up.
  EXPECT_EQ(drop_dictation_escape(state, "main").value()["esc"], false);

  // Off: null once.
  EXPECT_TRUE(store_dictation_key(state, "main", std::nullopt).value().is_null());
  EXPECT_FALSE(store_dictation_key(state, "main", std::nullopt));
}

TEST(DictationKey, ScriptsCarryTheNonceAsAJsonString) {
  // The quote and the backslash in the nonce come out escaped, or they would end the string early
  // and break the script. The && guard makes the script do nothing in a document that has no
  // __q7agent.
  EXPECT_EQ(dictation_key_script("a\"b\\c", nullptr),
            R"(window.__q7agent && window.__q7agent("a\"b\\c", 0, 'dictationKey', null))");
}

TEST(DictationKey, PageReportsPassOnlyWithTheirChecks) {
  // The report leaves out letter, alt, shift, meta and repeat; the checked one has them as false.
  // Comparing text pins the order of the fields as well.
  Json down = {{"e", "down"}, {"code", "KeyD"}, {"key", ""}, {"ctrl", true}};
  EXPECT_EQ(
      to_compact(checked_dictation_report(down).value()),
      R"({"e":"down","code":"KeyD","key":"","letter":false,"ctrl":true,"alt":false,"shift":false,"meta":false,"repeat":false})");
  struct Case {
    const char* field;
    Json value;
    bool passes;
  };
  // Each case changes one field of a report that otherwise passes, so a refusal can only come from
  // that field. Named keys such as Escape pass, while the plain character d does not.
  const Case cases[] = {
      {"e", "blur", true},
      {"e", "press", false},
      {"key", "Escape", true},
      {"key", "Control", true},
      {"key", "d", false},
      {"code", "", true},
      {"code", std::string(32, 'K'), true},
      {"code", std::string(33, 'K'), false},
      {"code", "Key-D", false},
  };
  for (const auto& c : cases) {
    Json fields = down;
    fields[c.field] = c.value;
    EXPECT_EQ(checked_dictation_report(fields).has_value(), c.passes) << c.field << "=" << c.value.dump();
  }
}

TEST(DictationKey, TargetAnswersTakeOneCharacterOfAnEditableFocus) {
  // Null means there is no target: the focus is not editable, editable is not a real boolean, or
  // the answer is no object.
  EXPECT_TRUE(dictation_target_answer(Json{{"editable", false}}).is_null());
  EXPECT_TRUE(dictation_target_answer(Json{{"editable", "yes"}, {"prev", "a"}}).is_null());
  EXPECT_TRUE(dictation_target_answer(nullptr).is_null());
  // prev is cut after its first character, not its first byte: the three bytes E2 80 A6 are one
  // UTF-8 character and stay together, and "tail" goes.
  EXPECT_EQ(to_compact(dictation_target_answer(Json{{"editable", true}, {"prev", "\xE2\x80\xA6tail"}})),
            "{\"prev\":\"\xE2\x80\xA6\",\"frame\":false}");
  EXPECT_EQ(to_compact(dictation_target_answer(Json{{"editable", true}, {"frame", true}})),
            R"({"prev":"","frame":true})");
  // A wrong type in prev or frame costs only that field, which falls back to empty or false; the
  // answer still counts.
  EXPECT_EQ(to_compact(dictation_target_answer(Json{{"editable", true}, {"prev", 7}, {"frame", 1}})),
            R"({"prev":"","frame":false})");
}

}  // namespace
}  // namespace q7::browser
