// The one process-wide lock of the settings document and the key-value store: held for a whole
// read-change-write, so that two store changes never overlap.
#pragma once

#include <mutex>

namespace q7 {

std::mutex& store_lock();

}  // namespace q7
