#include "webapps/markup.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "browser/address/address.h"
#include "browser/address/url.h"
#include "util/json.h"
#include "util/text.h"
#include "webapps/normalize.h"
#include "webapps/scopes.h"

namespace q7::webapps {
namespace {

// The length of the Unicode white-space character at the front of `text`, or 0.
size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto w : kWide) {
    if (text.starts_with(w)) return w.size();
  }
  return 0;
}

void skip_space(std::string_view& rest) {
  while (size_t n = white_space_at(rest)) rest.remove_prefix(n);
}

// The text up to the first character for which `stop` holds (white space always stops when `space_stops`).
std::string_view take_until(std::string_view& rest, std::string_view stops, bool space_stops) {
  size_t i = 0;
  while (i < rest.size() && stops.find(rest[i]) == std::string_view::npos &&
         !(space_stops && white_space_at(rest.substr(i)))) {
    ++i;
  }
  auto taken = rest.substr(0, i);
  rest.remove_prefix(i);
  return taken;
}

Tag read_attributes(std::string_view rest) {
  Tag tag;
  for (;;) {
    while (!rest.empty() && (white_space_at(rest) || rest[0] == '/'))
      rest.remove_prefix(std::max<size_t>(1, white_space_at(rest)));
    if (rest.empty()) return tag;
    auto name = take_until(rest, "/=", true);
    skip_space(rest);
    std::string value;
    if (!rest.empty() && rest[0] == '=') {
      rest.remove_prefix(1);
      skip_space(rest);
      if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        char quote = rest[0];
        rest.remove_prefix(1);
        auto end = rest.find(quote);
        value = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      } else {
        value = take_until(rest, "", true);
      }
    }
    if (!name.empty()) tag.emplace_back(ascii_lower(name), decode_entities(value));
  }
}

}  // namespace

std::optional<std::string> tag_attribute(const Tag& tag, std::string_view name) {
  for (const auto& [key, value] : tag) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<Tag> scan_tags(std::string_view text, std::string_view name) {
  std::vector<Tag> tags;
  auto lower = ascii_lower(text);
  std::string needle = "<" + std::string(name);
  size_t from = 0;
  for (;;) {
    auto hit = lower.find(needle, from);
    if (hit == std::string::npos) return tags;
    size_t after = hit + needle.size();
    auto rest = std::string_view(text).substr(after);
    if (!rest.empty() && !white_space_at(rest) && rest[0] != '/' && rest[0] != '>') {
      from = hit + 1;
      continue;
    }
    size_t i = after;
    char quote = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= text.size()) return tags;  // the tag never ends
    tags.push_back(read_attributes(text.substr(after, i - after)));
    from = i;
  }
}

std::string decode_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&amp;", "&");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&#x27;", "'");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  return out;
}

std::optional<uint32_t> parse_icon_size(std::string_view token) {
  auto lower = ascii_lower(token);
  auto x = lower.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto width = read_u32(std::string_view(lower).substr(0, x));
  auto height = read_u32(std::string_view(lower).substr(x + 1));
  if (!width || !height) return std::nullopt;
  return std::max(*width, *height);
}

uint32_t largest_icon_size(std::string_view sizes) {
  uint32_t best = 0;
  for (;;) {
    skip_space(sizes);
    if (sizes.empty()) return best;
    auto token = take_until(sizes, "", true);
    if (auto size = parse_icon_size(token)) best = std::max(best, *size);
  }
}

int64_t icon_score(const IconCandidate& c) {
  auto path = ascii_lower(c.url);
  path = path.substr(0, path.find('?'));
  int64_t a = (c.mime == "image/svg+xml" || path.ends_with(".svg")) ? 256 : c.size;
  int64_t bonus = c.kind == "manifest-any"        ? -500
                  : c.kind == "apple-touch-icon"  ? -400
                  : c.kind == "manifest-maskable" ? -300
                  : c.kind == "icon"              ? -200
                                                  : 0;
  int64_t size_class = a < 64 ? 0 : a < 128 ? -600 : a <= 512 ? -1000 : -800;
  int64_t distance = a < 192 ? (192 - a) / 16 : (std::min<int64_t>(a, 1024) - 192) / 16;
  return distance + bonus + size_class;
}

std::vector<IconCandidate> order_icon_candidates(std::vector<IconCandidate> candidates) {
  std::ranges::stable_sort(candidates, {}, icon_score);
  std::vector<IconCandidate> out;
  for (auto& c : candidates) {
    if (std::ranges::none_of(out, [&](const IconCandidate& kept) { return kept.url == c.url; }))
      out.push_back(std::move(c));
  }
  return out;
}

namespace {

constexpr size_t kHeadLimit = 0x80000;
constexpr size_t kMarkupPageLimit = 0x200000;

// Moves a byte limit back to the start of a UTF-8 character.
size_t char_boundary(std::string_view text, size_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xc0) == 0x80) --limit;
  return limit;
}

std::vector<std::string> split_space(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    skip_space(text);
    if (text.empty()) return out;
    out.emplace_back(take_until(text, "", true));
  }
}

}  // namespace

namespace {

// The scheme the reference starts with (letters, then letters, digits, "+", "-", "."; then ":"), or "".
std::string_view reference_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

}  // namespace

std::optional<std::string> resolve_url(std::string_view text, std::string_view base_text) {
  std::string input = browser::url_parser_input(text);
  auto base = browser::parse_url(base_text);
  // "https:/x" or "http:rel" under a base of the same special scheme is relative to it, unless "//" follows.
  bool relative = false;
  const std::string scheme(reference_scheme(input));
  if (!scheme.empty() && base && base->special() && ascii_lower(scheme) == base->scheme) {
    std::string rest = input.substr(scheme.size() + 1);
    std::string slashes = rest.substr(0, 2);
    std::ranges::replace(slashes, '\\', '/');  // special addresses read "\\" as "/"
    if (slashes != "//") {
      input = std::move(rest);
      relative = true;
    }
  }
  if (!relative && !scheme.empty()) {
    // A reference with a scheme of its own stands alone, or not at all.
    auto absolute = browser::parse_url(input);
    if (!absolute) return std::nullopt;
    return absolute->serialize();
  }
  if (!base || !base->host) return std::nullopt;
  if (base->special()) std::ranges::replace(input, '\\', '/');
  std::string authority = base->scheme + "://" + *base->host + (base->port ? ":" + std::to_string(*base->port) : "");
  std::string joined;
  if (input.starts_with("//")) {
    joined = base->scheme + ":" + input;
  } else if (input.starts_with('/')) {
    joined = authority + input;
  } else if (input.starts_with('?')) {
    joined = authority + base->path + input;
  } else if (input.starts_with('#')) {
    joined = authority + base->path + (base->query ? "?" + *base->query : "") + input;
  } else if (input.empty()) {
    joined = authority + base->path + (base->query ? "?" + *base->query : "");
  } else {
    joined = authority + base->path.substr(0, base->path.rfind('/') + 1) + input;
  }
  auto url = browser::parse_url(joined);
  if (!url) return std::nullopt;
  return url->serialize();
}

std::optional<std::string> resolve_icon_url(std::string_view text, std::string_view base) {
  auto resolved = resolve_url(trim_unicode_space(text), base);
  if (!resolved) return std::nullopt;
  auto url = browser::parse_url(*resolved);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "data")) return std::nullopt;
  return resolved;
}

std::optional<std::string> keep_same_origin_url(const std::optional<std::string>& address, std::string_view base) {
  if (!address) return std::nullopt;
  auto a = browser::parse_url(*address);
  auto b = browser::parse_url(base);
  if (!a || !b || a->origin() == "null" || a->origin() != b->origin()) return std::nullopt;
  return address;
}

std::pair<std::vector<IconCandidate>, std::optional<std::string>> read_link_tags(const std::vector<Tag>& tags,
                                                                                 std::string_view base) {
  std::vector<IconCandidate> icons;
  std::optional<std::string> manifest;
  for (const auto& tag : tags) {
    auto rel = split_space(ascii_lower(tag_attribute(tag, "rel").value_or("")));
    auto href = tag_attribute(tag, "href");
    auto url = href ? resolve_icon_url(*href, base) : std::nullopt;
    if (!url) continue;
    if (std::ranges::find(rel, "manifest") != rel.end()) {
      if (!manifest) manifest = url;
      continue;
    }
    std::string kind;
    if (std::ranges::any_of(rel, [](const std::string& t) { return t.starts_with("apple-touch-icon"); })) {
      kind = "apple-touch-icon";
    } else if (std::ranges::find(rel, "icon") != rel.end()) {
      kind = "icon";
    } else {
      continue;
    }
    uint32_t size = largest_icon_size(tag_attribute(tag, "sizes").value_or(""));
    if (kind == "apple-touch-icon" && size == 0) size = 180;
    icons.push_back({std::move(*url), std::move(kind), tag_attribute(tag, "type"), size});
  }
  return {std::move(icons), std::move(manifest)};
}

PageHead read_page_head(std::string_view markup, std::string_view page_address) {
  PageHead head;
  auto page = browser::parse_url(page_address);
  if (!page) return head;
  auto lower = ascii_lower(markup);
  size_t head_end = std::min(lower.find("</head"), markup.size());
  head_end = char_boundary(markup, std::min(head_end, kHeadLimit));
  auto region = markup.substr(0, head_end);
  auto lower_region = std::string_view(lower).substr(0, head_end);

  std::string base = page->serialize();
  auto bases = scan_tags(region, "base");
  if (!bases.empty()) {
    if (auto href = tag_attribute(bases[0], "href")) {
      if (auto resolved = resolve_url(*href, base)) base = *resolved;
    }
  }

  if (auto open = lower_region.find("<title"); open != std::string_view::npos) {
    if (auto gt = lower_region.find('>', open); gt != std::string_view::npos) {
      auto close = lower_region.find("</title", gt + 1);
      auto text = close == std::string_view::npos ? std::string_view() : region.substr(gt + 1, close - gt - 1);
      head.title = clean_display_text(decode_entities(text));
    }
  }

  for (const auto& meta : scan_tags(region, "meta")) {
    auto name = ascii_lower(tag_attribute(meta, "name").value_or(""));
    auto content = tag_attribute(meta, "content").value_or("");
    if ((name == "apple-mobile-web-app-title" || name == "application-name") && !head.app_name) {
      head.app_name = clean_display_text(content);
    } else if (name == "theme-color" && !head.theme_color) {
      auto media = tag_attribute(meta, "media");
      if (!media || media->find("dark") == std::string::npos) head.theme_color = clean_hex_color(content);
    }
    if (ascii_lower(tag_attribute(meta, "property").value_or("")) == "og:site_name" && !head.app_name) {
      head.app_name = clean_display_text(content);
    }
  }

  auto [icons, manifest] = read_link_tags(scan_tags(region, "link"), base);
  head.icons = std::move(icons);
  head.manifest_url = std::move(manifest);
  size_t limit = char_boundary(markup, std::min(markup.size(), kMarkupPageLimit));
  if ((!head.manifest_url || head.icons.empty()) && head_end < limit) {
    auto [more_icons, more_manifest] =
        read_link_tags(scan_tags(markup.substr(head_end, limit - head_end), "link"), base);
    if (!head.manifest_url) head.manifest_url = std::move(more_manifest);
    if (head.icons.empty()) head.icons = std::move(more_icons);
  }
  // A <base> may point anywhere: the guessed favicon is kept only where an icon may be fetched from.
  if (auto favicon = resolve_icon_url("/favicon.ico", base)) {
    head.icons.push_back({std::move(*favicon), "favicon", "image/x-icon", 32});
  }
  return head;
}

PageHead guess_page_head(std::string_view page_address) {
  PageHead head;
  if (!browser::parse_url(page_address)) return head;
  if (auto touch = resolve_url("/apple-touch-icon.png", page_address)) {
    head.icons.push_back({std::move(*touch), "apple-touch-icon", "image/png", 180});
  }
  if (auto favicon = resolve_url("/favicon.ico", page_address)) {
    head.icons.push_back({std::move(*favicon), "favicon", "image/x-icon", 32});
  }
  return head;
}

std::optional<ManifestInfo> read_manifest(std::string_view text, std::string_view manifest_address,
                                          std::string_view page_address) {
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  auto doc = parse_json(text);
  auto manifest_url = browser::parse_url(manifest_address);
  auto page = browser::parse_url(page_address);
  if (!doc || !doc->is_object() || !manifest_url || !page) return std::nullopt;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto manifest_base = manifest_url->serialize();
  ManifestInfo info;
  if (auto name = text_of("name")) info.name = clean_display_text(*name);
  if (auto name = text_of("short_name")) info.short_name = clean_display_text(*name);
  if (auto color = text_of("theme_color")) info.theme_color = clean_hex_color(*color);
  if (auto color = text_of("background_color")) info.background_color = clean_hex_color(*color);

  auto page_text = page->serialize();
  auto start = text_of("start_url");
  auto resolved_start = start ? resolve_url(*start, manifest_base) : std::nullopt;
  info.start_url = keep_same_origin_url(resolved_start, page_text).value_or(page_text);

  auto scope = text_of("scope");
  auto resolved_scope = keep_same_origin_url(scope ? resolve_url(*scope, manifest_base) : std::nullopt, page_text);
  info.scope = resolved_scope && url_within_scope(info.start_url, *resolved_scope)
                   ? *resolved_scope
                   : default_scope(info.start_url, true);

  if (auto icons = doc->find("icons"); icons != doc->end() && icons->is_array()) {
    for (const auto& icon : *icons) {
      if (!icon.is_object()) continue;
      auto src = icon.find("src");
      auto url = src != icon.end() && src->is_string() ? resolve_icon_url(src->get<std::string>(), manifest_base)
                                                       : std::nullopt;
      if (!url) continue;
      auto purpose_it = icon.find("purpose");
      auto purpose =
          ascii_lower(purpose_it != icon.end() && purpose_it->is_string() ? purpose_it->get<std::string>() : "any");
      auto tokens = split_space(purpose);
      std::string kind;
      if (std::ranges::find(tokens, "any") != tokens.end()) {
        kind = "manifest-any";
      } else if (purpose.find("maskable") != std::string::npos) {
        kind = "manifest-maskable";
      } else {
        continue;
      }
      auto sizes = icon.find("sizes");
      auto type = icon.find("type");
      info.icons.push_back(
          {std::move(*url), std::move(kind),
           type != icon.end() && type->is_string() ? std::optional(type->get<std::string>()) : std::nullopt,
           sizes != icon.end() && sizes->is_string() ? largest_icon_size(sizes->get<std::string>()) : 0});
    }
  }
  if (auto shortcuts = doc->find("shortcuts"); shortcuts != doc->end() && shortcuts->is_array()) {
    for (size_t i = 0; i < std::min<size_t>(shortcuts->size(), 10); ++i) {
      const auto& s = (*shortcuts)[i];
      if (!s.is_object()) continue;
      auto name = s.find("name");
      auto url = s.find("url");
      if (name == s.end() || !name->is_string() || url == s.end() || !url->is_string()) continue;
      auto cleaned = clean_display_text(name->get<std::string>());
      auto address = resolve_url(url->get<std::string>(), manifest_base);
      if (!cleaned || !address || !url_within_scope(*address, info.scope)) continue;
      info.shortcuts.push_back({std::move(*cleaned), std::move(*address)});
    }
  }
  return info;
}

}  // namespace q7::webapps
