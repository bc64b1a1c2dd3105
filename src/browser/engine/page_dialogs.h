// Answering what tabs' pages wait on, and the other windows the host shows for them: the page's open dialog
// answered by the interface or an agent (checked first, see dialogs.h), the colour picker and the desktop's
// other browser. Built by the engine and reached as `engine.dialogs()`; it reaches the views through the tab
// host on the main thread and the tabs' records through `DialogHost`. The dialogs' opening and closing reach
// the engine as host events.
//
// Threads: every call blocks on the main thread and must run off it (async commands).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "browser/engine/dialogs.h"
#include "browser/engine/tab_host.h"

namespace q7::browser {

/// What the dialog answers ask of the engine; the engine implements it.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  /// The tab's record as announced; none for an unknown tab.
  virtual std::optional<TabInfo> dialog_tab(const std::string& tab) = 0;
  /// The host took the answer to the tab's dialog `id`: it is gone from the tab's record. Main thread.
  virtual void dialog_answered(const std::string& tab, uint64_t id) = 0;
  /// Runs `task` on the main thread and waits for its answer. Error: the main thread's.
  virtual std::expected<void, std::string> run_on_main(std::function<std::expected<void, std::string>()> task) = 0;
};

class PageDialogs {
 public:
  /// `answerable`: the host's `dialogs` capability.
  PageDialogs(TabHost& views, DialogHost& host, bool answerable)
      : views_(views), host_(host), answerable_(answerable) {}

  /// Answers the tab's open dialog (`id`, when given, must be it): checked against the dialog, a file
  /// chooser's paths also as uploads are, then handed to the host, whose first answer wins. Errors: the misfit,
  /// the upload checks', `kDialogAnswerRefusal` without the host's `dialogs`, the host's, the main thread's.
  std::expected<void, std::string> answer_page_dialog(const std::string& tab, std::optional<uint64_t> id,
                                                      const DialogAnswer& answer);
  /// Shows the host's colour picker over `window` and waits for the user: "#rrggbb", none when cancelled.
  std::expected<std::optional<std::string>, std::string> pick_color(const std::string& window);
  /// Hands a web address to the desktop's other browser (a passkey the engine cannot use). Errors: the host's
  /// ("no other browser found"), the main thread's.
  std::expected<void, std::string> open_in_other_browser(const std::string& url);

 private:
  TabHost& views_;
  DialogHost& host_;
  bool answerable_;
};

}  // namespace q7::browser
