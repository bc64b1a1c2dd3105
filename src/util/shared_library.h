// A system library opened on its first use instead of linked. A linked library, and every library it brings, is
// loaded and relocated before `main`, counts in the memory of every process, and lengthens each later symbol
// search; the ones only some commands need (HTTP, ZIP, OpenSSL's digests) are opened through this instead.
//
// The library is opened privately (its symbols stay out of the process's global scope) and kept open for the
// life of the process: closing it would leave its own exit handlers and threads behind.
//
// Threads: safe to use from any thread.
#pragma once

#include <mutex>
#include <string>

namespace q7 {

class SharedLibrary {
 public:
  /// `soname` ("libzip.so.4") names the library; it is opened by the first `symbol` or `available`.
  explicit SharedLibrary(const char* soname) : soname_(soname) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  /// Whether the library could be opened (opening it if it was not yet tried).
  bool available() const { return handle() != nullptr; }
  /// The library's `name`, or null when the library or the name is missing.
  void* symbol(const char* name) const;
  /// The function `name`, declared as `Function` (the library's own declaration), or null.
  template <typename Function>
  Function* function(const char* name) const {
    return reinterpret_cast<Function*>(symbol(name));
  }

 private:
  void* handle() const;

  const char* soname_;
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
};

}  // namespace q7
