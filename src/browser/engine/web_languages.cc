#include "browser/engine/web_languages.h"

#include <algorithm>
#include <cctype>

namespace q7::browser {

namespace {

bool alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A locale name as a tag: its encoding (".UTF-8") and modifier ("@euro") dropped, "_" as "-", the language in
// lower case and a two-letter region in upper case. Empty when it is not shaped as a tag.
std::string tag_of(std::string name) {
  name = name.substr(0, name.find_first_of(".@"));
  std::ranges::replace(name, '_', '-');
  std::string out;
  std::size_t start = 0;
  for (int part = 0; start <= name.size(); ++part) {
    auto end = std::min(name.find('-', start), name.size());
    std::string piece = name.substr(start, end - start);
    bool ok = part == 0 ? piece.size() >= 2 && piece.size() <= 3 && std::ranges::all_of(piece, alpha)
                        : piece.size() >= 2 && piece.size() <= 8 && std::ranges::all_of(piece, alnum);
    if (!ok) return "";
    for (auto& c : piece) {
      auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(part == 1 && piece.size() == 2 ? std::toupper(u) : part == 0 ? std::tolower(u) : c);
    }
    out += (part == 0 ? "" : "-") + piece;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> web_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (const auto& name : locale_names) {
    auto tag = tag_of(name);
    if (!tag.empty() && std::ranges::find(out, tag) == out.end()) out.push_back(tag);
  }
  if (out.empty()) out.emplace_back("en-US");
  return out;
}

}  // namespace q7::browser
