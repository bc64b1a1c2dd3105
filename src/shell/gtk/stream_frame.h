// The frames of the interface page's channel stream, written by the host (page_stream.cc) and read in the web
// process (channel_stream_extension.cc): kind (1 byte), channel id (8 bytes), body length (4 bytes), then the body.
// Both numbers are in the host's byte order (little-endian here): the two ends run on one machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace q7::shell::stream_frame {

inline constexpr size_t kHeadSize = 13;
/// The body is a data text: the page gets {type: "data", data}.
inline constexpr uint8_t kText = 0;
/// The body is a JSON message, handed over as its value.
inline constexpr uint8_t kJson = 1;

struct Head {
  uint8_t kind = kText;
  int64_t id = 0;
  uint32_t length = 0;
};

/// `Byte`: char or unsigned char, as the caller's buffer is.
template <class Byte>
void write_head(Byte (&out)[kHeadSize], const Head& head) {
  out[0] = static_cast<Byte>(head.kind);
  std::memcpy(out + 1, &head.id, sizeof head.id);
  std::memcpy(out + 9, &head.length, sizeof head.length);
}

template <class Byte>
Head read_head(const Byte (&in)[kHeadSize]) {
  Head head;
  head.kind = static_cast<uint8_t>(in[0]);
  std::memcpy(&head.id, in + 1, sizeof head.id);
  std::memcpy(&head.length, in + 9, sizeof head.length);
  return head;
}

}  // namespace q7::shell::stream_frame
