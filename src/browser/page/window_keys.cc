/*
 * Turns the shortcut table given as JSON into checked entries, and turns entries into the script
 * line that hands them to a page. Reading checks the shape of each entry first, then the table as
 * a whole against the rules for a valid key. The script line embeds the JSON form of the table.
 * The writing side checks nothing, so the limits hold only for tables that came through the
 * reader.
 */
#include "browser/page/window_keys.h"

#include <algorithm>

namespace q7::browser {
namespace {

// The limit itself is allowed: 256 entries pass and 257 are refused.
constexpr size_t kMaxWindowKeys = 256;
constexpr std::string_view kNotATable = "not a window key table";

// Written as ranges so that the answer does not depend on the locale and a negative char is no
// problem, as it would be for std::isalnum. The bytes of non-ASCII UTF-8 letters are turned down.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Shift or Alt alone is not enough, as those chords type text in a page. For example, code "KeyT"
// with ctrl and the name "new-tab" is valid; the same entry with only shift is not, and "new-tab"
// as a code fails on its hyphen.
bool is_valid_window_key(const WinKey& key) {
  auto sized = [](const std::string& text) { return !text.empty() && text.size() <= 32; };
  return sized(key.code) && std::ranges::all_of(key.code, ascii_alnum) && sized(key.k) &&
         std::ranges::all_of(key.k, [](char c) { return ascii_alnum(c) || c == '-'; }) && (key.ctrl || key.meta);
}

// The first malformed entry ends the reading with its position and field. The rules for the whole
// table are tested only afterwards, so in a list of 300 entries with a malformed one at 280, the
// error names that entry and not the size. An empty list is a valid, empty table.
std::expected<std::vector<WinKey>, std::string> read_window_keys(const Json& keys) {
  if (!keys.is_array()) return std::unexpected(std::string("keys is a list of window keys"));
  std::vector<WinKey> out;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& entry = keys[i];
    // Positions in messages count from 1, so the entry at index 0 is "window key 1: ".
    auto where = "window key " + std::to_string(i + 1) + ": ";
    if (!entry.is_object()) return std::unexpected(where + "not an object");
    WinKey key;
    // Each name is paired with a pointer to the member it fills. The order of the list sets which
    // problem is reported first: an entry lacking both is refused for `code`. Members with other
    // names are never looked at.
    for (auto [name, slot] : {std::pair{"code", &key.code}, {"k", &key.k}}) {
      auto it = entry.find(name);
      if (it == entry.end()) return std::unexpected(where + "missing field `" + name + "`");
      if (!it->is_string()) return std::unexpected(where + "`" + name + "` is not a text");
      *slot = it->get<std::string>();
    }
    for (auto [name, slot] : {std::pair{"ctrl", &key.ctrl},
                              {"alt", &key.alt},
                              {"shift", &key.shift},
                              {"meta", &key.meta},
                              {"soft", &key.soft}}) {
      auto it = entry.find(name);
      // Compares the text; the name is a plain char pointer here, and == on it would compare
      // addresses.
      bool optional = std::string_view(name) == "soft";
      // A missing or null `soft` keeps its default of false. For the other four a null is present
      // but not a boolean, so it gets the type error below and not the missing-field one.
      if (it == entry.end() || (optional && it->is_null())) {
        if (optional) continue;
        return std::unexpected(where + "missing field `" + name + "`");
      }
      if (!it->is_boolean()) return std::unexpected(where + "`" + name + "` is not a boolean");
      *slot = it->get<bool>();
    }
    out.push_back(std::move(key));
  }
  // One general message covers both a table that is too long and an entry that breaks the key
  // rules, so no position is given here.
  if (out.size() > kMaxWindowKeys || !std::ranges::all_of(out, is_valid_window_key)) {
    return std::unexpected(std::string(kNotATable));
  }
  return out;
}

// Members are written in order of name, from alt to soft, and `soft` is written even when the
// input left it out. An empty table gives an empty array.
std::string window_keys_json(const std::vector<WinKey>& keys) {
  OrderedJson list = OrderedJson::array();
  for (const auto& key : keys) {
    list.push_back(OrderedJson{{"alt", key.alt},
                               {"code", key.code},
                               {"ctrl", key.ctrl},
                               {"k", key.k},
                               {"meta", key.meta},
                               {"shift", key.shift},
                               {"soft", key.soft}});
  }
  return to_compact(list);
}

// The nonce is written as a JSON string, so quotes and backslashes in it stay inside the script's
// literal. A page without the helper stops at the && and does nothing. With nonce n1 and no keys
// the line is: window.__q7agent && window.__q7agent("n1", 0, 'windowKeys', [])
std::string window_keys_script(std::string_view nonce, const std::vector<WinKey>& keys) {
  return "window.__q7agent && window.__q7agent(" + to_compact(OrderedJson(std::string(nonce))) + ", 0, 'windowKeys', " +
         window_keys_json(keys) + ")";
}

}  // namespace q7::browser
