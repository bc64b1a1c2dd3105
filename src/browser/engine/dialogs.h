// Answers to what a page waits on (an alert, confirm or prompt, a site's sign-in, a file chooser), and the
// passkey notice.
//
// A host with the `dialogs` capability holds the page's dialog until the interface, an agent or the user in q7's
// own dialog answers it; the checks below come first, so that a caller learns exactly why an answer does not
// fit. A host without it leaves the dialogs to the web engine, and a fitting answer is refused with
// `kDialogAnswerRefusal`. Threads: the checks are pure apart from looking at files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/data/records.h"
#include "util/error.h"

namespace q7::browser {

inline constexpr std::string_view kDialogAnswerRefusal =
    "answering page dialogs is not available in this version of q7";
inline constexpr std::string_view kFileChooserRefusal =
    "choosing files for a page is not available in this version of q7";
inline constexpr std::string_view kHeadlessChooserRefusal =
    "q7 runs in background mode (Q7_HEADLESS): no file chooser is shown — answer with browser_dialog_answer {files}";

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
/// first misfit, none when the answer fits.
std::optional<std::string> page_dialog_misfit(const std::optional<PageDialog>& open, std::string_view tab,
                                              std::optional<uint64_t> id, const DialogAnswer& answer);

/// The first misfit, or `kDialogAnswerRefusal` for an answer that fits (a host that cannot answer dialogs).
std::string check_page_dialog_answer(const std::optional<PageDialog>& open, std::string_view tab,
                                     std::optional<uint64_t> id, const DialogAnswer& answer);

/// The refusal of an accepted sign-in answered with a password outside a clean session, or none.
std::optional<std::string> password_refusal_note(const std::optional<PageDialog>& open, bool accept,
                                                 const std::optional<std::string>& password, bool clean);

/// The notice for a passkey request the page reports as failed: `op` "get" (a sign-in) or "create", `err` one of
/// the names the engine rejects a passkey request with, and the reporting page's address (http or https); none
/// for anything else. The notice holds the page's origin, never more of its address.
std::optional<PasskeyNotice> passkey_notice_for_failure(std::string_view op, std::string_view err,
                                                        std::string_view page_address,
                                                        std::optional<std::string> browser, uint64_t at);

}  // namespace q7::browser
