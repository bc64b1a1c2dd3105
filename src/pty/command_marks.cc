#include "pty/command_marks.h"

#include <charconv>
#include <cstring>

namespace q7::pty {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
constexpr char kCancel = '\x18';
constexpr char kSubstitute = '\x1a';
// Longer OSC bodies (titles, hyperlinks, clipboard data) are skipped without being kept.
constexpr size_t kMaxBody = 32;

/// Reads an OSC body as a command-end mark: none when it is no such mark; else the status it carries, which is
/// none for a bare "133;D" or a status that is not a 32-bit number.
std::optional<std::optional<int32_t>> parse_command_end(std::string_view body) {
  constexpr std::string_view kPrefix = "133;D";
  if (!body.starts_with(kPrefix)) return std::nullopt;
  body.remove_prefix(kPrefix.size());
  // The empty status is built in place: g++ 12 takes a copied empty one for unset (a false alarm).
  if (body.empty()) return std::optional<std::optional<int32_t>>(std::in_place);
  if (body.front() != ';') return std::nullopt;
  body.remove_prefix(1);
  const size_t end = body.find(';');  // later fields, if any, are not ours
  body = body.substr(0, end);
  int32_t status = 0;
  auto [rest, error] = std::from_chars(body.data(), body.data() + body.size(), status);
  if (error != std::errc() || rest != body.data() + body.size()) {
    return std::optional<std::optional<int32_t>>(std::in_place);
  }
  return std::optional<int32_t>{status};
}

bool ends_osc_body(char c) { return c == kBel || c == kEsc || c == kCancel || c == kSubstitute; }

}  // namespace

void CommandEndScanner::finish_osc(CommandEnds& ends) {
  if (!osc_too_long_) {
    if (auto status = parse_command_end(osc_)) {
      ++ends.count;
      ends.last_status = *status;
    }
  }
  osc_.clear();
  osc_too_long_ = false;
}

CommandEnds CommandEndScanner::feed(std::string_view bytes) {
  CommandEnds ends;
  size_t at = 0;
  while (at < bytes.size()) {
    switch (mode_) {
      case Mode::kGround: {
        const void* found = std::memchr(bytes.data() + at, kEsc, bytes.size() - at);
        if (found == nullptr) return ends;
        at = static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
        mode_ = Mode::kEscape;
        break;
      }
      case Mode::kEscape: {
        const char c = bytes[at++];
        if (c == ']') {
          mode_ = Mode::kOsc;
        } else if (c != kEsc) {
          mode_ = Mode::kGround;
        }
        break;
      }
      case Mode::kOsc: {
        // The body runs up to the first control byte that ends it; it is copied in one piece.
        size_t end = at;
        while (end < bytes.size() && !ends_osc_body(bytes[end])) ++end;
        if (!osc_too_long_) {
          if (end - at > kMaxBody - osc_.size()) {
            osc_too_long_ = true;
          } else {
            osc_.append(bytes.data() + at, end - at);
          }
        }
        at = end;
        if (at == bytes.size()) break;
        const char c = bytes[at++];
        if (c == kBel) {
          finish_osc(ends);
          mode_ = Mode::kGround;
        } else if (c == kEsc) {
          mode_ = Mode::kOscEscape;
        } else {  // CAN or SUB: the string is cancelled
          osc_.clear();
          osc_too_long_ = false;
          mode_ = Mode::kGround;
        }
        break;
      }
      case Mode::kOscEscape: {
        // ESC \ is the string terminator; any other ESC ends the string and starts a new sequence.
        finish_osc(ends);
        if (bytes[at] == '\\') {
          ++at;
          mode_ = Mode::kGround;
        } else {
          mode_ = Mode::kEscape;
        }
        break;
      }
    }
  }
  return ends;
}

}  // namespace q7::pty
