/*
 * Derives an app's name from a host, a page title or a manifest, and judges whether a title is
 * worth using. Hosts are cut to their registrable domain by a small suffix list, and its first
 * label becomes the name. The error-title test relies on the status-text test and guards both the
 * repair of stored names and a refresh. build_site_suggestion merges page head and manifest, and
 * refresh_facts then drops a name that is only an error or a guess from the host.
 */
#include "webapps/site_names.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "util/json.h"
#include "util/text.h"
#include "webapps/normalize.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// A handful of public suffixes of the kinds the Public Suffix List holds: generic second-level labels under
// country codes, a few two-label suffixes the label rule misses, one wildcard and common hosting platforms.
constexpr std::string_view kPublicSuffixes = R"({
  "ccPublicSld": ["ac", "co", "com", "edu", "gen", "go", "gob", "gov", "govt", "ltd", "mil", "ne", "net", "nom",
                  "or", "org", "plc", "sch"],
  "icann": ["ad.jp", "ed.jp", "gr.jp", "lg.jp"],
  "wildcards": ["kawasaki.jp"],
  "hosting": ["github.io", "gitlab.io", "netlify.app", "vercel.app", "pages.dev", "workers.dev", "deno.dev",
              "fly.dev", "herokuapp.com", "onrender.com", "web.app", "firebaseapp.com", "appspot.com",
              "azurewebsites.net", "azurestaticapps.net", "cloudfront.net", "ngrok.io", "trycloudflare.com",
              "blogspot.com", "glitch.me", "readthedocs.io", "pythonanywhere.com"]
})";

struct PublicSuffixes {
  std::vector<std::string> ccPublicSld, icann, wildcards, hosting;
};

const PublicSuffixes& public_suffixes() {
  static const PublicSuffixes suffixes = [] {
    auto doc = parse_json(kPublicSuffixes);  // built in: it always parses
    PublicSuffixes out;
    RecordReader r(*doc);
    out.ccPublicSld = r.required<std::vector<std::string>>("ccPublicSld");
    out.icann = r.required<std::vector<std::string>>("icann");
    out.wildcards = r.required<std::vector<std::string>>("wildcards");
    out.hosting = r.required<std::vector<std::string>>("hosting");
    return out;
  }();
  return suffixes;
}

// Empty labels are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty label.
// The list is therefore never empty, which lets registrable_domain call back() on it.
std::vector<std::string> split_labels(std::string_view h) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (size_t dot = h.find('.'); dot != std::string_view::npos; dot = h.find('.', start)) {
    labels.emplace_back(h.substr(start, dot - start));
    start = dot + 1;
  }
  labels.emplace_back(h.substr(start));
  return labels;
}

// `k` must not exceed the number of labels, or the unsigned start index wraps round. For a, b, co,
// uk and k = 2 the result is "co.uk".
std::string join_last(const std::vector<std::string>& labels, size_t k) {
  std::string out;
  for (size_t i = labels.size() - k; i < labels.size(); ++i) {
    if (!out.empty() || i != labels.size() - k) out += '.';
    out += labels[i];
  }
  return out;
}

size_t label_count(std::string_view entry) { return static_cast<size_t>(std::ranges::count(entry, '.')) + 1; }

bool is_ip_host(std::string_view h) {
  if (browser::is_ip_address(h)) return true;
  return h.size() > 2 && h.front() == '[' && h.back() == ']' && browser::is_ip_address(h.substr(1, h.size() - 2));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text with every leading occurrence of `prefix` removed.
std::string_view strip_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Unicode scalar values of a UTF-8 text (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view text) {
  std::u32string out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

// Reads a count between the bracket at `open` and `close`: "(1,234)" gives 1234 and "(99+)" gives
// 99. Anything else before `close` means no count.
std::optional<uint32_t> count_at(const std::u32string& t, size_t open, char32_t close) {
  size_t i = open + 1;
  std::string digits;
  bool marked = false;
  // Values from 128 up become 0 before the cast, as U+0131 would otherwise shrink to the character
  // "1".
  while (i < t.size() && (is_digit(static_cast<char>(t[i] < 128 ? t[i] : 0)) || t[i] == U',')) {
    if (t[i] == U',') {
      marked = true;
    } else {
      digits += static_cast<char>(t[i]);
    }
    ++i;
  }
  if (i < t.size() && t[i] == U'+') {
    marked = true;
    ++i;
  }
  // At most five digits go to std::stoul, so it cannot overflow and throw.
  if (digits.empty() || digits.size() > 5 || i >= t.size() || t[i] != close) return std::nullopt;
  // Beyond the 13th character a count must end the title: "Quarterly report (3)" has one,
  // "Quarterly report (3) draft" does not.
  if (open >= 13 && i != t.size() - 1) return std::nullopt;
  auto value = static_cast<uint32_t>(std::stoul(digits));
  if (value < 1 || value > 99999) return std::nullopt;
  // A bare number from 1900 to 2100 is taken for a year, as in "Report (2024)". At the very start
  // of the title, or marked by a comma or plus, it still counts.
  if (digits.size() == 4 && !marked && value >= 1900 && value <= 2100 && open != 0) return std::nullopt;
  return value;
}

}  // namespace

std::string registrable_domain(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto h = ascii_lower(host);
  auto labels = split_labels(h);
  if (labels.size() <= 2 || is_ip_host(h)) return h;
  const auto& suffixes = public_suffixes();
  // `best` is the number of labels in the longest public suffix found, one when no rule fits. For
  // "a.b.co.uk" the country rule makes it 2, so three labels, "b.co.uk", are returned.
  size_t best = 1;
  if (labels.back().size() == 2 &&
      std::ranges::find(suffixes.ccPublicSld, labels[labels.size() - 2]) != suffixes.ccPublicSld.end()) {
    best = 2;
  }
  for (const auto* list : {&suffixes.icann, &suffixes.hosting}) {
    for (const auto& entry : *list) {
      size_t k = label_count(entry);
      // `k` must stay below the label count so that a label is left in front of the suffix for
      // best + 1.
      if (k < labels.size() && k > best && join_last(labels, k) == entry) best = k;
    }
  }
  for (const auto& entry : suffixes.wildcards) {
    // A wildcard entry stands for itself plus any one label: "a.b.kawasaki.jp" has the three-label
    // suffix "b.kawasaki.jp" and comes back whole.
    size_t k = label_count(entry) + 1;
    if (k < labels.size() && k > best && join_last(labels, k - 1) == entry) best = k;
  }
  return join_last(labels, best + 1);
}

std::string site_name(std::string_view host) {
  auto h = strip_all(host, "www.");
  if (is_ip_host(h) || h.empty() || h.find('.') == std::string_view::npos) return std::string(h);
  auto domain = registrable_domain(h);
  auto label = domain.substr(0, domain.find('.'));
  if (label.empty()) return std::string(h);
  auto u = icu::UnicodeString::fromUTF8(label);
  int32_t first = U16_LENGTH(u.char32At(0));
  icu::UnicodeString head = u.tempSubString(0, first);
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  (head + u.tempSubString(first)).toUTF8String(out);
  return out;
}

bool is_status_code_text(std::string_view s) {
  if (s.size() < 3 || (s[0] != '4' && s[0] != '5') || !is_digit(s[1]) || !is_digit(s[2])) return false;
  if (s.size() == 3) return true;
  // The separator is required so that "4040" or "404th" is not a status.
  if (s[3] != ' ' && s[3] != '-' && s[3] != ':') return false;
  auto rest = s.substr(3);
  for (;;) {
    if (!rest.empty() && (rest[0] == ' ' || rest[0] == '-' || rest[0] == ':')) {
      rest.remove_prefix(1);
    } else if (rest.starts_with("\u2013")) {
      rest.remove_prefix(3);
    } else {
      break;
    }
  }
  rest = trim_unicode_space(rest);
  if (rest.empty()) return true;
  if (rest.size() > 40) return false;
  std::string padded = std::string(rest) + " ";
  static constexpr std::string_view kWords[] = {
      "not ",         "forbidden",         "error", "unavailable", "denied",       "gateway", "timeout",
      "unauthorized", "too many requests", "gone",  "bad request", "unprocessable"};
  // "503 service unavailable" holds one of the words; "500 days of summer" holds none and stays a
  // normal title.
  return std::ranges::any_of(kWords, [&](std::string_view w) { return padded.find(w) != std::string::npos; });
}

bool is_error_title(std::string_view title) {
  auto trimmed = trim_unicode_space(title);
  // An empty title counts as an error, so that repair_error_names replaces it.
  if (trimmed.empty()) return true;
  auto t = ascii_lower(trimmed);
  if (t.ends_with(')')) {
    if (auto open = t.rfind('(', t.size() - 1); open != std::string::npos) {
      // For "down (503)" the length is 10 - 5 - 2 = 3, which leaves "503" without the brackets.
      if (is_status_code_text(std::string_view(t).substr(open + 1, t.size() - open - 2))) return true;
    }
  }
  std::string_view rest = t;
  // Only the first fitting prefix is removed, so "http error " has to come before "http ", which
  // would leave "error 500" and fail the status test.
  for (std::string_view prefix : {"error ", "http error ", "http "}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (is_status_code_text(rest)) return true;
  static constexpr std::string_view kPhrases[] = {
      "browser is not supported", "browser isn't supported",      "browser is no longer supported",
      "unsupported browser",      "browser not supported",        "upgrade your browser",
      "update your browser",      "enable javascript and cookies"};
  if (std::ranges::any_of(kPhrases, [&](std::string_view p) { return t.find(p) != std::string::npos; })) return true;
  // Trailing spaces, dots and ellipses go first, so "Just a moment..." equals its entry. The match
  // is on the whole title: "not found: a novel" is kept as a name.
  std::string_view end = t;
  for (;;) {
    if (end.ends_with(' ') || end.ends_with('.')) {
      end.remove_suffix(1);
    } else if (end.ends_with("\u2026")) {
      end.remove_suffix(3);
    } else {
      break;
    }
  }
  static constexpr std::string_view kExact[] = {"forbidden",
                                                "not found",
                                                "bad gateway",
                                                "access denied",
                                                "just a moment",
                                                "page not found",
                                                "not acceptable",
                                                "gateway timeout",
                                                "service unavailable",
                                                "internal server error",
                                                "attention required! | cloudflare"};
  return std::ranges::find(kExact, end) != std::end(kExact);
}

TitleBadge title_badge(std::string_view title) {
  auto t = to_u32(trim_unicode_space(title));
  if (t.size() >= 2 && (t[0] == U'!' || t[0] == U'*' || t[0] == U'\u2022') && t[1] == U' ') return {true, 0};
  // Round brackets are searched through the whole title before square ones: "[2] Chat (5)" gives
  // 5. A bracket without a count, as in "(beta) (3)", is passed over.
  for (auto [open, close] : {std::pair{U'(', U')'}, std::pair{U'[', U']'}}) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != open) continue;
      if (auto count = count_at(t, i, close)) return {true, *count};
    }
  }
  return {};
}

std::vector<std::string> repair_error_names(std::vector<WebApp>& apps) {
  std::vector<std::string> renamed;
  for (auto& app : apps) {
    if (app.nameSource == NameSource::kUser || !is_error_title(app.name)) continue;
    auto url = browser::parse_url(app.startUrl);
    auto host = url && url->host ? *url->host : std::string();
    // When no usable name comes out of the host, the app keeps its old name and its id is not
    // reported.
    if (auto name = clean_display_text(site_name(host))) {
      app.name = std::move(*name);
      renamed.push_back(app.id);
    }
  }
  return renamed;
}

namespace {

size_t char_count(std::string_view text) { return to_u32(text).size(); }

std::string first_chars(std::string_view text, size_t n) {
  auto u = to_u32(text);
  u.resize(std::min(u.size(), n));
  std::string out;
  for (char32_t c : u) {
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toUTF8String(out);
  }
  return out;
}

// The order of the separators decides, not their place in the title; a tail that is empty or has
// 25 characters or more passes the turn to the next separator. "Inbox - Mail | Acme" gives "Acme".
std::string name_from_title(const std::string& title) {
  for (std::string_view sep : {" | ", " \u00b7 ", " \u2013 ", " \u2014 ", " - "}) {
    auto at = title.rfind(sep);
    if (at == std::string::npos) continue;
    auto tail = trim_unicode_space(std::string_view(title).substr(at + sep.size()));
    if (!tail.empty() && char_count(tail) < 25) return std::string(tail);
  }
  return first_chars(title, 40);
}

std::string host_of(std::string_view address, bool strip_www) {
  auto url = browser::parse_url(address);
  if (!url || !url->host) return "";
  return std::string(strip_www ? strip_all(*url->host, "www.") : std::string_view(*url->host));
}

}  // namespace

SiteSuggestion build_site_suggestion(std::string_view address, const PageHead& head,
                                     const std::optional<ManifestInfo>& manifest,
                                     const std::optional<std::string>& manifest_link) {
  SiteSuggestion s;
  // A short name of 15 characters or more is passed over for the manifest's full name, then the
  // head's app name, the title and at last the host.
  if (manifest && manifest->short_name && char_count(*manifest->short_name) < 15) {
    s.name = *manifest->short_name;
  } else if (manifest && manifest->name) {
    s.name = *manifest->name;
  } else if (head.app_name) {
    s.name = *head.app_name;
  } else if (head.title) {
    s.name = name_from_title(*head.title);
  } else {
    s.name = site_name(host_of(address, true));
  }
  s.startUrl = manifest ? manifest->start_url : std::string(address);
  s.scope = manifest ? manifest->scope : default_scope(address, false);
  if (manifest) s.shortcuts = manifest->shortcuts;
  std::vector<IconCandidate> icons;
  if (manifest) icons = manifest->icons;
  icons.insert(icons.end(), head.icons.begin(), head.icons.end());
  s.icons = order_icon_candidates(std::move(icons));
  s.themeColor = manifest && manifest->theme_color ? manifest->theme_color : head.theme_color;
  if (manifest) s.backgroundColor = manifest->background_color;
  if (manifest) s.manifestUrl = manifest_link;
  s.hasManifest = manifest.has_value();
  return s;
}

std::expected<RefreshFacts, std::string> refresh_facts(const SiteSuggestion& suggestion, std::string_view address) {
  auto host = host_of(address, false);
  auto site = site_name(host);
  auto name = clean_display_text(suggestion.name);
  // Without a manifest, a name equal to the host's own is only the fallback of
  // build_site_suggestion. Dropping it is no failure as long as an icon remains.
  if (name && (is_error_title(*name) || (!suggestion.hasManifest && *name == site))) name.reset();
  if (!name && !suggestion.icon) return std::unexpected(host + " gave no name or icon (is the site reachable?)");
  return RefreshFacts{std::move(name), suggestion.icon, suggestion.hasManifest};
}

}  // namespace q7::webapps
