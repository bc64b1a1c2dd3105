#include "util/unicode_case.h"

#include <dlfcn.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <cstdint>

#include "util/text.h"

namespace q7 {
namespace {

// ICU's C functions carry its major version in their names (u_strToLower_72); the names come from its headers.
#define Q7_ICU_NAME_TEXT(name) #name
#define Q7_ICU_NAME(name) Q7_ICU_NAME_TEXT(name)

struct IcuCaseFunctions {
  decltype(&u_strFromUTF8WithSub) from_utf8 = nullptr;
  decltype(&u_strToLower) to_lower = nullptr;
  decltype(&u_strToUTF8WithSub) to_utf8 = nullptr;
};

IcuCaseFunctions load_icu_case() {
  // Never closed: the functions stay in use until the process ends.
  void* library = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};
  IcuCaseFunctions loaded{
      reinterpret_cast<decltype(&u_strFromUTF8WithSub)>(dlsym(library, Q7_ICU_NAME(u_strFromUTF8WithSub))),
      reinterpret_cast<decltype(&u_strToLower)>(dlsym(library, Q7_ICU_NAME(u_strToLower))),
      reinterpret_cast<decltype(&u_strToUTF8WithSub)>(dlsym(library, Q7_ICU_NAME(u_strToUTF8WithSub)))};
  if (!loaded.from_utf8 || !loaded.to_lower || !loaded.to_utf8) return {};
  return loaded;
}

const IcuCaseFunctions& icu_case() {
  static const IcuCaseFunctions functions = load_icu_case();
  return functions;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Calls `fill(buffer, capacity, &length, &status)` with a buffer grown to the length it asks for.
template <typename Unit, typename Fill>
std::basic_string<Unit> icu_filled(size_t guess, Fill fill) {
  std::basic_string<Unit> buffer(guess, Unit{});
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    fill(buffer.data(), static_cast<int32_t>(buffer.size()), &length, &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
      buffer.resize(static_cast<size_t>(length));
      return buffer;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING) break;
    buffer.assign(static_cast<size_t>(length) + 1, Unit{});
  }
  return {};
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  const IcuCaseFunctions& icu = icu_case();
  if (!icu.to_lower) return ascii_lower(text);
  std::u16string wide =
      icu_filled<char16_t>(text.size() + 1, [&](char16_t* out, int32_t capacity, int32_t* length, UErrorCode* status) {
        icu.from_utf8(out, capacity, length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, status);
      });
  std::u16string lowered =
      icu_filled<char16_t>(wide.size() + 8, [&](char16_t* out, int32_t capacity, int32_t* length, UErrorCode* status) {
        *length = icu.to_lower(out, capacity, wide.data(), static_cast<int32_t>(wide.size()), "", status);
      });
  return icu_filled<char>(lowered.size() * 3 + 1, [&](char* out, int32_t capacity, int32_t* length,
                                                      UErrorCode* status) {
    icu.to_utf8(out, capacity, length, lowered.data(), static_cast<int32_t>(lowered.size()), 0xFFFD, nullptr, status);
  });
}

}  // namespace q7
