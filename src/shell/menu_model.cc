/*
 * Parses accelerator texts into the GTK form and, separately, renders menu trees as JSON. An
 * accelerator is split at its plus signs, and each word is looked up as a modifier first and as a
 * key second. A word that is neither makes the whole text unreadable, so callers get a complete
 * accelerator or none. The two halves share no state.
 */
#include "shell/menu_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "util/text.h"

namespace q7 {
namespace {

std::optional<std::string_view> modifier_of(std::string_view word) {
  // Names here must be lower case, because the word is lowered before an exact comparison.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kModifiers{{
      {"cmdorctrl", "<Control>"},
      {"commandorcontrol", "<Control>"},
      {"ctrl", "<Control>"},
      {"control", "<Control>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"altgr", "<Alt>"},
      {"shift", "<Shift>"},
      {"cmd", "<Super>"},
      {"command", "<Super>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
  }};
  std::string name = ascii_lower(word);
  for (auto [key, gtk] : kModifiers) {
    if (name == key) return gtk;
  }
  return std::nullopt;
}

std::optional<std::string> key_of(std::string_view word) {
  // The "plus" row also serves a literal "+", which gtk_accelerator_text rewrites to that word.
  // Keep the array size equal to the number of rows: too large a size would leave empty pairs at
  // the end.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 37> kKeys{{
      {",", "comma"},
      {".", "period"},
      {"=", "equal"},
      {"-", "minus"},
      {"/", "slash"},
      {"\\", "backslash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"`", "grave"},
      {"plus", "plus"},
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"numadd", "KP_Add"},
      {"numsub", "KP_Subtract"},
      {"nummult", "KP_Multiply"},
      {"numdec", "KP_Decimal"},
  }};
  // The cast matters, as std::isalnum is undefined for negative char values. Letters come out
  // lower case, so "N" gives "n" and Shift must be written as its own word.
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0]))) return ascii_lower(word);
  std::string name = ascii_lower(word);
  for (auto [key, gtk] : kKeys) {
    if (name == key) return std::string(gtk);
  }
  // At most two digits get through, so std::stoi can neither throw nor overflow. "F05" becomes
  // "F5", while "F0" and "F25" give none.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gtk_accelerator_text(std::string_view accelerator) {
  std::string modifiers;
  std::optional<std::string> key;
  size_t start = 0;
  // Running once more with start equal to the size lets a trailing separator be refused: "Ctrl+"
  // leaves an empty last word. An empty text fails the same way.
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    // A "+" right after a separator is the key "+" itself only at the very end ("Ctrl++").
    std::string_view word =
        plus == std::string_view::npos ? accelerator.substr(start) : accelerator.substr(start, plus - start);
    // In "Ctrl++" the second word starts at 5 and its "+" is also at 5, the last character, so it
    // is the key. "Ctrl++K" is refused.
    if (word.empty() && plus != std::string_view::npos && plus + 1 == accelerator.size()) {
      word = "plus";
      plus = std::string_view::npos;
    }
    if (word.empty()) return std::nullopt;
    if (auto modifier = modifier_of(word)) {
      // Aliases collapse here: "Ctrl+Control+K" keeps one "<Control>".
      if (modifiers.find(*modifier) == std::string::npos) modifiers += *modifier;
    } else if (auto name = key_of(word); name && !key) {
      key = std::move(name);
    } else {
      // A second key lands here too, since the branch above needs key to be still unset.
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::nullopt;
  // One order whatever the text's, so equal key presses have equal texts.
  std::string ordered;
  // Substring search is exact enough because no bracketed name contains another.
  for (std::string_view modifier : {"<Control>", "<Shift>", "<Alt>", "<Super>"}) {
    if (modifiers.find(modifier) != std::string::npos) ordered += modifier;
  }
  return ordered + *key;
}

bool is_shown_standard_entry(std::string_view id) {
  static constexpr std::string_view kShown[] = {"about", "close_window", "undo",     "redo",     "cut",       "copy",
                                                "paste", "select_all",   "minimize", "maximize", "fullscreen"};
  return std::ranges::find(kShown, id) != std::end(kShown);
}

// Standard entries are written even when is_shown_standard_entry would refuse them, so filtering
// is up to the caller.
Json shell_menu_json(const ShellMenu& menu) {
  Json list = Json::array();
  for (const auto& entry : menu) {
    Json shown;
    switch (entry.kind) {
      case ShellMenuKind::kItem:
        shown["kind"] = "item";
        break;
      case ShellMenuKind::kCheck:
        shown["kind"] = "check";
        break;
      case ShellMenuKind::kSubmenu:
        shown["kind"] = "submenu";
        break;
      case ShellMenuKind::kSeparator:
        shown["kind"] = "separator";
        break;
      case ShellMenuKind::kStandard:
        shown["kind"] = "standard";
        break;
    }
    // A separator carries its kind alone.
    if (entry.kind == ShellMenuKind::kSeparator) {
      list.push_back(std::move(shown));
      continue;
    }
    if (!entry.id.empty()) shown["id"] = entry.id;
    shown["label"] = entry.label;
    shown["enabled"] = entry.enabled;
    if (entry.kind == ShellMenuKind::kCheck) shown["checked"] = entry.checked;
    if (entry.accelerator) shown["accelerator"] = *entry.accelerator;
    // A submenu without children still gets an empty array.
    if (entry.kind == ShellMenuKind::kSubmenu) shown["entries"] = shell_menu_json(entry.entries);
    list.push_back(std::move(shown));
  }
  return list;
}

}  // namespace q7
