/*
 * Acts as a second client on the X display where a q7-desktop runs, so that a test can send it
 * real mouse and key input and see what is on the screen. The way in is of_process_group, which
 * finds the process through /proc, takes the display and cookie file from its environment and
 * connects. The connection lives in Impl, which closes it when destroyed; moving an XDisplay hands
 * it over, and the moved-from object must not be used. Input goes through the XTest extension, and
 * a short pause follows so that the app can react before the next step.
 */
#include "x_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace q7::test {
namespace {

using namespace std::chrono_literals;

// Reads to the end of the stream instead of asking for a size, since files in /proc report a size
// of 0. A file that cannot be opened gives an empty string, which covers a process that ends while
// it is being looked at.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process group of /proc/<pid>/stat (the fifth field, after the command name in parentheses).
int group_of(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  // The last ")" is searched for because a command name may itself contain parentheses and spaces:
  // "12 (a) b) S 1 77" leaves "S 1 77" and so group 77.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int parent = 0, group = 0;
  rest >> state >> parent >> group;
  return group;
}

std::map<std::string, std::string> environment_of(const std::string& pid) {
  std::map<std::string, std::string> env;
  std::string all = read_file("/proc/" + pid + "/environ");
  // Entries are separated by zero bytes, and the last one may lack its own. Each is split at its
  // first "=", so a value may contain further ones.
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(at, end - at);
    if (auto eq = entry.find('='); eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

// DISPLAY and XAUTHORITY of the q7-desktop in the group (xvfb-run sets both for the program it starts).
std::optional<std::pair<std::string, std::string>> display_and_authority_of(int process_group) {
  // The program may not have started yet, so /proc is searched up to 100 times with 50 ms between,
  // about 5 seconds plus the time of the searches.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (DIR* dir = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(dir)) {
        std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos || group_of(pid) != process_group) continue;
        // Compared as a prefix because the comm file ends in a newline.
        if (read_file("/proc/" + pid + "/comm").rfind("q7-desktop", 0) != 0) continue;
        auto env = environment_of(pid);
        if (env.contains("DISPLAY")) {
          ::closedir(dir);
          // A missing XAUTHORITY becomes an empty string, which the caller takes as "leave the
          // variable alone".
          return std::pair(env["DISPLAY"], env["XAUTHORITY"]);
        }
      }
      ::closedir(dir);
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

}  // namespace

struct XDisplay::Impl {
  Display* display = nullptr;
  ~Impl() {
    if (display != nullptr) XCloseDisplay(display);
  }
  // XSync returns once the server has handled everything sent so far. That says nothing about the
  // app, which gets another 30 ms to react to the events.
  void pause() {
    XSync(display, False);
    std::this_thread::sleep_for(30ms);
  }
};

// The limit is inclusive and holds for each channel alone: with a slack of 3, 100 is near 103 but
// not 104.
bool Rgb::near(const Rgb& other, int slack) const {
  return std::abs(r - other.r) <= slack && std::abs(g - other.g) <= slack && std::abs(b - other.b) <= slack;
}

std::string Rgb::text() const {
  return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")";
}

// Gives nothing when no process is found, the display refuses the connection or XTest is missing.
// On that last path the connection is already open, and the destructor of Impl closes it.
std::optional<XDisplay> XDisplay::of_process_group(int process_group) {
  auto found = display_and_authority_of(process_group);
  if (!found) return std::nullopt;
  // Xlib reads the cookie file from the environment when it connects; each test case is a process of its own.
  if (!found->second.empty()) ::setenv("XAUTHORITY", found->second.c_str(), 1);
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(found->first.c_str());
  if (impl->display == nullptr) return std::nullopt;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->display, &event, &error, &major, &minor)) return std::nullopt;
  return XDisplay(std::move(impl));
}

XDisplay::XDisplay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, not in the class, because the unique_ptr can delete Impl only where Impl is a
// complete type.
XDisplay::~XDisplay() = default;
XDisplay::XDisplay(XDisplay&&) noexcept = default;
XDisplay& XDisplay::operator=(XDisplay&&) noexcept = default;

namespace {

Rgb rgb_at(XImage* image, int x, int y) {
  unsigned long value = XGetPixel(image, x, y);
  // Scales a channel of any width to 0..255. For a green mask of 0x7e0 the shift is 5 and the top
  // value 63, so a raw 63 becomes 255 and a raw 32 becomes 129. A zero mask has to be caught
  // first, as the loop looking for its lowest set bit would never end.
  auto channel = [&](unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    unsigned long top = mask >> shift;
    return int(((value & mask) >> shift) * 255 / top);
  };
  return {channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
}

}  // namespace

bool XDisplay::repeats_keys() {
  XKeyboardState state{};
  XGetKeyboardControl(impl_->display, &state);
  return state.global_auto_repeat != AutoRepeatModeOff;
}

Rgb XDisplay::pixel(int x, int y) {
  Display* d = impl_->display;
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // No real colour has a negative channel, so a failed read can be told from black.
  if (image == nullptr) return {-1, -1, -1};
  Rgb rgb = rgb_at(image, 0, 0);
  XDestroyImage(image);
  return rgb;
}

bool XDisplay::save_screen(const std::string& path) {
  Display* d = impl_->display;
  const int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  // A binary PPM picture: a short text header, then red, green and blue as one byte each, row by
  // row from the top.
  std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  bytes.reserve(bytes.size() + size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb rgb = rgb_at(image, x, y);
      bytes += {char(rgb.r), char(rgb.g), char(rgb.b)};
    }
  }
  XDestroyImage(image);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return bool(out);
}

// Sends the message a window manager sends when the user closes a window. It is a request: the
// program decides what to do, so the window may still be there on return.
void XDisplay::request_close(unsigned long window) {
  Display* d = impl_->display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  impl_->pause();
}

// Gives nothing when the selection has no owner, when the owner cannot supply text, or when no
// answer comes within 5 seconds. An empty selection gives an empty string instead.
std::optional<std::string> XDisplay::selection_text(const std::string& selection) {
  Display* d = impl_->display;
  Atom which = XInternAtom(d, selection.c_str(), False);
  if (XGetSelectionOwner(d, which) == None) return std::nullopt;
  // The owner delivers its answer to a window, so a small one is created for this purpose and
  // never shown.
  Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom property = XInternAtom(d, "Q7_TEST_SELECTION", False);
  XConvertSelection(d, which, XInternAtom(d, "UTF8_STRING", False), property, own, CurrentTime);
  XFlush(d);
  std::optional<std::string> text;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    XEvent event;
    if (!XCheckTypedWindowEvent(d, own, SelectionNotify, &event)) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // The owner signals with None that it could not convert the selection to UTF-8 text.
    if (event.xselection.property == None) break;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 4 MiB are read. True deletes the property once it
    // has been read completely.
    if (XGetWindowProperty(d, own, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) == Success) {
      text = std::string(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    break;
  }
  XDestroyWindow(d, own);
  XFlush(d);
  return text;
}

void XDisplay::move(int x, int y) {
  XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
  impl_->pause();
}

// The pointer is moved first because a button event takes place wherever the pointer is. Press and
// release are separated by a pause, so the app sees two distinct events.
void XDisplay::click(int x, int y, unsigned button) {
  move(x, y);
  XTestFakeButtonEvent(impl_->display, button, True, CurrentTime);
  impl_->pause();
  XTestFakeButtonEvent(impl_->display, button, False, CurrentTime);
  impl_->pause();
}

void XDisplay::type(const std::string& text) {
  Display* d = impl_->display;
  KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  for (unsigned char c : text) {
    // Printable ASCII keysyms are the characters themselves.
    KeySym sym = c == ' ' ? XK_space : KeySym(c);
    KeyCode code = XKeysymToKeycode(d, sym);
    // A character that no key of the current layout produces is left out.
    if (code == 0) continue;
    // If the key gives another symbol when pressed alone, Shift is needed: the key for "A" gives
    // "a", while the one for "1" already gives "1" on a US layout.
    bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    impl_->pause();
  }
}

// Takes a chord such as "ctrl+shift+Return": modifiers first, then a key by its X keysym name,
// which is case-sensitive.
void XDisplay::key(const std::string& chord) {
  Display* d = impl_->display;
  static const std::map<std::string, KeySym> kModifiers = {
      {"ctrl", XK_Control_L}, {"shift", XK_Shift_L}, {"alt", XK_Alt_L}, {"super", XK_Super_L}};
  std::vector<KeyCode> held;
  std::string name = chord;
  for (auto plus = name.find('+'); plus != std::string::npos && plus + 1 < name.size(); plus = name.find('+')) {
    auto modifier = kModifiers.find(name.substr(0, plus));
    // An unknown modifier stays in the name, which then matches no key, so the whole chord does
    // nothing.
    if (modifier == kModifiers.end()) break;
    held.push_back(XKeysymToKeycode(d, modifier->second));
    name = name.substr(plus + 1);
  }
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
  // Checked before any modifier is pressed, so that an unknown key leaves none held down.
  if (code == 0) return;
  for (KeyCode modifier : held) XTestFakeKeyEvent(d, modifier, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  // Released in the reverse order of pressing, as a hand would do it; a modifier left down would
  // alter all later input.
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  impl_->pause();
}

}  // namespace q7::test
