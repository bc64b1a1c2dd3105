// A sign-in written into an http(s) address (`https://user:secret@host/`). The engine sends it as Basic
// credentials with the request, and with the later requests to the same server, but keys its disk cache by the
// address as given, which would keep the secret on disk: the web-process extension sends such requests to the
// address without its user part and carries the sign-in in the Authorization header instead, as the engine
// itself would have sent it, and so for the later requests to that origin. Shared with tests; links GLib only.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace q7 {

struct UrlSignIn {
  std::string address;        // the address without "user:secret@"
  std::string authorization;  // "Basic " and the base64 of the decoded "user:secret"; empty for a bare "@"
};

namespace url_sign_in_detail {

inline std::string percent_decoded(std::string_view text) {
  std::string copy(text);
  char* decoded = g_uri_unescape_string(copy.c_str(), nullptr);
  if (decoded == nullptr) return copy;  // a stray "%" stays as it is
  std::string out(decoded);
  g_free(decoded);
  return out;
}

// The length of a leading "https://" or "http://" in any case; 0 for any other address.
inline size_t http_prefix_length(std::string_view uri) {
  if (g_ascii_strncasecmp(std::string(uri.substr(0, 8)).c_str(), "https://", 8) == 0) return 8;
  if (g_ascii_strncasecmp(std::string(uri.substr(0, 7)).c_str(), "http://", 7) == 0) return 7;
  return 0;
}

}  // namespace url_sign_in_detail

/// "scheme://host:port" of an http(s) address without a user part, lower-cased: where a sign-in given for one
/// address also goes. Empty for any other address.
inline std::string url_sign_in_origin(std::string_view uri) {
  size_t start = url_sign_in_detail::http_prefix_length(uri);
  if (start == 0) return {};
  size_t end = uri.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = uri.size();
  if (uri.substr(start, end - start).find('@') != std::string_view::npos) return {};
  std::string origin(uri.substr(0, end));
  for (char& c : origin) c = g_ascii_tolower(c);
  return origin;
}

/// The address without its user part and the header that carries it; none for an address without one, or one
/// that is not http(s).
inline std::optional<UrlSignIn> split_url_sign_in(std::string_view uri) {
  size_t start = url_sign_in_detail::http_prefix_length(uri);
  if (start == 0) return std::nullopt;
  size_t end = uri.find_first_of("/?#\\", start);
  if (end == std::string_view::npos) end = uri.size();
  auto at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto user_info = uri.substr(start, at);
  auto colon = user_info.find(':');
  std::string user = url_sign_in_detail::percent_decoded(user_info.substr(0, colon));
  std::string secret = colon == std::string_view::npos
                           ? std::string()
                           : url_sign_in_detail::percent_decoded(user_info.substr(colon + 1));
  UrlSignIn out{std::string(uri.substr(0, start)) + std::string(uri.substr(start + at + 1)), {}};
  if (user.empty() && secret.empty()) return out;
  std::string pair = user + ":" + secret;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
  out.authorization = "Basic " + std::string(encoded);
  g_free(encoded);
  return out;
}

}  // namespace q7
