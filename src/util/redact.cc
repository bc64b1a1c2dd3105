#include "util/redact.h"

#include "util/form_decode.h"
#include "util/json.h"

namespace q7 {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string json_escaped(std::string_view text) {
  std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string remove_secrets(std::string text, std::span<const std::string> secrets) {
  constexpr std::string_view kRedacted = "[redacted]";
  for (const std::string& secret : secrets) {
    if (secret.size() <= 3) continue;
    text = replace_all(std::move(text), secret, kRedacted);
    for (const std::string& form : {percent_encode(secret, "%20"), percent_encode(secret, "+"), json_escaped(secret)}) {
      if (form != secret) text = replace_all(std::move(text), form, kRedacted);
    }
  }
  return text;
}

std::string cut_text(std::string text, TextCut cut) {
  size_t end = text.size();
  if (cut.unit == CutUnit::kBytes) {
    if (text.size() <= cut.limit) return text;
    end = cut.limit;
    while (end > 0 && is_continuation(text[end])) --end;
  } else {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (is_continuation(text[i])) continue;
      if (count++ == cut.limit) {
        end = i;
        break;
      }
    }
    if (end == text.size()) return text;
  }
  text.resize(end);
  if (cut.ellipsis) text += "\u2026";
  return text;
}

std::string remove_secrets_then_cut(std::string text, std::span<const std::string> secrets, TextCut cut) {
  return cut_text(remove_secrets(std::move(text), secrets), cut);
}

}  // namespace q7
