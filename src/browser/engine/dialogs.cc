/*
 * Decides whether an answer to a page's dialog can be used, and words the reason when it cannot. A
 * JSON value first becomes a typed answer, which is then compared with the dialog the tab has
 * open; the first misfit found is the text the caller gets. Two further checks stand beside that
 * path: one words the refusal of a typed password, the other turns a failed passkey request into a
 * notice. Nothing here keeps state or touches a view, so the outcome depends on the arguments and,
 * for file choosers, on the disk at that moment.
 */
#include "browser/engine/dialogs.h"

#include <algorithm>
#include <filesystem>

#include "browser/address/url.h"
#include "browser/data/record_io.h"

namespace q7::browser {

Result<DialogAnswer> dialog_answer_from_value(const Json& value) {
  // Array lengths are checked before the members are read: an empty array and one with seven or
  // more elements each get their own message, while one to six go on to `record_members`.
  if (value.is_array() && value.empty()) {
    return std::unexpected(Error::parse("invalid length 0, expected struct Answer with 6 elements"));
  }
  if (value.is_array() && value.size() > 6) {
    return std::unexpected(
        Error::parse("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array"));
  }
  auto members = record_members(value, {"accept", "text", "username", "password", "files", "mute"});
  if (!members) return std::unexpected(members.error());
  MemberReader r(*members);
  DialogAnswer a{.accept = r.required<bool>("accept"),
                 .text = r.optional<std::string>("text"),
                 .username = r.optional<std::string>("username"),
                 .password = r.optional<std::string>("password"),
                 .files = r.optional<std::vector<std::string>>("files"),
                 .mute = r.defaulted<bool>("mute", false)};
  // The reader is asked once, after all six reads, so a record with a bad member never leaves this
  // function as an answer.
  if (!r.ok()) return std::unexpected(r.error());
  return a;
}

// The order decides which message wins: no dialog, a stale id, members that belong to another
// kind, and last what an accepted answer lacks. Text sent to a sign-in is thus reported as
// misplaced before the missing username is. With `accept` false the last group is skipped, so a
// bare cancel fits any kind.
std::optional<std::string> page_dialog_misfit(const std::optional<PageDialog>& open, std::string_view tab,
                                              std::optional<uint64_t> id, const DialogAnswer& answer) {
  if (!open) return "no dialog is open in tab " + std::string(tab);
  if (id && *id != open->id) {
    return "that dialog is no longer open in tab " + std::string(tab) + " (browser.tabs shows the current one)";
  }
  using K = PageDialogKind;
  auto kind = std::string(dialog_kind_value(open->kind));
  if (answer.text && open->kind != K::kPrompt) return "text answers a prompt dialog; this one is a " + kind;
  if ((answer.username || answer.password) && open->kind != K::kAuth) {
    return "username / password answer a sign-in (auth) dialog; this one is a " + kind;
  }
  if (answer.files && open->kind != K::kFile) return "files answer a file chooser; this one is a " + kind;
  if (answer.mute && (open->kind == K::kAuth || open->kind == K::kFile)) {
    return "mute applies to alert / confirm / prompt; this one is a " + kind;
  }
  // An empty username counts as missing; a missing password passes this check.
  if (answer.accept && open->kind == K::kAuth && (!answer.username || answer.username->empty())) {
    return "a sign-in needs username (and password) — or accept: false to cancel it";
  }
  if (answer.accept && open->kind == K::kFile) {
    const auto files = answer.files.value_or(std::vector<std::string>{});
    if (files.empty()) return "pass files: [absolute paths] — or accept: false to cancel the chooser";
    if (files.size() > 1 && !open->multiple) {
      return "this chooser takes one file (got " + std::to_string(files.size()) + ")";
    }
    for (const auto& path : files) {
      if (!path.starts_with('/')) return path + " is not an absolute path";
      std::error_code ec;
      // The `error_code` form keeps a failed lookup from throwing; such a path is answered as "no
      // such file". Links are followed, so a link to a folder counts as a folder.
      auto status = std::filesystem::status(path, ec);
      if (ec || !std::filesystem::exists(status)) return "no such file " + path;
      if (!open->directories && std::filesystem::is_directory(status)) {
        return path + " is a folder; this chooser takes files";
      }
    }
  }
  return std::nullopt;
}

std::string check_page_dialog_answer(const std::optional<PageDialog>& open, std::string_view tab,
                                     std::optional<uint64_t> id, const DialogAnswer& answer) {
  return page_dialog_misfit(open, tab, id, answer).value_or(std::string(kDialogAnswerRefusal));
}

std::optional<std::string> password_refusal_note(const std::optional<PageDialog>& open, bool accept,
                                                 const std::optional<std::string>& password, bool clean) {
  // Every condition must hold for a refusal; an empty password or a cancelled sign-in gives none.
  if (!open || open->kind != PageDialogKind::kAuth || !accept || !password || password->empty() || clean) {
    return std::nullopt;
  }
  return "the sign-in of " + open->origin +
         " is a password field: q7 does not let agents type passwords (only in clean sessions, for testing) — ask "
         "the user to sign in with browser.handoff {message: \"Sign in, then press Done\"}";
}

std::optional<PasskeyNotice> passkey_notice_for_failure(std::string_view op, std::string_view err,
                                                        std::string_view page_address,
                                                        std::optional<std::string> browser, uint64_t at) {
  static constexpr std::string_view kFailures[] = {"UnknownError", "SecurityError", "NotAllowedError",
                                                   "NotSupportedError"};
  if (std::ranges::find(kFailures, err) == std::end(kFailures)) return std::nullopt;
  std::string notice_op;
  if (op == "create") {
    notice_op = "create";
  } else if (op == "get") {
    notice_op = "signIn";
  } else {
    return std::nullopt;
  }
  // The address must parse as http or https, because only its origin goes into the notice.
  auto url = parse_url(page_address);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  return PasskeyNotice{.origin = url->origin(), .op = std::move(notice_op), .browser = std::move(browser), .at = at};
}

}  // namespace q7::browser
