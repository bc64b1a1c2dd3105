#include "util/unicode_case.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace q7 {
namespace {

std::string icu_lowercase(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

// The loaded case tables give the bytes ICU's own C++ interface gives, including the mappings that change the
// length (İ, final sigma) and ill-formed input.
TEST(UnicodeLowercase, MatchesIcuRootLowercase) {
  const std::string cases[] = {
      "",
      "Plain ASCII 123 ~",
      "ÀÉÎÕÜ ÇÑ",
      "İSTANBUL",
      "ΟΔΥΣΣΕΥΣ ΣΑΣ",
      "ẞ STRASSE",
      "ǅ ǈ ǋ Ⅻ Ⓐ",
      "𐐀𐐁 DESERET",
      "ＦＵＬＬＷＩＤＴＨ",
      std::string("bad \xC3 byte \xFF\xFE end \xE2\x82"),
      std::string(5000, 'A') + "Ä",
  };
  for (const auto& text : cases) EXPECT_EQ(unicode_lowercase(text), icu_lowercase(text)) << text;
}

}  // namespace
}  // namespace q7
