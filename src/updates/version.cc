#include "updates/version.h"

#include <charconv>

namespace q7::updates {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return !(all_digits(s) && s.size() > 1 && s.front() == '0');
}

std::vector<std::string> split_identifiers(std::string_view s, bool& ok) {
  std::vector<std::string> parts;
  while (true) {
    auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    if (!valid_identifier(piece)) {
      ok = false;
      return {};
    }
    parts.emplace_back(piece);
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemVer version;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    if (version.build.empty()) return std::nullopt;
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    bool ok = true;
    version.pre_release = split_identifiers(text.substr(dash + 1), ok);
    if (!ok) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::optional<uint64_t> parts[3];
  for (auto& part : parts) {
    auto dot = text.find('.');
    part = number(text.substr(0, dot));
    if (!part) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (dot == std::string_view::npos && &part != &parts[2]) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  version.major = *parts[0];
  version.minor = *parts[1];
  version.patch = *parts[2];
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto three_way = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return three_way(a.pre_release.empty(), b.pre_release.empty());
  }
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    bool x_num = all_digits(x), y_num = all_digits(y);
    int c;
    if (x_num && y_num) {
      c = x.size() != y.size() ? three_way(x.size(), y.size()) : three_way(x, y);
    } else if (x_num != y_num) {
      c = x_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = three_way(x, y);
    }
    if (c) return c;
  }
  return three_way(a.pre_release.size(), b.pre_release.size());
}

bool release_is_newer(const SemVer& running, const SemVer& release) { return compare_semver(release, running) > 0; }

}  // namespace q7::updates
