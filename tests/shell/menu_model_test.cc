/*
 * Checks, from one table, that accelerator texts turn into GTK's accelerator syntax, and that a
 * text with no key, two keys or an unknown name gives none.
 */
#include "shell/menu_model.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

TEST(MenuModel, AcceleratorTextsBecomeGtkAccelerators) {
  struct Case {
    std::string_view text;
    std::optional<std::string> gtk;
  };
  // Modifiers come out in a fixed order whatever order the text has them in: Alt+CmdOrCtrl+N gives
  // Control, then Alt. Names match in any letter case.
  const Case cases[] = {
      {"CmdOrCtrl+Q", "<Control>q"},
      {"CmdOrCtrl+Shift+N", "<Control><Shift>n"},
      {"Alt+CmdOrCtrl+N", "<Control><Alt>n"},
      {"Shift+Control+n", "<Control><Shift>n"},
      {"CmdOrCtrl+,", "<Control>comma"},
      {"commandorcontrol+option+F12", "<Control><Alt>F12"},
      {"Super+Space", "<Super>space"},
      {"Ctrl++", "<Control>plus"},
      {"Ctrl+Plus", "<Control>plus"},
      {"PageDown", "Page_Down"},
      {"Ctrl+Shift", std::nullopt},  // no key
      {"Ctrl+A+B", std::nullopt},    // two keys
      {"Hyper+A", std::nullopt},     // unknown modifier
      {"Ctrl+F25", std::nullopt},    // no such key
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_accelerator_text(c.text), c.gtk) << c.text;
}

}  // namespace
}  // namespace q7
