// Answers to tabs' page dialogs, the colour picker and the other browser, handed to the host.
#include "browser/engine/page_dialogs.h"

#include <future>
#include <memory>

#include "browser/engine/upload_files.h"

namespace q7::browser {

std::expected<void, std::string> PageDialogs::answer_page_dialog(const std::string& tab, std::optional<uint64_t> id,
                                                                 const DialogAnswer& answer) {
  auto info = host_.dialog_tab(tab);
  auto open = info ? info->dialog : std::nullopt;
  if (auto misfit = page_dialog_misfit(open, tab, id, answer)) return std::unexpected(*misfit);
  if (!answerable_) return std::unexpected(std::string(kDialogAnswerRefusal));
  // The page gets only what an upload would give it: never q7's own secrets or another tool's credentials.
  if (answer.accept && open->kind == PageDialogKind::kFile) {
    if (auto checked = check_upload_paths(*answer.files); !checked) return std::unexpected(checked.error());
  }
  const uint64_t dialog = open->id;
  return host_.run_on_main([this, tab, dialog, answer] {
    auto answered = views_.answer_page_dialog(tab, dialog, answer);
    // Answered, the dialog is gone, whenever the host gets round to reporting it: the action's answer and the
    // tab's record must not show it still open.
    if (answered) host_.dialog_answered(tab, dialog);
    return answered;
  });
}

std::expected<std::optional<std::string>, std::string> PageDialogs::pick_color(const std::string& window) {
  using Picked = std::optional<std::string>;
  auto picked = std::make_shared<std::promise<Picked>>();
  auto chosen = picked->get_future();
  // The user takes their time: only the start waits on the main thread's limit, the choice has none.
  auto started = host_.run_on_main([this, window, picked] {
    return views_.pick_color(window.empty() ? std::nullopt : std::optional(window),
                             [picked](Picked colour) { picked->set_value(std::move(colour)); });
  });
  if (!started) return std::unexpected(started.error());
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return Picked{};  // the host let go of the picker without an answer (its window went away)
  }
}

std::expected<void, std::string> PageDialogs::open_in_other_browser(const std::string& url) {
  return host_.run_on_main([this, url] { return views_.open_in_other_browser(url); });
}

}  // namespace q7::browser
