#include "pty/csi_guard.h"

#include <algorithm>
#include <cstring>

namespace q7::pty {
namespace {

/// The character `text` ends on, when it ends on a whole one (printable ASCII, or a UTF-8 sequence); else empty.
std::string_view last_character(std::string_view text) {
  if (text.empty()) return {};
  const auto last = static_cast<unsigned char>(text.back());
  if (last >= 0x20 && last < 0x7F) return text.substr(text.size() - 1);
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xC0) == 0x80) continue;
    const size_t expected = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    return expected == length ? text.substr(text.size() - length) : std::string_view();
  }
  return {};
}

}  // namespace

void CsiArgumentGuard::note_text(std::string_view text, bool continues) {
  // A character can be cut between two texts: the last bytes of the one before count when this one goes on from it.
  if (continues && text.size() < 4) {
    recent_ = (recent_ + std::string(text)).substr(std::max<size_t>(recent_.size() + text.size(), 4) - 4);
  } else {
    recent_.assign(text.substr(text.size() - std::min<size_t>(text.size(), 4)));
  }
  preceding_.assign(last_character(recent_));
}

std::string_view CsiArgumentGuard::filter(std::string_view text, std::string& scratch, size_t most_repeats) {
  constexpr int kMostSeparators = 15;
  size_t i = 0;
  size_t text_from = 0;  // where the text since the last sequence starts
  if (state_ == State::kGround) {
    const void* escape = std::memchr(text.data(), '\x1b', text.size());
    if (escape == nullptr) {
      note_text(text, true);
      return text;
    }
    i = static_cast<size_t>(static_cast<const char*>(escape) - text.data());
  }
  size_t kept_to = 0;  // text before this is in `scratch`, once something was left out
  bool left_out = false;
  auto leave_out_from_here = [&] {
    scratch.append(text.substr(kept_to, i - kept_to));
    kept_to = i + 1;
    left_out = true;
  };
  auto sequence_ended = [&] {
    state_ = State::kGround;
    text_from = i + 1;
    preceding_.clear();
    recent_.clear();
  };
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (state_) {
      case State::kGround:
        if (c != 0x1b) {
          const void* escape = std::memchr(text.data() + i, '\x1b', text.size() - i);
          i = escape == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(escape) - text.data());
        }
        if (i > text_from) note_text(text.substr(text_from, i - text_from), text_from == 0);
        if (i < text.size()) state_ = State::kEscape;
        break;
      case State::kEscape:
        // Controls (but CAN and SUB), intermediates, DEL and bytes past ASCII leave libvterm waiting for more of the
        // escape, and a '[' after any of them starts a CSI.
        if (c == '[') {
          state_ = State::kCsi;
          separators_ = 0;
          overflow_ = false;
          repeats_ = 0;
          plain_ = true;
        } else if (c == 0x18 || c == 0x1A || (c >= 0x30 && c < 0x7F)) {
          sequence_ended();
        }
        break;
      case State::kCsi:
        // libvterm ends a CSI at its final byte, on CAN or SUB, and at an ESC, which starts the next sequence; other
        // controls act within it. Anything else is counted as if the CSI went on, to be sure.
        if (c == 0x1b) {
          state_ = State::kEscape;
          preceding_.clear();
          recent_.clear();
        } else if (c == 'b') {
          // REP, which libvterm repeats forever when what came before was no character of its own (nothing, or a
          // combining mark): CAN ends the sequence instead, and the character just before it is written again.
          leave_out_from_here();
          scratch += '\x18';
          const size_t count = std::min<size_t>(std::max<size_t>(repeats_, 1), most_repeats);
          const std::string repeated = plain_ ? preceding_ : std::string();
          for (size_t n = 0; n < count; ++n) scratch += repeated;
          sequence_ended();
          preceding_ = repeated;  // what a REP right after this one repeats
        } else if ((c >= 0x40 && c <= 0x7E) || c == 0x18 || c == 0x1A) {
          sequence_ended();
        } else if (c >= 0x30 && c <= 0x3F) {
          const bool separator = c == ';' || c == ':';
          if (c < '0' || c > '9') plain_ = false;
          if (c >= '0' && c <= '9') repeats_ = std::min<size_t>(repeats_ * 10 + (c - '0'), 1'000'000);
          if (separator && separators_ == kMostSeparators) overflow_ = true;
          if (overflow_) {
            leave_out_from_here();
          } else if (separator) {
            ++separators_;
          }
        } else {
          plain_ = false;
        }
        break;
    }
  }
  if (!left_out) return text;
  scratch.append(text.substr(std::min(kept_to, text.size())));
  return scratch;
}

}  // namespace q7::pty
