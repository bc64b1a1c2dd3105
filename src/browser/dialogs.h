// Answers to what a page waits on (an alert, confirm or prompt, a site's sign-in, a file chooser), and the
// passkey notice.
//
// The engine's page dialogs are drawn by the web engine inside the tab and answered there by the user; an
// answer from outside is checked against the open dialog and then refused with `kDialogAnswerRefusal`, so that
// agents learn exactly why an answer does not fit. Threads: the checks are pure apart from looking at files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/records.h"
#include "util/error.h"

namespace q7::browser {

inline constexpr std::string_view kDialogAnswerRefusal = "answering page dialogs is not available in this version of q7";
inline constexpr std::string_view kFileChooserRefusal = "choosing files for a page is not available in this version of q7";

/// `browser_dialog_answer`'s answer record: {accept, text?, username?, password?, files?, mute?}, or the same
/// as an array in that order.
struct DialogAnswer {
  bool accept = false;
  std::optional<std::string> text;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> files;
  bool mute = false;
};
Result<DialogAnswer> dialog_answer_from_value(const Json& value);

/// Checks `answer` against the tab's open dialog (`id`, when given, must be the open one's) and answers the
/// first misfit; an answer that fits is refused all the same, as this build cannot answer page dialogs.
std::string check_page_dialog_answer(const std::optional<PageDialog>& open, std::string_view tab,
                                     std::optional<uint64_t> id, const DialogAnswer& answer);

/// The refusal of an accepted sign-in answered with a password outside a clean session, or none.
std::optional<std::string> password_refusal_note(const std::optional<PageDialog>& open, bool accept,
                                                 const std::optional<std::string>& password, bool clean);

}  // namespace q7::browser
