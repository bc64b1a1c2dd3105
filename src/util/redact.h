// Secrets out of texts that come from outside (a host's error body, a refusal message, a transport detail)
// before such a text reaches an answer, an event, a log line or a file. The secrets go first and the cut comes
// after: a secret that crosses the cut would otherwise leave its start behind. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace q7 {

/// Every occurrence of each secret longer than 3 bytes becomes "[redacted]", and so do its percent-encoded,
/// form-encoded and JSON-escaped forms, which hosts echo in addresses and error bodies.
std::string remove_secrets(std::string text, std::span<const std::string> secrets);

enum class CutUnit { kBytes, kCharacters };

/// How a text is cut: at most `limit` bytes (at a character boundary) or characters (code points), with "…"
/// appended when `ellipsis` is set and something was cut.
struct TextCut {
  size_t limit = 300;
  CutUnit unit = CutUnit::kBytes;
  bool ellipsis = true;
};
/// Error texts: 300 bytes at a character boundary, then "…".
inline constexpr TextCut kErrorTextCut{};
/// A host's own refusal message: its first 300 characters.
inline constexpr TextCut kHostMessageCut{.limit = 300, .unit = CutUnit::kCharacters, .ellipsis = false};

std::string cut_text(std::string text, TextCut cut);

/// `remove_secrets`, then `cut_text`: the one road for an outside text that may quote a secret.
std::string remove_secrets_then_cut(std::string text, std::span<const std::string> secrets,
                                    TextCut cut = kErrorTextCut);

}  // namespace q7
