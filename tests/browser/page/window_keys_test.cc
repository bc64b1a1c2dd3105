/*
 * Checks the reading of window key tables from JSON and the writing of them back as JSON and as a
 * script call for the page. key() builds one valid entry that a test then spoils in one respect. A
 * broken value anywhere refuses the whole table with one general error, while a missing field is
 * reported with its entry's position.
 */
#include "browser/page/window_keys.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

// The defaults hold Control down, so an entry is valid unless a test changes something.
Json key(const char* code, const char* k, bool ctrl = true, bool meta = false) {
  return {{"code", code}, {"ctrl", ctrl}, {"alt", false}, {"shift", false}, {"meta", meta}, {"k", k}};
}

TEST(WindowKeys, TablesAreCheckedWhole) {
  struct Case {
    Json entry;
    bool valid;
  };
  // The last two rows fix the length limit: a code of 33 letters is refused, while a code and a
  // name of 32 characters each are accepted. Names take hyphens but no underscore, and codes take
  // no hyphen.
  const Case cases[] = {
      {key("KeyB", "toggle-sidebar"), true},
      {key("KeyB", "toggle-sidebar", false, true), true},
      {key("KeyB", "toggle-sidebar", false, false), false},  // neither Control nor the Windows key
      {key("Key-B", "x"), false},
      {key("KeyB", "toggle_sidebar"), false},
      {key("KeyB", ""), false},
      {key("", "x"), false},
      {key(std::string(33, 'A').c_str(), "x"), false},
      {key(std::string(32, 'A').c_str(), std::string(32, 'x').c_str()), true},
  };
  for (const auto& c : cases) {
    auto read = read_window_keys(Json::array({c.entry}));
    if (c.valid) {
      EXPECT_TRUE(read) << c.entry.dump();
    } else {
      EXPECT_EQ(read.error(), "not a window key table") << c.entry.dump();
    }
  }
  // Entries may repeat, so 256 equal ones fill the table to its limit, and the 257th makes it
  // invalid. An empty table is valid.
  Json full = Json::array();
  for (int i = 0; i < 256; ++i) full.push_back(key("KeyA", "a"));
  EXPECT_TRUE(read_window_keys(full));
  full.push_back(key("KeyA", "a"));
  EXPECT_EQ(read_window_keys(full).error(), "not a window key table");
  EXPECT_TRUE(read_window_keys(Json::array()));

  Json missing = key("KeyB", "x");
  missing.erase("alt");
  // The position in the message counts from 1, so the first entry is key 1.
  EXPECT_EQ(read_window_keys(Json::array({missing})).error(), "window key 1: missing field `alt`");
  Json soft = key("KeyB", "x");
  soft["soft"] = true;
  // An unknown member is no error, but it is not kept: `extra` is absent from the JSON written
  // below, while `soft` is read and written back.
  soft["extra"] = 1;
  auto read = read_window_keys(Json::array({soft})).value();
  EXPECT_TRUE(read[0].soft);
  EXPECT_EQ(window_keys_json(read),
            R"([{"alt":false,"code":"KeyB","ctrl":true,"k":"x","meta":false,"shift":false,"soft":true}])");
  EXPECT_EQ(window_keys_script("ab12", read),
            "window.__q7agent && window.__q7agent(\"ab12\", 0, 'windowKeys', " + window_keys_json(read) + ")");
}

}  // namespace
}  // namespace q7::browser
