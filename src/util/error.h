// The error value every fallible operation returns, and the Result alias built on it.
//
// Errors are values: no exception crosses an area header. An Error carries a code for callers that branch on
// the kind, a message meant for people, and the context it happened in (a path and a line where known).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace q7 {

enum class ErrorCode {
  kIo,            // a system call failed; sys_errno says which error
  kInvalidInput,  // the caller passed something unusable
  kNotFound,
  kParse,  // text that should hold a record or document does not
  kTimeout,
  kCancelled,
  kUnavailable,  // a service or program is not there
  kInternal,
};

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;
  std::string path;   // the file or folder concerned, if any
  int line = 0;       // 1-based line within `path` or the parsed text, 0 when unknown
  int sys_errno = 0;  // the errno of a kIo error

  static Error invalid_input(std::string message) { return {ErrorCode::kInvalidInput, std::move(message)}; }
  static Error parse(std::string message, int line = 0) { return {ErrorCode::kParse, std::move(message), {}, line}; }
  static Error internal(std::string message) { return {ErrorCode::kInternal, std::move(message)}; }

  /// The error as one line for people: the message, with the path in front when one is known.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

/// The system's text for an errno value, as "No such file or directory (os error 2)".
std::string system_message(int err);

/// A kIo error for `err` with the system's text as message; `path` is kept as context.
Error errno_error(int err, std::string_view path = {});

/// Same, for the current value of errno.
Error last_errno_error(std::string_view path = {});

}  // namespace q7
