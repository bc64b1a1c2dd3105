// libzip, loaded on first use rather than linked: only a workbook preview needs it, and it brings OpenSSL's
// libcrypto, which linked was most of a megabyte of every q7 process before any workbook was opened. The
// functions below are the ones zip.cc calls, with libzip's own declarations; each forwards to the library's.
#include <zip.h>

#include "util/shared_library.h"

namespace {

// A function-local static, so the library is opened once, by whichever forwarder runs first, while
// other threads wait for that initialisation. The number in the file name is the library's ABI,
// which has to agree with the zip.h included above.
const q7::SharedLibrary& zip_library() {
  static const q7::SharedLibrary library("libzip.so.4");
  return library;
}

// Text for the forwarders that return a message. It has static storage, so the returned pointer
// stays valid without anyone owning it.
constexpr char kMissing[] = "libzip is not available";

// Gives each forwarder its own static pointer, so a symbol is looked up on the first call and
// reused afterwards. decltype takes the signature from zip.h and #name the symbol's text, so both
// follow from one argument. Each forwarder tests the pointer for null before calling through it.
#define Q7_ZIP_FUNCTION(name) static auto* const real = zip_library().function<decltype(name)>(#name)

}  // namespace

extern "C" {

// Without the library the struct stays as the caller left it; zip_error_strerror then answers its
// fixed text without reading it.
void zip_error_init(zip_error_t* error) {
  Q7_ZIP_FUNCTION(zip_error_init);
  if (real != nullptr) real(error);
}

void zip_error_fini(zip_error_t* error) {
  Q7_ZIP_FUNCTION(zip_error_fini);
  if (real != nullptr) real(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  Q7_ZIP_FUNCTION(zip_error_strerror);
  return real != nullptr ? real(error) : kMissing;
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int free_when_done, zip_error_t* error) {
  Q7_ZIP_FUNCTION(zip_source_buffer_create);
  return real != nullptr ? real(data, length, free_when_done, error) : nullptr;
}

void zip_source_free(zip_source_t* source) {
  Q7_ZIP_FUNCTION(zip_source_free);
  if (real != nullptr) real(source);
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  Q7_ZIP_FUNCTION(zip_open_from_source);
  return real != nullptr ? real(source, flags, error) : nullptr;
}

void zip_discard(zip_t* archive) {
  Q7_ZIP_FUNCTION(zip_discard);
  if (real != nullptr) real(archive);
}

const char* zip_strerror(zip_t* archive) {
  Q7_ZIP_FUNCTION(zip_strerror);
  return real != nullptr ? real(archive) : kMissing;
}

// The fallback is -1 because 0 would read as an archive without members.
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  Q7_ZIP_FUNCTION(zip_get_num_entries);
  return real != nullptr ? real(archive, flags) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  Q7_ZIP_FUNCTION(zip_get_name);
  return real != nullptr ? real(archive, index, flags) : nullptr;
}

void zip_stat_init(zip_stat_t* stat) {
  Q7_ZIP_FUNCTION(zip_stat_init);
  if (real != nullptr) real(stat);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  Q7_ZIP_FUNCTION(zip_stat_index);
  return real != nullptr ? real(archive, index, flags, stat) : -1;
}

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  Q7_ZIP_FUNCTION(zip_fopen_index);
  return real != nullptr ? real(archive, index, flags) : nullptr;
}

// The fallback is libzip's failure answer; 0 would mean the end of the member, and a missing
// library would pass for empty content.
zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t length) {
  Q7_ZIP_FUNCTION(zip_fread);
  return real != nullptr ? real(file, buffer, length) : -1;
}

int zip_fclose(zip_file_t* file) {
  Q7_ZIP_FUNCTION(zip_fclose);
  return real != nullptr ? real(file) : -1;
}

const char* zip_file_strerror(zip_file_t* file) {
  Q7_ZIP_FUNCTION(zip_file_strerror);
  return real != nullptr ? real(file) : kMissing;
}

}  // extern "C"
