#include "util/shared_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace q7 {

void* SharedLibrary::handle() const {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    // Said once: each of the library's functions then answers its own failure value.
    if (handle_ == nullptr) std::fprintf(stderr, "q7: cannot load %s: %s\n", soname_, ::dlerror());
  });
  return handle_;
}

void* SharedLibrary::symbol(const char* name) const {
  void* library = handle();
  return library == nullptr ? nullptr : ::dlsym(library, name);
}

}  // namespace q7
