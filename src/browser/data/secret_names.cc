/*
 * Compares the lower-cased name with lists of whole names and of fragments; one hit is enough.
 */
#include "browser/data/secret_names.h"

#include <algorithm>
#include <array>
#include <string>

#include "util/text.h"

namespace q7::browser {

bool is_secret_name(std::string_view name, bool in_address) {
  auto n = ascii_lower(name);
  // Whole names only, because such short strings also occur inside ordinary words: "compass"
  // contains "pass" but is no match.
  static constexpr std::array kExact = {"pw", "pwd", "otp", "sid", "jwt", "pass", "passwd"};
  if (std::ranges::find(kExact, n) != kExact.end()) return true;
  static constexpr std::array kAddress = {"key", "pin", "state", "code"};
  if (in_address && std::ranges::find(kAddress, n) != kAddress.end()) return true;
  static constexpr std::array kWords = {"passw",      "passcode",  "passphrase",  "secret",      "token", "api_key",
                                        "api-key",    "apikey",    "session",     "csrf",        "xsrf",  "auth",
                                        "credential", "signature", "private_key", "private-key", "cookie"};
  // A fragment counts anywhere in the name: "X-Auth-Token" becomes "x-auth-token" and matches.
  return std::ranges::any_of(kWords, [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

}  // namespace q7::browser
