// Ownership of the handles C libraries hand out (GLib, curl, ALSA, libzip…): a unique_ptr released by the
// library's own function, instead of a deleter struct written for each. Threads: as the handle's library allows.
#pragma once

#include <memory>

namespace q7 {

/// Releases a non-null pointer with `Release` (g_object_unref, curl_easy_cleanup, zip_fclose…).
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

/// A `T*` owned alone and released by `Release`.
template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

}  // namespace q7
