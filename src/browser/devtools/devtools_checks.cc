/*
 * Checks and normalises the arguments of the developer tool actions, and names and shapes what
 * they give back. The functions are independent and keep no state: a check returns the finished
 * value or a sentence that tells the caller what is accepted. The helpers at the top serve those
 * sentences. Paper sizes resolved here are in points with landscape already applied, which is how
 * the page planning takes them.
 */
#include "browser/devtools/devtools_checks.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "browser/address/url.h"
#include "browser/devtools/netlog.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

std::string devtools_in_quotes(std::string_view text) { return "\xE2\x80\x9C" + std::string(text) + "\xE2\x80\x9D"; }

// The shortest digits that read back as the same number: 150.0 gives "150" and 0.1 gives "0.1".
std::string devtools_shortest(double v) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

}  // namespace

// Builds a rule from the arguments, stopping at the first bad one. The pattern is only trimmed and
// checked for being empty; `method`, `headers` and `times` are not validated.
std::expected<RouteRule, std::string> build_route_rule(
    uint32_t id, std::string_view url, const std::optional<std::string>& answer,
    const std::optional<std::string>& method, std::optional<uint16_t> status, const std::optional<Json>& headers,
    const std::optional<std::string>& body, std::optional<uint32_t> times) {
  auto pattern = trim_ascii_space(url);
  if (pattern.empty()) {
    return std::unexpected(std::string("url: a glob (https://api.example.com/v1/*), /regex/ or text the URL contains"));
  }
  std::string action;
  if (answer) {
    if (*answer != "fulfill" && *answer != "block") {
      return std::unexpected("answer is fulfill or block (got " + devtools_in_quotes(*answer) + ")");
    }
    action = *answer;
  } else {
    // Without an explicit answer, a status or a body implies "fulfill"; headers alone do not, so
    // they give "block".
    action = status || body ? "fulfill" : "block";
  }
  if (status && (*status < 200 || *status > 599)) return std::unexpected(std::string("status is 200–599"));
  // Counts bytes, not characters; exactly 1048576 still passes.
  if (body && body->size() > 1048576) return std::unexpected(std::string("body is larger than 1024 kB"));
  RouteRule rule{.id = id, .url = std::string(pattern), .action = action};
  if (method) {
    std::string upper = *method;
    for (auto& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    rule.method = upper;
  }
  // Only a fulfilling rule carries a status, 200 by default; one passed with "block" is dropped
  // after its range check.
  if (action == "fulfill") rule.status = status.value_or(200);
  rule.headers = headers;
  rule.body = body;
  rule.times = times;
  return rule;
}

std::expected<void, std::string> require_clean_session_for_routes(const SessionSpec& session) {
  if (session.kind == SessionSpec::Kind::kClean) return {};
  return std::unexpected(std::string(
      R"(browser.route works in clean tabs only (browser.open {session: {kind: "clean"}}): it changes what a site's pages get)"));
}

std::expected<SaveFormat, std::string> parse_save_format(std::string_view text) {
  if (text == "pdf") return SaveFormat::kPdf;
  if (text == "webarchive") return SaveFormat::kWebArchive;
  if (text == "html") return SaveFormat::kHtml;
  return std::unexpected("format is webarchive or html (got " + devtools_in_quotes(text) + "); a PDF is browser.pdf");
}

std::expected<PdfPaper, std::string> resolve_pdf_paper(const std::optional<std::string>& paper, bool landscape,
                                                       std::optional<double> margin) {
  struct Size {
    const char* name;
    double w, h;
  };
  // Portrait sizes in points, 72 to the inch: A4's 210 mm / 25.4 × 72 = 595.28.
  static constexpr std::array<Size, 5> kPapers = {{{"a4", 595.28, 841.89},
                                                   {"letter", 612, 792},
                                                   {"legal", 612, 1008},
                                                   {"a3", 841.89, 1190.55},
                                                   {"a5", 419.53, 595.28}}};
  // Only a missing `paper` means A4; a blank one is looked up as it is and refused.
  std::string name(paper ? trim_ascii_space(*paper) : "a4");
  for (auto& c : name) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const Size* size = nullptr;
  for (const auto& p : kPapers) {
    if (name == p.name) size = &p;
  }
  if (!size) return std::unexpected("paper is a4, letter, legal, a3, a5 (got " + devtools_in_quotes(name) + ")");
  double m = margin.value_or(36);
  // The negated range also refuses NaN. Even the largest margin leaves room on the narrowest
  // paper: 419.53 - 2 × 144 = 131.53 points.
  if (!(m >= 0 && m <= 144)) return std::unexpected("margin is 0–144 points (got " + devtools_shortest(m) + ")");
  PdfPaper out{.name = name, .width = size->w, .height = size->h, .margin = m, .landscape = landscape};
  if (landscape) std::swap(out.width, out.height);
  return out;
}

std::optional<std::string> http_url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty()) {
    return std::nullopt;
  }
  return parsed->host;
}

// Answers a refusal for each address; the check only chooses which text fits.
std::string read_cookies_refusal(std::string_view url) {
  if (!http_url_host(url)) return std::string(url) + " is not a website (cookies belong to http(s) sites)";
  return R"(reading cookies is not available in this version of q7 — browser.eval {expression: "document.cookie"} shows the ones the page can read)";
}

// Makes a file name from the title, else the host, else "page". Cleaning comes before the cut, so
// the length limit applies to what is left.
std::string page_file_name(std::string_view title, std::string_view url, std::string_view extension) {
  std::string base(trim_ascii_space(title));
  if (base.empty()) {
    auto parsed = parse_url(url);
    base = parsed && parsed->host ? *parsed->host : "";
    if (base.empty()) base = "page";
  }
  std::string cleaned;
  for (size_t i = 0; i < base.size(); ++i) {
    auto c = static_cast<unsigned char>(base[i]);
    // Path separators are among these, so a title cannot name another folder: "a/b: c" ends up as
    // "a b c".
    bool bad = std::string_view("\"*/:<>?\\|").find(char(c)) != std::string_view::npos || c < 0x20 || c == 0x7F;
    // U+0080 to U+009F are control characters of two bytes in UTF-8, 0xC2 and a second byte equal
    // to the code. Both bytes become one space; replacing only one would leave invalid text.
    // Others after 0xC2, such as U+00A0, are kept.
    if (c == 0xC2 && i + 1 < base.size() && static_cast<unsigned char>(base[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(base[i + 1]) >= 0x80) {
      cleaned += ' ';
      ++i;
      continue;
    }
    cleaned += bad ? ' ' : char(c);
  }
  // Runs of white space become one space; leading dots go.
  std::string joined;
  for (char c : cleaned) {
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (space) {
      // Skipping spaces while `joined` is empty also strips them from the front.
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined += c;
    }
  }
  size_t dots = joined.find_first_not_of('.');
  // Trimmed again because a space may follow the dots: ".. report" becomes "report". A name of
  // dots alone falls back to "page".
  joined = dots == std::string::npos ? "" : trim_ascii_space(joined.substr(dots));
  if (joined.empty()) joined = "page";
  auto cut = cut_chars(joined, 80);
  if (cut.size() != joined.size())
    cut = trim_ascii_space(cut.substr(0, cut.size() - 3));  // drop the "…" and end spaces
  // Added after the cut, so a long title cannot cost the file its extension; `extension` comes
  // without its dot.
  return cut + "." + std::string(extension);
}

Json network_source_record(const Json& live, std::string_view bytes, uint64_t max) {
  // Empty or non-UTF-8 bytes leave the live record as it is; the loop below relies on whole
  // sequences.
  if (bytes.empty() || !is_valid_utf8(bytes)) return live;
  // Characters as the page counts them: a code point above U+FFFF is two. The cut keeps code points whole.
  uint64_t chars = 0;
  size_t cut = bytes.size();
  for (size_t at = 0; at < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, at);
    uint64_t units = n == 4 ? 2 : 1;
    // `cut` still at the end means no cut was chosen yet. Counting goes on past it, so `chars` is
    // the full length: "a😀b" with `max` 2 keeps "a", as the emoji would make 3, and reports 4
    // characters, truncated.
    if (chars + units > max && cut == bytes.size()) cut = at;
    chars += units;
    at += n;
  }
  Json record = live;
  record["from"] = "network";
  record["chars"] = chars;
  record["truncated"] = chars > max;
  record["text"] = std::string(bytes.substr(0, cut));
  return record;
}

}  // namespace q7::browser
