#include "browser/page/mhtml.h"

#include <algorithm>
#include <cctype>

#include "util/base64.h"
#include "util/text.h"

namespace q7::browser {
namespace {

// Headers of one MIME entity: names lower-cased, folded lines joined.
struct MimeHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string get(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
};

// The next line without its ending ("\r\n" or "\n"); `at` moves past it.
std::string_view next_line(std::string_view text, size_t& at) {
  size_t end = text.find('\n', at);
  std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Reads headers up to the blank line; `at` moves to the first byte of the body.
MimeHeaders read_headers(std::string_view text, size_t& at) {
  MimeHeaders headers;
  while (at < text.size()) {
    auto line = next_line(text, at);
    if (line.empty()) break;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.fields.empty()) {
      headers.fields.back().second += " " + std::string(trim_line_blanks(line));
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.fields.emplace_back(ascii_lower(trim_line_blanks(line.substr(0, colon))),
                                std::string(trim_line_blanks(line.substr(colon + 1))));
  }
  return headers;
}

// The boundary parameter of a multipart content type, quoted or not.
std::optional<std::string> boundary_of(std::string_view type) {
  auto lower = ascii_lower(type);
  if (!lower.starts_with("multipart/")) return std::nullopt;
  for (size_t at = lower.find("boundary"); at != std::string::npos; at = lower.find("boundary", at + 1)) {
    size_t i = at + 8;
    while (i < type.size() && type[i] == ' ') ++i;
    if (i >= type.size() || type[i] != '=') continue;
    ++i;
    while (i < type.size() && type[i] == ' ') ++i;
    std::string value;
    if (i < type.size() && type[i] == '"') {
      auto close = type.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = std::string(type.substr(i + 1, close - i - 1));
    } else {
      auto end = type.find_first_of("; \t", i);
      value = std::string(type.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    }
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Base64 as mail writes it: line breaks and other stray bytes are passed over, decoding ends at padding.
std::string decode_base64_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    int v = base64_digit(static_cast<char>(c));
    if (v < 0) continue;
    bits = (bits << 6) | uint32_t(v);
    if (++count == 4) {
      out += char((bits >> 16) & 0xFF);
      out += char((bits >> 8) & 0xFF);
      out += char(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += char((bits >> 4) & 0xFF);
  if (count == 3) {
    out += char((bits >> 10) & 0xFF);
    out += char((bits >> 2) & 0xFF);
  }
  return out;
}

// Quoted-printable: "=XX" bytes and soft line breaks ("=" at a line's end); anything malformed stays as it is.
std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;
      continue;
    }
    int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (lo < 0) {
      out += '=';
      continue;
    }
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<MhtmlArchive> MhtmlArchive::read(std::string_view bytes) {
  size_t at = 0;
  auto top = read_headers(bytes, at);
  auto boundary = boundary_of(top.get("content-type"));
  if (!boundary) return std::nullopt;
  const std::string delimiter = "--" + *boundary;
  MhtmlArchive archive;
  // Each part runs from the line after a delimiter line to the line break before the next one.
  size_t start = bytes.find(delimiter, at);
  while (start != std::string_view::npos) {
    size_t after = start + delimiter.size();
    if (bytes.substr(after, 2) == "--") break;  // the closing delimiter
    size_t body_at = bytes.find('\n', after);
    if (body_at == std::string_view::npos) break;
    ++body_at;
    size_t next = bytes.find("\n" + delimiter, body_at);
    size_t end = next == std::string_view::npos ? bytes.size() : next;
    if (end > body_at && bytes[end - 1] == '\r') --end;
    std::string_view part = bytes.substr(body_at, end - body_at);
    size_t content = 0;
    auto headers = read_headers(part, content);
    auto location = headers.get("content-location");
    if (!location.empty()) {
      auto encoding = ascii_lower(headers.get("content-transfer-encoding"));
      auto body = part.substr(std::min(content, part.size()));
      std::string decoded = encoding == "base64"             ? decode_base64_lines(body)
                            : encoding == "quoted-printable" ? decode_quoted_printable(body)
                                                             : std::string(body);
      archive.parts_.emplace_back(std::move(location), std::move(decoded));
    }
    start = next == std::string_view::npos ? next : next + 1;
  }
  return archive;
}

std::vector<ArchiveResource> MhtmlArchive::resources() const {
  std::vector<ArchiveResource> out;
  out.reserve(parts_.size());
  for (const auto& [url, bytes] : parts_) out.emplace_back(url, bytes);
  return out;
}

}  // namespace q7::browser
