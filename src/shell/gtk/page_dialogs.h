// The page dialogs of one tab's web view: an alert, confirm or prompt, a site's sign-in (HTTP authentication)
// and a file chooser, held (the page waits) until the browser or the user answers.
//
// WebKit's own in-page dialogs never show: every dialog is held and reported to the browser as a
// `PageDialog`, one at a time (the next once the first is answered). Unless `show_user` is off (headless),
// q7 also shows the dialog in a GTK dialog of its own over the tab's window; whichever answer comes first
// wins and closes the other. A `mute` answer lets the page's later script dialogs close at once, unanswered,
// until its next document.
//
// Threads: main thread only. Lives with the view's tab record; its end lets go of what it holds (cancelled).
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/data/records.h"
#include "browser/engine/dialogs.h"

namespace q7 {

class PageDialogs {
 public:
  struct Reports {
    std::function<void(const browser::PageDialog& dialog)> opened;
    std::function<void(uint64_t id)> closed;
  };
  /// `next_id` numbers the dialogs of every view of the host, so that no two ever share an id. With
  /// `report_when_gone`, the dialog still open when the view (or this) goes is reported closed.
  PageDialogs(WebKitWebView* view, Reports reports, std::shared_ptr<uint64_t> next_id, bool show_user,
              bool report_when_gone = false);
  ~PageDialogs();
  PageDialogs(const PageDialogs&) = delete;
  PageDialogs& operator=(const PageDialogs&) = delete;

  /// Answers the held dialog `id` (checked against its kind by the browser). Error for a dialog no longer
  /// held: "that dialog is no longer open in tab <tab> (browser.tabs shows the current one)".
  std::expected<void, std::string> answer(std::string_view tab, uint64_t id, const browser::DialogAnswer& answer);
  /// Whether `id` is the dialog reported open here.
  bool holds(uint64_t id) const;

  struct Held;

 private:
  friend struct PageDialogSignals;
  void hold(std::unique_ptr<Held> held);
  /// Answers the held entry and forgets it; the next one is reported. `report` false: the view is going.
  void settle(Held& held, const browser::DialogAnswer& answer);
  void forget(Held* held, bool report);
  void show_front();
  void show_to_user(Held& held);
  void answer_from_user(GtkWidget* shown, int response);
  void release_all();

  WebKitWebView* view_ = nullptr;
  Reports reports_;
  std::shared_ptr<uint64_t> next_id_;
  bool show_user_ = false;
  bool report_when_gone_ = false;
  bool muted_ = false;        // the page's script dialogs close unanswered until its next document
  uint32_t shown_count_ = 0;  // dialogs of the current document
  // A sign-in can reach the view before the load that asks for it has started, and the view withdraws it as
  // that load starts: the load then ends blank. Such a load is loaded again, a few times at most per document.
  bool loading_ = false;
  bool withdrawn_early_ = false;
  std::optional<std::string> load_again_;
  int loads_again_ = 0;
  guint load_again_source_ = 0;
  std::deque<std::unique_ptr<Held>> held_;
};

/// Shows GTK's colour chooser over `parent` (may be null); `done` gets "#rrggbb" when the user chooses, none
/// when they cancel or the chooser goes with its window.
void show_color_picker(GtkWindow* parent, std::function<void(std::optional<std::string>)> done);

/// "#rrggbb" of a GDK colour, each channel rounded to 8 bits.
std::string color_hex(const GdkRGBA& colour);

}  // namespace q7
