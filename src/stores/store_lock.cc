#include "stores/store_lock.h"

namespace q7 {

std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace q7
