// Page dialogs the host holds for the browser (an alert, confirm or prompt, a site's sign-in, a file chooser)
// as they open and close in the tabs' records.
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"

namespace q7::browser {

void BrowserEngine::page_dialog_opened(std::string_view tab, const PageDialog& dialog) {
  const std::string id(tab);
  change_tab(id, [&dialog](TabInfo& info, TabAgentHold& hold) {
    if (info.dialog && info.dialog->id != dialog.id) hold.dialogs_under.push_back(std::move(*info.dialog));
    info.dialog = dialog;
    return true;
  });
  // A page held by its dialog loads no further: waits on its load settle now. A pop-up's dialog holds the
  // pop-up's page, not the tab's, whose load goes on.
  if (!dialog.popup) release_load_waiters(id);
  // An alert, confirm or prompt holds the page's script until it is answered: the calls waiting on that script
  // (the click that opened it, say) cannot be answered before then, so they end now and their actions answer
  // the dialog. A sign-in or a file chooser leaves the script running.
  using K = PageDialogKind;
  if (dialog.kind == K::kAlert || dialog.kind == K::kConfirm || dialog.kind == K::kPrompt) {
    calls_->end_calls_held_by_dialog(id, dialog.popup);
  }
}

void BrowserEngine::page_dialog_closed(std::string_view tab, uint64_t id) {
  change_tab(std::string(tab), [id](TabInfo& info, TabAgentHold& hold) {
    if (!info.dialog || info.dialog->id != id) {
      std::erase_if(hold.dialogs_under, [id](const PageDialog& under) { return under.id == id; });
      return false;
    }
    info.dialog.reset();
    if (!hold.dialogs_under.empty()) {
      info.dialog = std::move(hold.dialogs_under.back());
      hold.dialogs_under.pop_back();
    }
    return true;
  });
}

}  // namespace q7::browser
