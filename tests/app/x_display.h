// The X display of a q7-desktop that a test started under xvfb-run: what is on the screen (the window system's
// own pixels, page views included) and a person's input (pointer moves, clicks and typed keys through XTEST,
// delivered by the X server like a real mouse and keyboard).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace q7::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& other, int slack = 24) const;
  std::string text() const;
};

class XDisplay {
 public:
  /// Connects to the display of the q7-desktop process in `process_group` (its DISPLAY and XAUTHORITY); none
  /// when it cannot be found or opened.
  static std::optional<XDisplay> of_process_group(int process_group);
  ~XDisplay();
  XDisplay(XDisplay&&) noexcept;
  XDisplay& operator=(XDisplay&&) noexcept;
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  /// The colour of one screen pixel.
  Rgb pixel(int x, int y);
  void move(int x, int y);
  void click(int x, int y, unsigned button = 1);
  /// Types printable ASCII text, with Shift where the keyboard map needs it.
  void type(const std::string& text);
  /// Presses and releases one key by its keysym name ("Return", "Escape"), with the modifiers written before it
  /// held around it ("ctrl+shift+p").
  void key(const std::string& chord);
  /// Whether the server repeats a key held down (the test displays start with it off).
  bool repeats_keys();
  /// Writes what the whole screen shows as a binary PPM picture (for a person to look at); false when it failed.
  bool save_screen(const std::string& path);
  /// Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(unsigned long window);
  /// The text an X selection ("CLIPBOARD", "PRIMARY") holds as UTF-8, asked of its owner as a pasting program
  /// does; none when it has no owner or gave no answer within 5 seconds.
  std::optional<std::string> selection_text(const std::string& selection);

 private:
  struct Impl;
  explicit XDisplay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7::test
