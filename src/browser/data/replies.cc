#include "browser/data/replies.h"

#include "browser/data/record_io.h"
#include "core/clock.h"

namespace q7::browser {

uint64_t now_unix_ms() {
  auto ms = unix_millis_now();
  return ms < 0 ? 0 : uint64_t(ms);
}

}  // namespace q7::browser
