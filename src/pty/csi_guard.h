// What libvterm (0.1) may be handed of a terminal's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace q7::pty {

// libvterm (0.1) keeps a CSI's arguments in an array of 16 without checking its bound, so a sequence with more
// separators writes past it: what it is handed keeps at most 16 arguments a sequence, as later versions do. Nor
// is it handed REP, which it can repeat forever: the guard writes the repeated character itself.
class CsiArgumentGuard {
 public:
  /// `text` as libvterm may take it: `text` itself, or `scratch` holding it with the excess left out and each
  /// REP written out, at most `most_repeats` characters.
  std::string_view filter(std::string_view text, std::string& scratch, size_t most_repeats);
  /// libvterm is not within a sequence: text may be left out of what it gets.
  bool at_ground() const { return state_ == State::kGround; }

 private:
  enum class State : uint8_t { kGround, kEscape, kCsi };
  State state_ = State::kGround;
  int separators_ = 0;     // in the CSI so far
  bool overflow_ = false;  // its arguments past the 16th are being left out
  size_t repeats_ = 0;     // its first argument so far
  bool plain_ = true;      // it has digits only so far, as a REP to write out has
  std::string preceding_;  // the character just before the sequence, when text came right before it
  std::string recent_;     // the last bytes of that text, up to 4
  void note_text(std::string_view text, bool continues);
};

}  // namespace q7::pty
