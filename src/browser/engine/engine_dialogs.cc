// Page dialogs the host holds for the browser (an alert, confirm or prompt, a site's sign-in, a file chooser),
// and the colour picker.
#include <future>

#include "browser/agent/agent_files.h"
#include "browser/engine/engine.h"
#include "browser/engine/engine_internal.h"

namespace q7::browser {

std::expected<void, std::string> BrowserEngine::answer_page_dialog(const std::string& tab, std::optional<uint64_t> id,
                                                                   const DialogAnswer& answer) {
  auto info = tab_info(tab);
  auto open = info ? info->dialog : std::nullopt;
  if (auto misfit = page_dialog_misfit(open, tab, id, answer)) return std::unexpected(*misfit);
  if (!capabilities_.dialogs) return std::unexpected(std::string(kDialogAnswerRefusal));
  // The page gets only what an upload would give it: never q7's own secrets or another tool's credentials.
  if (answer.accept && open->kind == PageDialogKind::kFile) {
    if (auto checked = check_upload_paths(*answer.files); !checked) return std::unexpected(checked.error());
  }
  const uint64_t dialog = open->id;
  return on_main([this, tab, dialog, answer] {
    auto answered = host_.answer_page_dialog(tab, dialog, answer);
    // Answered, the dialog is gone, whenever the host gets round to reporting it: the action's answer and the
    // tab's record must not show it still open.
    if (answered) page_dialog_closed(tab, dialog);
    return answered;
  });
}

std::expected<std::optional<std::string>, std::string> BrowserEngine::pick_color(const std::string& window) {
  using Picked = std::optional<std::string>;
  auto picked = std::make_shared<std::promise<Picked>>();
  auto chosen = picked->get_future();
  // The user takes their time: only the start waits on the main thread's limit, the choice has none.
  auto started = on_main([this, window, picked] {
    return host_.pick_color(window.empty() ? std::nullopt : std::optional(window),
                            [picked](Picked colour) { picked->set_value(std::move(colour)); });
  });
  if (!started) return std::unexpected(started.error());
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return Picked{};  // the host let go of the picker without an answer (its window went away)
  }
}

std::expected<void, std::string> BrowserEngine::open_in_other_browser(const std::string& url) {
  return on_main([this, url] { return host_.open_in_other_browser(url); });
}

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
    end_calls_held_by_dialog(id, dialog.popup);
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
