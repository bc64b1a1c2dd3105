#include "browser/address/address.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "browser/address/url.h"
#include "core/settings_schema.h"
#include "util/text.h"

namespace q7::browser {
namespace {

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (int32_t i = 0; i < int32_t(s.size());) {
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(s.data(), i, int32_t(s.size()), c);
    ++n;
  }
  return n;
}

std::string_view first_scalars(std::string_view s, size_t count) {
  int32_t i = 0;
  for (size_t n = 0; n < count && i < int32_t(s.size()); ++n) {
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(s.data(), i, int32_t(s.size()), c);
  }
  return s.substr(0, size_t(i));
}

// Internal host names of the application's own servers and schemes; tabs never show them.
constexpr std::string_view kInternalHosts[] = {"q7app.localhost", "q7ipc.localhost", "q7asset.localhost",
                                               "q7proto.localhost"};

bool http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool template_is_usable(std::string_view templ) {
  if (templ.find("%s") == std::string_view::npos) return false;
  std::string probe;
  size_t from = 0;
  for (size_t at = templ.find("%s"); at != std::string_view::npos; from = at + 2, at = templ.find("%s", from)) {
    probe.append(templ.substr(from, at - from)).push_back('q');
  }
  probe.append(templ.substr(from));
  auto url = parse_url(probe);
  return url && http_scheme(url->scheme);
}

constexpr std::string_view kEnginesJson = R"([
{"id":"google","name":"Google","url":"https://www.google.com/search?q=%s","host":"www.google.com","suggest":"https://www.google.com/complete/search?client=firefox&q=%s"},
{"id":"bing","name":"Bing","url":"https://www.bing.com/search?q=%s","host":"www.bing.com","suggest":"https://www.bing.com/osjson.aspx?query=%s"},
{"id":"duckduckgo","name":"DuckDuckGo","url":"https://duckduckgo.com/?q=%s","host":"duckduckgo.com","suggest":"https://duckduckgo.com/ac/?q=%s&type=list"},
{"id":"brave","name":"Brave Search","url":"https://search.brave.com/search?q=%s","host":"search.brave.com","suggest":"https://search.brave.com/api/suggest?q=%s"},
{"id":"ecosia","name":"Ecosia","url":"https://www.ecosia.org/search?q=%s","host":"www.ecosia.org","suggest":"https://ac.ecosia.org/autocomplete?q=%s&type=list"},
{"id":"startpage","name":"Startpage","url":"https://www.startpage.com/sp/search?query=%s","host":"www.startpage.com"},
{"id":"kagi","name":"Kagi","url":"https://kagi.com/search?q=%s","host":"kagi.com"},
{"id":"perplexity","name":"Perplexity","url":"https://www.perplexity.ai/search?q=%s","host":"www.perplexity.ai"},
{"id":"yahoo","name":"Yahoo","url":"https://search.yahoo.com/search?p=%s","host":"search.yahoo.com","suggest":"https://search.yahoo.com/sugg/os?command=%s&output=fxjson"},
{"id":"yandex","name":"Yandex","url":"https://yandex.com/search/?text=%s","host":"yandex.com","suggest":"https://suggest.yandex.com/suggest-ff.cgi?part=%s"}
])";

constexpr std::string_view kKeywordsJson = R"([
{"keyword":"gh","name":"GitHub","url":"https://github.com/search?q=%s"},
{"keyword":"mdn","name":"MDN","url":"https://developer.mozilla.org/search?q=%s"},
{"keyword":"npm","name":"npm","url":"https://www.npmjs.com/search?q=%s"},
{"keyword":"crates","name":"crates.io","url":"https://crates.io/search?q=%s"},
{"keyword":"docs","name":"Docs.rs","url":"https://docs.rs/releases/search?query=%s"},
{"keyword":"pypi","name":"PyPI","url":"https://pypi.org/search/?q=%s"},
{"keyword":"so","name":"Stack Overflow","url":"https://stackoverflow.com/search?q=%s"},
{"keyword":"yt","name":"YouTube","url":"https://www.youtube.com/results?search_query=%s"}
])";

std::optional<Keyword> keyword_from_value(const Json& v) {
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string() || !v[2].is_string()) return std::nullopt;
    return Keyword{v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>()};
  }
  if (!v.is_object()) return std::nullopt;
  auto text = [&v](const char* key) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto keyword = text("keyword");
  auto url = text("url");
  if (!keyword || !url) return std::nullopt;
  if (v.contains("name") && !v["name"].is_string()) return std::nullopt;
  return Keyword{*keyword, text("name").value_or(""), *url};
}

}  // namespace

bool looks_like_host(std::string_view text) {
  auto prefix = text.substr(0, text.find_first_of("/?#"));
  std::string_view host = prefix;
  if (auto colon = prefix.find(':'); colon != std::string_view::npos) {
    auto port = prefix.substr(colon + 1);
    if (std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) host = prefix.substr(0, colon);
  }
  if (iequals(host, "localhost")) return true;
  if (is_ip_address(host)) return true;
  if (host.empty()) return false;
  if (host.starts_with('[')) return true;
  if (host.find('.') == std::string_view::npos) return false;
  if (host.starts_with('.') || host.ends_with('.')) return false;
  for (int32_t i = 0; i < int32_t(host.size());) {
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(host.data(), i, int32_t(host.size()), c);
    if (c == '-' || c == '.') continue;
    if (c < 0) return false;
    bool alpha = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    bool numeric = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
    if (!alpha && !numeric) return false;
  }
  return true;
}

AddressInput classify_address_input(std::string_view raw) {
  auto text = trim_unicode_space(raw);
  if (iequals(text, "about:blank")) return {AddressInput::Kind::kUrl, "about:blank"};
  if (text.empty()) return {AddressInput::Kind::kError, "empty address"};
  if (auto url = parse_url(text)) {
    if (http_scheme(url->scheme)) return {AddressInput::Kind::kUrl, url->serialize()};
    if (!looks_like_host(text)) {
      return {AddressInput::Kind::kError, url->scheme + ": links are not opened in the built-in browser"};
    }
  }
  if (text.find(' ') != std::string_view::npos || !looks_like_host(text)) {
    return {AddressInput::Kind::kSearch, std::string(text)};
  }
  auto host = ascii_lower(text.substr(0, text.find_first_of("/?#")));
  host = host.substr(0, host.find(':'));
  bool plain = host == "localhost" || host.ends_with(".localhost") || host.ends_with(".test") ||
               host.ends_with(".local") || is_ip_address(host) || host.starts_with('[');
  auto url = parse_url(std::string(plain ? "http" : "https") + "://" + std::string(text));
  if (!url) return {AddressInput::Kind::kError, url.error()};
  return {AddressInput::Kind::kUrl, url->serialize()};
}

std::string fill_search_template(std::string_view templ, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : query) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      encoded += char(c);
    } else if (c == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  std::string out(templ);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, encoded);
  return out;
}

bool has_url_password(std::string_view text) {
  if (text.find('@') == std::string_view::npos) return false;
  auto url = parse_url(text);
  if (!url) return false;
  return (url->scheme == "ftp" || http_scheme(url->scheme)) && !url->password.empty();
}

std::optional<std::string> strip_url_password(std::string_view text) {
  if (!has_url_password(text)) return std::nullopt;
  auto url = parse_url(text);
  url->password.clear();
  return url->serialize();
}

std::optional<std::string> url_password_refusal(std::string_view raw) {
  auto text = trim_unicode_space(raw);
  auto url = parse_url(text);
  if (!url || !has_url_password(text)) return std::nullopt;
  return "the sign-in in this address (" + url->host.value_or("") + ")" + std::string(kPasswordFieldRefusal);
}

bool is_http_or_file_url(std::string_view text) {
  auto url = parse_url(text);
  return url && (http_scheme(url->scheme) || url->scheme == "file");
}

bool is_browsable_address(std::string_view address, const std::vector<std::string>& internal_origins) {
  auto url = parse_url(address);
  if (!url) return false;
  if (url->scheme == "about") return url->path == "blank" || url->path == "srcdoc";
  if (url->scheme == "blob" || url->scheme == "data") return true;
  if (!http_scheme(url->scheme)) return false;
  auto host = ascii_lower(url->host.value_or(""));
  if (std::ranges::find(kInternalHosts, host) != std::end(kInternalHosts)) return false;
  auto origin = url->origin();
  for (const auto& entry : internal_origins) {
    std::string_view trimmed = entry;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    if (trimmed == origin) return false;
  }
  return true;
}

std::vector<std::string> read_search_suggestions(std::string_view reply, size_t max) {
  std::vector<std::string> out;
  auto value = parse_json(reply);
  if (!value || max == 0 || !value->is_array() || value->size() < 2 || !(*value)[1].is_array()) return out;
  for (const auto& item : (*value)[1]) {
    if (!item.is_string()) continue;
    auto text = first_scalars(trim_unicode_space(item.get_ref<const std::string&>()), 200);
    if (text.empty()) continue;
    out.emplace_back(text);
    if (out.size() == max) break;
  }
  return out;
}

const std::vector<SearchEngine>& builtin_search_engines() {
  static const std::vector<SearchEngine> engines = [] {
    std::vector<SearchEngine> out;
    for (const auto& e : Json::parse(kEnginesJson)) {
      std::optional<std::string> suggest;
      if (e.contains("suggest")) suggest = e["suggest"].get<std::string>();
      out.push_back({e["id"].get<std::string>(), e["url"].get<std::string>(), suggest});
    }
    return out;
  }();
  return engines;
}

const std::vector<Keyword>& builtin_keywords() {
  static const std::vector<Keyword> keywords = [] {
    std::vector<Keyword> out;
    for (const auto& k : Json::parse(kKeywordsJson)) out.push_back(*keyword_from_value(k));
    return out;
  }();
  return keywords;
}

bool keyword_is_usable(const Keyword& keyword) {
  auto word = trim_unicode_space(keyword.keyword);
  if (word.empty() || scalar_count(word) > 32) return false;
  for (int32_t i = 0; i < int32_t(word.size());) {
    UChar32 c;
    // NOLINTNEXTLINE(bugprone-inc-dec-in-conditions): ICU's U8_NEXT advances its index inside its own condition
    U8_NEXT(word.data(), i, int32_t(word.size()), c);
    if (c >= 0 && is_white_space(c)) return false;
  }
  return template_is_usable(keyword.url);
}

std::optional<std::string> expand_keyword(std::string_view raw, const std::vector<Keyword>& keywords) {
  auto text = trim_unicode_space(raw);
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto typed = text.substr(0, space);
  auto query = trim_unicode_space(text.substr(space + 1));
  if (query.empty()) return std::nullopt;
  for (const auto& k : keywords) {
    if (!keyword_is_usable(k)) continue;
    if (iequals(trim_unicode_space(k.keyword), typed)) return fill_search_template(k.url, query);
  }
  return std::nullopt;
}

std::vector<Keyword> load_keywords(const Json& settings) {
  Json list = setting_json(settings, "browser.searchKeywords");
  if (!list.is_array()) return builtin_keywords();
  std::vector<Keyword> out;
  for (const auto& item : list) {
    auto k = keyword_from_value(item);
    if (k && keyword_is_usable(*k)) out.push_back(std::move(*k));
  }
  return out;
}

std::string search_template(const Json& settings) {
  auto engine = setting_string(settings, "browser.searchEngine");
  if (!engine) return std::string(kFallbackSearchTemplate);
  if (*engine == "custom") {
    auto custom = setting_string(settings, "browser.searchCustom");
    return custom && template_is_usable(*custom) ? *custom : std::string(kFallbackSearchTemplate);
  }
  for (const auto& e : builtin_search_engines()) {
    if (e.id == *engine) return e.url;
  }
  return std::string(kFallbackSearchTemplate);
}

std::expected<std::string, std::string> resolve_address_input(const Json& settings, std::string_view text) {
  auto templ = search_template(settings);
  if (auto shortcut = expand_keyword(text, load_keywords(settings))) return *shortcut;
  auto input = classify_address_input(text);
  switch (input.kind) {
    case AddressInput::Kind::kUrl:
      return input.text;
    case AddressInput::Kind::kSearch:
      return fill_search_template(templ, input.text);
    case AddressInput::Kind::kError:
      break;
  }
  return std::unexpected(input.text);
}

std::expected<bool, std::string> input_is_search(const Json& settings, std::string_view text) {
  if (expand_keyword(text, load_keywords(settings))) return false;
  auto input = classify_address_input(text);
  if (input.kind == AddressInput::Kind::kError) return std::unexpected(input.text);
  return input.kind == AddressInput::Kind::kSearch;
}

}  // namespace q7::browser
