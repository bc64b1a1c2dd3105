/*
 * Turns filter text into rules in two stages. The first walks the lines: element-hiding lines are
 * converted on the spot, while network lines have their options read into an `Options`, their
 * pattern translated into regular expressions and their rules appended to a `RuleGroups`. Generic
 * hiding rules wait in a list of their own, because an exception further down the text can still
 * change them. The second stage merges those exceptions, trims the groups to the size limit and
 * joins them in the order that "ignore-previous-rules" depends on.
 */
#include "browser/blocking/filter_list.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "browser/data/bookmarks_text.h"
#include "util/text.h"

namespace q7::browser {
namespace {

constexpr std::string_view kHostPrefix = "^[^:]+://+([^:/]+\\.)?";
// The types a filter with only negated types starts from: "~image" becomes the other seven.
// "popup" is not among them, so it has to be asked for by name.
const std::vector<std::string> kAllTypes = {"document", "image", "style-sheet",  "script",
                                            "font",     "raw",   "svg-document", "media"};

// False for empty text, and for a port, path or wildcard, so true means the text can be taken as a
// plain host name.
bool host_chars(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Each character of `separators` splits by itself. Empty pieces are passed on too ("a||b" gives
// "a", "" and "b", and empty text gives one empty piece), so callbacks must skip them. A callback
// cannot stop the walk.
template <class Fn>
void split_any(std::string_view text, std::string_view separators, Fn fn) {
  size_t start = 0;
  while (true) {
    size_t at = text.find_first_of(separators, start);
    fn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

struct Options {
  bool exception = false;
  std::string pattern;
  // A single value: when a filter names the party more than once, the last one wins.
  std::optional<std::string> load_type;
  // Unset means that no type was named, which differs from an empty set: unset leaves the rule
  // open to all types.
  std::optional<std::set<std::string>> included;
  std::set<std::string> excluded;
  bool match_case = false, document = false, elemhide = false, generichide = false, popup = false;
  DomainLists domains;
  std::optional<std::string> host;
};

void include_type(Options& o, const std::string& type) {
  if (!o.included) o.included.emplace();
  o.included->insert(type);
}

// Reads one option piece; false refuses the filter.
bool read_option(Options& o, std::string_view raw) {
  bool negated = !raw.empty() && raw[0] == '~';
  if (negated) raw.remove_prefix(1);
  auto piece = ascii_lower(raw);
  if (piece.starts_with("domain=") || piece.starts_with("from=")) {
    auto lists = parse_domain_list(piece.substr(piece.find('=') + 1));
    // When every entry was dropped the filter is refused; without its domains it would apply on
    // all sites.
    if (lists.if_domains.empty() && lists.unless_domains.empty()) return false;
    o.domains = std::move(lists);
    return true;
  }
  // Negation has an exact opposite here, so "~third-party" is stored as "first-party".
  auto party = [&](const char* plain, const char* flipped) {
    o.load_type = negated ? flipped : plain;
    return true;
  };
  auto type = [&](const char* name) {
    if (negated)
      o.excluded.insert(name);
    else
      include_type(o, name);
    return true;
  };
  // These flags have no negated form to convert to, so "~popup" refuses the filter.
  auto flag = [&](bool& f) {
    if (negated) return false;
    f = true;
    return true;
  };
  if (piece == "third-party" || piece == "3p") return party("third-party", "first-party");
  if (piece == "first-party" || piece == "1p") return party("first-party", "third-party");
  if (piece == "script") return type("script");
  if (piece == "image") return type("image");
  if (piece == "stylesheet" || piece == "css") return type("style-sheet");
  if (piece == "font") return type("font");
  if (piece == "media") return type("media");
  if (piece == "subdocument" || piece == "frame") return type("document");
  // WebKit's "raw" type covers all of these, so a filter for "websocket" also applies to "xhr",
  // and "~ping" excludes the whole raw group.
  for (const char* raw_type : {"xmlhttprequest", "xhr", "websocket", "ping", "beacon", "object", "other"}) {
    if (piece == raw_type) return type("raw");
  }
  if (piece == "document" || piece == "doc") return flag(o.document);
  if (piece == "elemhide" || piece == "ehide") return flag(o.elemhide);
  if (piece == "generichide" || piece == "ghide") return flag(o.generichide);
  if (piece == "popup") return flag(o.popup);
  if (piece == "match-case") {
    o.match_case = !negated;
    return true;
  }
  // These two are accepted without changing the options; an unknown option refuses the filter
  // rather than widening it.
  return piece == "all" || piece == "important";
}

// The url-filter texts of a pattern; none when it is refused.
std::optional<std::vector<std::string>> translate_pattern(std::string_view pattern) {
  std::string out;
  bool domain_anchor = false;
  if (pattern.starts_with("||")) {
    out = kHostPrefix;
    pattern.remove_prefix(2);
    domain_anchor = true;
  } else if (pattern.starts_with("|")) {
    out = "^";
    pattern.remove_prefix(1);
  }
  bool end_anchor = false;
  if (pattern.ends_with("|")) {
    pattern.remove_suffix(1);
    end_anchor = true;
  }
  while (pattern.ends_with("*")) pattern.remove_suffix(1);
  std::string_view body = pattern;
  std::string_view bare = body;
  while (bare.ends_with("^")) bare.remove_suffix(1);
  // What "^" turns into in the middle of a pattern; the branches below treat a "^" at the end
  // differently.
  std::string separator = "[/:?=&]";
  bool split = false;
  // After a complete host only a path or a port can follow, so one rule is enough: "||ads.com^"
  // ends in "ads\.com[/:]".
  if (domain_anchor && host_chars(bare)) {
    if (body.ends_with("^")) separator = "[/:]";
  } else if (body.ends_with("^")) {
    // Elsewhere a final "^" may also stand for the end of the address. WebKit's filter expressions
    // have no alternation, so two texts are returned: "ad.js^" gives "ad\.js[/:?=&]" and
    // "ad\.js$".
    body.remove_suffix(1);
    split = true;
  }
  for (char c : body) {
    switch (c) {
      case '*':
        out += ".*";
        break;
      case '^':
        out += separator;
        break;
      // These characters are literal in a filter but special in a regular expression, so they get
      // a backslash.
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '|':
        out += '\\';
        out += c;
        break;
      case '{':
      case '}':
        return std::nullopt;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        out += c;
    }
  }
  // Reached by patterns such as "**" or a lone "^". Returning exactly ".*" lets
  // `compile_network_rule` recognise a filter that matches every address.
  if (out.empty()) return std::vector<std::string>{".*"};
  if (split) return std::vector<std::string>{out + "[/:?=&]", out + "$"};
  return std::vector<std::string>{end_anchor ? out + "$" : out};
}

// Matches every load on pages of the given domains. What it cancels depends only on the group it
// is put in, since it acts on the rules placed before it.
Json page_exception_rule(std::vector<std::string> domains) {
  return Json{{"trigger", {{"url-filter", ".*"}, {"if-domain", std::move(domains)}}},
              {"action", {{"type", "ignore-previous-rules"}}}};
}

// Refuses scriptlets and the extended operators that are not plain CSS. The operators are looked
// up as plain substrings, so one inside a quoted attribute value refuses the selector too. Braces
// are refused because they belong to style blocks, not selectors.
bool is_selector_refused(std::string_view selector) {
  static const std::vector<std::string_view> kOperators = {
      ":-abp-",          ":has-text(",    ":contains(",        ":matches-css",   ":xpath(",        ":upward(",
      ":remove(",        ":style(",       ":min-text-length(", ":watch-attr(",   ":nth-ancestor(", ":matches-path(",
      ":others(",        ":if(",          ":if-not(",          ":matches-attr(", ":matches-prop(", ":-ext-",
      ":matches-media(", ":remove-attr(", ":remove-class("};
  if (selector.empty() || selector.size() > kMaxSelectorBytes) return true;
  if (selector.starts_with("+js(") || selector.starts_with("^")) return true;
  if (selector.find_first_of("{}") != std::string_view::npos) return true;
  return std::ranges::any_of(kOperators,
                             [&](std::string_view op) { return selector.find(op) != std::string_view::npos; });
}

// `unless` starts with the "~" domains of the filter itself and later receives those of matching
// "#@#" lines.
struct GenericHiding {
  std::string selector;
  std::vector<std::string> unless;
};

// Selectors are not checked for valid UTF-8. The replace handler writes a substitute character for
// bad bytes, where the default handler would throw and lose the whole list.
std::string dump(const Json& rules) { return rules.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The leading "*" of each result makes WebKit match the host and its subdomains. "~*.A.com" loses
// "~", then "*.", and ends up as "*a.com" in `unless_domains`.
DomainLists parse_domain_list(std::string_view text) {
  DomainLists lists;
  split_any(text, "|,", [&](std::string_view raw) {
    auto piece = trim_unicode_space(raw);
    if (piece.empty()) return;
    bool unless = piece[0] == '~';
    if (unless) piece.remove_prefix(1);
    while (piece.starts_with("*.")) piece.remove_prefix(2);
    if (piece.empty()) return;
    auto host = ascii_lower(piece);
    // Leading "*." is already gone, so a star found here is a wildcard such as "example.*", which
    // a rule's domain list cannot express.
    if (host.find_first_of("*/") != std::string::npos) return;
    if (std::ranges::any_of(host, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return;
    (unless ? lists.unless_domains : lists.if_domains).push_back("*" + host);
  });
  return lists;
}

// All checks come before the first append, so a refused filter leaves `groups` unchanged.
bool compile_network_rule(std::string_view line, RuleGroups& groups) {
  Options o;
  if (line.size() >= 2 && line.starts_with("@@")) {
    o.exception = true;
    line.remove_prefix(2);
  }
  std::string_view pattern = line;
  auto dollar = line.rfind('$');
  // The last "$" starts the options only when no "/" follows it; in "/a$b/c" it belongs to the
  // path.
  if (dollar != std::string_view::npos && line.substr(dollar + 1).find('/') == std::string_view::npos) {
    pattern = line.substr(0, dollar);
    bool ok = true;
    split_any(line.substr(dollar + 1), ",", [&](std::string_view raw) {
      auto piece = trim_unicode_space(raw);
      if (ok && !piece.empty()) ok = read_option(o, piece);
    });
    if (!ok) return false;
  }
  o.pattern = std::string(pattern);
  if (pattern.starts_with("||")) {
    // Only a pure host is kept: "||Ads.com^" gives "ads.com", while "||ads.com/x" gives none. Page
    // exceptions use it as their domain.
    auto host = pattern.substr(2);
    if (host.ends_with("^")) host.remove_suffix(1);
    while (host.ends_with("/")) host.remove_suffix(1);
    if (host_chars(host)) o.host = ascii_lower(host);
  }
  if (o.document || o.elemhide || o.generichide) {
    // On a blocking filter "document" is just a resource type, while "elemhide" or "generichide"
    // without it has no meaning and is refused.
    if (!o.exception) {
      if (!o.document) return false;
      include_type(o, "document");
    } else {
      // A page exception is tied to the page's domain, not to an address pattern:
      // "@@||a.com^$document" becomes a rule for "*a.com". With neither a domain option nor a host
      // it would cover every site, so it is refused.
      auto domains = o.domains.if_domains;
      if (o.host) domains.push_back("*" + *o.host);
      if (domains.empty()) return false;
      // With several flags set the widest wins: "document" before "elemhide" before "generichide".
      auto& group = o.document   ? groups.document_exceptions
                    : o.elemhide ? groups.elemhide_exceptions
                                 : groups.generichide_exceptions;
      group.push_back(page_exception_rule(std::move(domains)));
      return true;
    }
  }
  if (o.popup) include_type(o, "popup");
  std::optional<std::vector<std::string>> types;
  if (o.included) {
    types.emplace();
    // Exclusion beats inclusion: "image,script,~script" leaves only "image".
    for (const auto& t : *o.included) {
      if (!o.excluded.contains(t)) types->push_back(t);
    }
  } else if (!o.excluded.empty()) {
    types.emplace();
    for (const auto& t : kAllTypes) {
      if (!o.excluded.contains(t)) types->push_back(t);
    }
  }
  // Every type was excluded, so the rule could never match; leaving the list out instead would
  // make it match all types.
  if (types && types->empty()) return false;
  std::vector<std::string> filters;
  // Also taken by filters that are only options, such as "$script,domain=a.com".
  if (pattern.empty() || pattern == "*") {
    filters = {".*"};
  } else {
    // Slashes at both ends mark a regular expression in this syntax, and those are not translated.
    if (pattern.size() >= 2 && pattern.starts_with("/") && pattern.ends_with("/")) return false;
    if (std::ranges::any_of(pattern, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return false;
    if (pattern.size() > kMaxPatternBytes) return false;
    auto translated = translate_pattern(pattern);
    if (!translated) return false;
    filters = std::move(*translated);
  }
  bool everything = std::ranges::find(filters, ".*") != filters.end();
  // A block rule for every address needs a type, a party or a domain to narrow it. Excluded
  // domains do not count: "*$domain=a.com" passes and "*$domain=~a.com" is refused.
  if (!o.exception && everything && !types && o.domains.if_domains.empty() && !o.load_type) return false;
  auto& group = o.exception ? groups.network_exceptions : groups.blocking;
  for (const auto& filter : filters) {
    Json trigger = {{"url-filter", filter}};
    if (o.match_case) trigger["url-filter-is-case-sensitive"] = true;
    if (types) trigger["resource-type"] = *types;
    if (o.load_type) trigger["load-type"] = Json::array({*o.load_type});
    // WebKit does not allow both keys in one trigger, so the included domains take precedence.
    if (!o.domains.if_domains.empty())
      trigger["if-domain"] = o.domains.if_domains;
    else if (!o.domains.unless_domains.empty())
      trigger["unless-domain"] = o.domains.unless_domains;
    group.push_back(
        Json{{"trigger", std::move(trigger)}, {"action", {{"type", o.exception ? "ignore-previous-rules" : "block"}}}});
  }
  return true;
}

CompiledList parse_filter_list(std::string_view text) {
  RuleGroups groups;
  std::vector<GenericHiding> generic;
  std::set<std::string> global_exceptions;
  std::map<std::string, std::vector<std::string>> domain_exceptions;
  uint64_t skipped = 0;
  split_any(text, "\n", [&](std::string_view raw) {
    auto line = trim_unicode_space(raw);  // a carriage return before the line feed is white space too
    if (line.empty() || line[0] == '!' || line[0] == '[') return;
    auto hash = line.find('#');
    bool network = hash == std::string_view::npos;
    if (!network) {
      // "#" marks hiding only after a possibly empty domain list. "a.com##.ad" passes, while
      // "||a.com/#x" has "|" and "/" before it and is a network filter.
      network = !std::ranges::all_of(line.substr(0, hash), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == ',' ||
               c == '-' || c == '.' || c == '_' || c == '~';
      });
    }
    if (network) {
      if (!compile_network_rule(line, groups)) ++skipped;
      return;
    }
    auto rest = line.substr(hash);
    // Markers of extended hiding, style and script filters, which have no counterpart in content
    // rules. They are tested before the plain markers so that they are counted as skipped and not
    // read as network patterns.
    for (std::string_view extended : {"#@?#", "#@$#", "#?#", "#$#", "#%#"}) {
      if (rest.starts_with(extended)) {
        ++skipped;
        return;
      }
    }
    auto domains = parse_domain_list(line.substr(0, hash));
    if (rest.starts_with("#@#")) {
      std::string selector(trim_unicode_space(rest.substr(3)));
      if (domains.if_domains.empty()) {
        global_exceptions.insert(selector);
      } else {
        // Keyed by the trimmed selector text, so an exception must spell the selector exactly as
        // the hiding rule does.
        auto& list = domain_exceptions[selector];
        list.insert(list.end(), domains.if_domains.begin(), domains.if_domains.end());
      }
      return;
    }
    // A lone "#" after domain-like text, as in "page#top", is part of an address.
    if (!rest.starts_with("##")) {
      if (!compile_network_rule(line, groups)) ++skipped;
      return;
    }
    std::string selector(trim_unicode_space(rest.substr(2)));
    if (is_selector_refused(selector)) {
      ++skipped;
      return;
    }
    if (!domains.if_domains.empty()) {
      groups.domain_hiding.push_back(
          Json{{"trigger", {{"url-filter", ".*"}, {"if-domain", std::move(domains.if_domains)}}},
               {"action", {{"type", "css-display-none"}, {"selector", selector}}}});
    } else {
      generic.push_back({std::move(selector), std::move(domains.unless_domains)});
    }
  });
  std::vector<Json> generic_rules;
  for (auto& rule : generic) {
    if (global_exceptions.contains(rule.selector)) continue;
    if (auto it = domain_exceptions.find(rule.selector); it != domain_exceptions.end()) {
      rule.unless.insert(rule.unless.end(), it->second.begin(), it->second.end());
    }
    // `std::unique` removes only neighbouring repeats, so the sort must come first. "*b.com" from
    // the rule joined with "*a.com" and "*b.com" from exceptions becomes "*a.com", "*b.com".
    std::ranges::sort(rule.unless);
    rule.unless.erase(std::unique(rule.unless.begin(), rule.unless.end()), rule.unless.end());
    Json trigger = {{"url-filter", ".*"}};
    if (!rule.unless.empty()) trigger["unless-domain"] = rule.unless;
    generic_rules.push_back(
        Json{{"trigger", std::move(trigger)}, {"action", {{"type", "css-display-none"}, {"selector", rule.selector}}}});
  }
  // The size limit: generic hiding gives way first, then domain hiding, then blocking.
  size_t fixed = groups.generichide_exceptions.size() + groups.elemhide_exceptions.size() + groups.blocking.size() +
                 groups.network_exceptions.size() + groups.document_exceptions.size();
  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round.
  size_t room = fixed > kMaxFilterRules ? 0 : kMaxFilterRules - fixed;
  // Keeps the rules that came first in the text and counts the dropped ones as skipped.
  auto cut = [&](std::vector<Json>& group, size_t keep) {
    if (group.size() <= keep) return;
    skipped += group.size() - keep;
    group.resize(keep);
  };
  // Domain hiding takes its room first and generic hiding gets the rest. With 139000 fixed rules
  // the room is 1000; 600 domain rules then leave 400 for generic ones.
  cut(groups.domain_hiding, room);
  room -= groups.domain_hiding.size();
  cut(generic_rules, room);
  Json rules = Json::array();
  auto append = [&](std::vector<Json>& group) {
    for (auto& rule : group) rules.push_back(std::move(rule));
  };
  // The order sets the reach of each exception: "generichide" cancels generic hiding only,
  // "elemhide" cancels both kinds of hiding but no blocking, and "document", coming last, cancels
  // everything.
  append(generic_rules);
  append(groups.generichide_exceptions);
  append(groups.domain_hiding);
  append(groups.elemhide_exceptions);
  size_t tail = groups.network_exceptions.size() + groups.document_exceptions.size();
  // True only when the fixed groups alone exceed the limit, and then no hiding rule is left. With
  // 139990 blocking rules and 20 exceptions, blocking is cut to 139980 and 10 are added to
  // `skipped`.
  if (rules.size() + groups.blocking.size() + tail > kMaxFilterRules) {
    size_t used = rules.size() + tail;
    cut(groups.blocking, used > kMaxFilterRules ? 0 : kMaxFilterRules - used);
  }
  append(groups.blocking);
  append(groups.network_exceptions);
  append(groups.document_exceptions);
  // The two counts differ in kind: one filter can produce two rules, and `skipped` adds refused
  // lines to rules cut for size.
  return CompiledList{dump(rules), rules.size(), skipped};
}

// Each entry that is only a host compiles to one rule. The last one has a path before its "^", so
// it compiles to two.
std::string_view builtin_filter_text() {
  return "! q7 built-in tracker and ad list.\n"
         "! Blocks only loads of well-known ad and tracking services made from other sites, so that blocking\n"
         "! works from the first launch and offline.\n"
         "! The downloadable lists EasyList and EasyPrivacy cover the rest once they are downloaded.\n"
         "! Adblock Plus syntax, converted by the same code as those lists.\n"
         "||doubleclick.net^$third-party\n"
         "||googlesyndication.com^$third-party\n"
         "||googleadservices.com^$third-party\n"
         "||google-analytics.com^$third-party\n"
         "||googletagmanager.com^$third-party\n"
         "||googletagservices.com^$third-party\n"
         "||adservice.google.com^$third-party\n"
         "||connect.facebook.net^$third-party\n"
         "||pixel.facebook.com^$third-party\n"
         "||analytics.twitter.com^$third-party\n"
         "||ads-twitter.com^$third-party\n"
         "||bat.bing.com^$third-party\n"
         "||ads.linkedin.com^$third-party\n"
         "||px.ads.linkedin.com^$third-party\n"
         "||analytics.tiktok.com^$third-party\n"
         "||ct.pinterest.com^$third-party\n"
         "||sc-static.net^$third-party\n"
         "||adnxs.com^$third-party\n"
         "||adsrvr.org^$third-party\n"
         "||amazon-adsystem.com^$third-party\n"
         "||criteo.com^$third-party\n"
         "||criteo.net^$third-party\n"
         "||pubmatic.com^$third-party\n"
         "||rubiconproject.com^$third-party\n"
         "||openx.net^$third-party\n"
         "||casalemedia.com^$third-party\n"
         "||indexww.com^$third-party\n"
         "||smartadserver.com^$third-party\n"
         "||adform.net^$third-party\n"
         "||bidswitch.net^$third-party\n"
         "||contextweb.com^$third-party\n"
         "||sharethrough.com^$third-party\n"
         "||triplelift.com^$third-party\n"
         "||teads.tv^$third-party\n"
         "||yieldmo.com^$third-party\n"
         "||media.net^$third-party\n"
         "||moatads.com^$third-party\n"
         "||scorecardresearch.com^$third-party\n"
         "||quantserve.com^$third-party\n"
         "||chartbeat.com^$third-party\n"
         "||hotjar.com^$third-party\n"
         "||mouseflow.com^$third-party\n"
         "||crazyegg.com^$third-party\n"
         "||fullstory.com^$third-party\n"
         "||clarity.ms^$third-party\n"
         "||mixpanel.com^$third-party\n"
         "||segment.io^$third-party\n"
         "||amplitude.com^$third-party\n"
         "||heap.io^$third-party\n"
         "||newrelic.com^$third-party\n"
         "||nr-data.net^$third-party\n"
         "||bluekai.com^$third-party\n"
         "||demdex.net^$third-party\n"
         "||krxd.net^$third-party\n"
         "||exelator.com^$third-party\n"
         "||taboola.com^$third-party\n"
         "||outbrain.com^$third-party\n"
         "||revcontent.com^$third-party\n"
         "||mgid.com^$third-party\n"
         "||facebook.com/tr^$third-party\n";
}

// Threads that arrive during the first call wait for the parse to finish. The list is not changed
// afterwards, so the returned reference can be read without a lock.
const CompiledList& builtin_filter_list() {
  static std::once_flag once;
  static CompiledList list;
  std::call_once(once, [] { list = parse_filter_list(builtin_filter_text()); });
  return list;
}

}  // namespace q7::browser
