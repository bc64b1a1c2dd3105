#include "browser/engine/web_languages.h"

#include <gtest/gtest.h>

namespace q7::browser {
namespace {

TEST(WebLanguages, LocaleNamesBecomeTagsAndTheCLocaleEnglish) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> tags;
  };
  for (const auto& c : std::vector<Case>{
           {{"de_AT.UTF-8", "de_AT", "de.UTF-8", "de", "C"}, {"de-AT", "de"}},
           {{"C.UTF-8", "C"}, {"en-US"}},
           {{"POSIX"}, {"en-US"}},
           {{}, {"en-US"}},
           {{"sr_RS@latin", "sr"}, {"sr-RS", "sr"}},
           {{"EN_us"}, {"en-US"}},
           {{"x", "en_US_1234567890"}, {"en-US"}},
       }) {
    EXPECT_EQ(web_languages(c.names), c.tags) << c.names.size();
  }
}

}  // namespace
}  // namespace q7::browser
