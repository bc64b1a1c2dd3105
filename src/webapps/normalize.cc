#include "webapps/normalize.h"

#include <cmath>

#include "browser/address/address.h"
#include "util/text.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// One UTF-8 sequence from the front of `text`; invalid bytes count as one character each.
size_t sequence_length(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 1;
  return std::min(n, text.size());
}

uint32_t code_point(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3:
      return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool valid_profile_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 && std::ranges::all_of(id, is_id_char);
}

}  // namespace

std::optional<std::string> clean_display_text(std::string_view text) {
  auto rest = trim_unicode_space(text);
  std::string kept;
  size_t count = 0;
  while (!rest.empty() && count < kMaxDisplayChars) {
    auto seq = rest.substr(0, sequence_length(rest));
    rest.remove_prefix(seq.size());
    auto cp = code_point(seq);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) continue;
    kept += seq;
    ++count;
  }
  auto cleaned = trim_unicode_space(kept);
  if (cleaned.empty()) return std::nullopt;
  return std::string(cleaned);
}

std::optional<std::string> clean_hex_color(std::string_view text) {
  auto trimmed = trim_unicode_space(text);
  auto n = trimmed.size();
  if ((n != 4 && n != 5 && n != 7 && n != 9) || trimmed[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : trimmed.substr(1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::optional<std::string> keep_data_image_url(std::string_view text) {
  if (text.size() < 11 || text.size() > kMaxIconBytes || !text.starts_with("data:image/") ||
      text.find(";base64,") == std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

bool is_valid_app_id(std::string_view id) {
  return id.size() >= 2 && id.size() <= 40 && id[0] == 'w' && std::ranges::all_of(id, is_id_char);
}

std::optional<WebApp> normalize_web_app(WebApp app) {
  if (!is_valid_app_id(app.id)) return std::nullopt;
  auto name = clean_display_text(app.name);
  if (!name) return std::nullopt;
  app.name = std::move(*name);
  auto start = parse_http_url(app.startUrl);
  if (!start) return std::nullopt;
  app.startUrl = std::move(*start);

  auto scope = parse_http_url(app.scope);
  app.scope = scope && url_within_scope(app.startUrl, *scope) ? std::move(*scope) : default_scope(app.startUrl, false);
  std::erase_if(app.extraScopes, [](const std::string& s) { return !is_valid_extra_scope(s); });
  if (app.extraScopes.size() > kMaxExtraScopes) app.extraScopes.resize(kMaxExtraScopes);

  if (app.icon) app.icon = keep_data_image_url(*app.icon);
  if (app.themeColor) app.themeColor = clean_hex_color(*app.themeColor);
  if (app.backgroundColor) app.backgroundColor = clean_hex_color(*app.backgroundColor);
  if (app.manifestUrl) app.manifestUrl = parse_http_url(*app.manifestUrl);
  if (app.account) app.account = clean_display_text(*app.account);

  if (app.lastUrl) {
    auto last = parse_http_url(*app.lastUrl);
    app.lastUrl = last && webapp_scope_contains(app, *last) ? std::move(last) : std::nullopt;
  }
  std::erase_if(app.shortcuts, [&app](const Shortcut& s) {
    auto url = parse_http_url(s.url);
    return !clean_display_text(s.name) || !url || !webapp_scope_contains(app, *url);
  });
  if (app.shortcuts.size() > kMaxShortcuts) app.shortcuts.resize(kMaxShortcuts);

  if (!(app.zoom >= 0.25 && app.zoom <= 5)) app.zoom = 1;
  if (app.session.kind == AppSession::Kind::kProfile && !valid_profile_id(app.session.profile)) {
    app.session = AppSession{};
  }
  return app;
}

}  // namespace q7::webapps
