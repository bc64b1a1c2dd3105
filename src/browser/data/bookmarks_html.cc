/*
 * Reads a bookmark page in one forward scan and writes a bookmark tree back out in the same form.
 * The parser finds tags in a lower-cased copy of the input and takes titles and attribute values
 * from the original at the same offsets, so lowering must keep the byte length. A heading waits as
 * a pending folder until a list opens, open folders sit on a stack, and a closed folder goes to
 * the one below it or becomes the bar. Titles and attribute values are decoded on the way in, and
 * the writer escapes titles and addresses to match.
 */
#include "browser/data/bookmarks_html.h"

#include <charconv>

#include "browser/data/bookmarks_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace q7::browser {
namespace {

// The stack's bottom entry is the page itself, so the `size > kMaxStack` test lets 64 nested
// folders open and refuses the 65th.
constexpr size_t kMaxStack = 64;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Takes the text between & and the semicolon: `#65` and `#x41` both give U+0041. Bad digits,
// 32-bit overflow, surrogates and values past U+10FFFF give nothing, and the caller then keeps the
// reference as written.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // std::from_chars accepts no plus sign, so a single one is dropped first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The end check refuses trailing characters: `#12z` parses as 12 but stops before the z.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return char32_t(value);
}

// The tag name: up to the first white space (ASCII suffices here: the names matched are ASCII).
std::string_view tag_name(std::string_view lower_tag) {
  size_t end = 0;
  while (end < lower_tag.size()) {
    // Each step takes at least one byte, so a sequence length of 0 cannot stall the loop.
    size_t len = std::max<size_t>(1, utf8_sequence_length(lower_tag, end));
    if (!trim_unicode_space(lower_tag.substr(end, len)).size()) break;
    end += len;
  }
  return lower_tag.substr(0, end);
}

// The next position of a closing tag at or after a position that only grows from call to call. Each text
// position is searched at most once, so a file of n unclosed links costs n steps instead of n searches to its end.
class NextMarker {
 public:
  NextMarker(std::string_view text, std::string_view marker) : text_(text), marker_(marker) {}

  // With a marker at 100, from(10) searches, from(50) returns 100 without searching, and from(101)
  // searches again. A result of npos is kept as well, so calls after the last marker cost nothing.
  size_t from(size_t start) {
    // The last answer still holds unless the start has moved past it: nothing lay between its search start and it.
    if (searched_ && (found_ == std::string_view::npos || found_ >= start) && start >= searched_from_) return found_;
    searched_ = true;
    searched_from_ = start;
    found_ = text_.find(marker_, start);
    return found_;
  }

 private:
  // Only a view: the searched text must outlive this object and stay unchanged.
  std::string_view text_;
  std::string_view marker_;
  bool searched_ = false;
  size_t searched_from_ = 0;
  size_t found_ = std::string_view::npos;
};

// A folder whose list is still open; its children gather here until close_list moves them into a
// finished node.
struct OpenFolder {
  std::string title;
  bool toolbar = false;
  std::vector<BookmarkNode> children;
};

// A url makes a node a link, children without a url make it a folder, and a node with neither is
// left out. Dates are cut to the seconds that the parser multiplies back: 1700000000123 is written
// as 1700000000 and read as 1700000000000.
void write_nodes(const std::vector<BookmarkNode>& nodes, size_t depth, std::string& out) {
  std::string indent(depth * 4, ' ');
  for (const auto& n : nodes) {
    if (n.url) {
      out += indent + "<DT><A HREF=\"" + escape_html(*n.url) + "\" ADD_DATE=\"" + std::to_string(n.added / 1000) +
             "\">" + escape_html(n.title) + "</A>\n";
    } else if (n.children) {
      out += indent + "<DT><H3 ADD_DATE=\"" + std::to_string(n.added / 1000) + "\">" + escape_html(n.title) +
             "</H3>\n" + indent + "<DL><p>\n";
      write_nodes(*n.children, depth + 1, out);
      out += indent + "</DL><p>\n";
    }
  }
}

}  // namespace

std::string decode_html_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, amp - at);
    size_t semi = text.find(';', amp);
    // Set before the checks, so a failed reference emits only its & and the text after it is
    // scanned again: `&&lt;` gives `&<`.
    at = amp + 1;
    // The limit still fits `&#x10FFFF;`, whose semicolon is 9 bytes on, and keeps a plain & from
    // pairing with a semicolon far along the text.
    if (semi == std::string_view::npos || semi - amp > 10) {
      out += '&';
      continue;
    }
    auto name = text.substr(amp + 1, semi - amp - 1);
    std::optional<std::string> replacement;
    if (name == "lt")
      replacement = "<";
    else if (name == "gt")
      replacement = ">";
    else if (name == "amp")
      replacement = "&";
    else if (name == "quot")
      replacement = "\"";
    else if (name == "apos" || name == "#39")
      replacement = "'";
    else if (name == "nbsp")
      replacement = " ";
    else if (auto c = numeric_reference(name)) {
      replacement.emplace();
      append_utf8(*replacement, *c);
    }
    if (!replacement) {
      out += '&';
      continue;
    }
    out += *replacement;
    // Resuming after the semicolon means output is not decoded twice: `&amp;lt;` gives `&lt;`.
    at = semi + 1;
  }
  return out;
}

std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
  auto lower = ascii_lower(tag);
  auto needle = ascii_lower(name) + "=";
  size_t from = 0;
  while (true) {
    size_t at = lower.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    // A match must start the tag text or follow white space, so HREF is not found inside
    // `DATA-HREF=`.
    if (at != 0 && !ascii_space(lower[at - 1])) {
      from = at + 1;
      continue;
    }
    auto value = tag.substr(at + needle.size());
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      auto close = value.find(value[0], 1);
      // For `"abc" X` the closing quote is at 4, which leaves the 3 characters from 1. An unclosed
      // quote takes the rest of the tag.
      return decode_html_entities(
          value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    size_t end = 0;
    while (end < value.size() && value[end] != '>') {
      size_t len = std::max<size_t>(1, utf8_sequence_length(value, end));
      if (trim_unicode_space(value.substr(end, len)).empty()) break;
      end += len;
    }
    return decode_html_entities(value.substr(0, end));
  }
}

std::expected<ImportedLists, std::string> parse_netscape_bookmarks(std::string_view text) {
  auto lower = ascii_lower(text);
  if (lower.find("<dl") == std::string::npos ||
      (lower.find("<a ") == std::string::npos && lower.find("<h3") == std::string::npos)) {
    return std::unexpected("not a bookmarks HTML file (export one from a browser: Bookmarks \u203a Export)");
  }
  std::vector<OpenFolder> stack(1);
  std::optional<OpenFolder> pending;
  bool root_seen = false;
  std::optional<std::vector<BookmarkNode>> bar;
  // Finishes the top folder. The first toolbar folder to close gives its children to the bar and
  // loses its title; later ones become ordinary folders. The bottom entry is not popped, so
  // surplus closing tags do nothing.
  auto close_list = [&] {
    if (stack.size() < 2) return;
    OpenFolder top = std::move(stack.back());
    stack.pop_back();
    if (!bar && top.toolbar) {
      bar = std::move(top.children);
      return;
    }
    stack.back().children.push_back(BookmarkNode{"", std::move(top.title), std::nullopt, std::move(top.children), 0});
  };
  NextMarker heading_end(lower, "</h3");
  NextMarker link_end(lower, "</a");
  size_t at = 0;
  while (true) {
    size_t open = lower.find('<', at);
    if (open == std::string::npos) break;
    size_t close = lower.find('>', open + 1);
    if (close == std::string::npos) break;
    at = close + 1;
    if (close == open + 1) continue;
    std::string_view tag_lower = std::string_view(lower).substr(open + 1, close - open - 1);
    std::string_view tag = text.substr(open + 1, close - open - 1);
    auto name = tag_name(tag_lower);
    if (name == "h3") {
      size_t end = heading_end.from(close + 1);
      std::string title;
      if (end != std::string::npos) {
        title = decode_html_entities(text.substr(close + 1, end - close - 1));
        // The scan resumes at the closing tag, so markup inside a title is not read as list
        // structure. Without a closing tag the title stays empty and the scan continues after the
        // opening one.
        at = end;
      }
      auto flag = tag_attribute(tag, "PERSONAL_TOOLBAR_FOLDER");
      pending = OpenFolder{std::move(title), flag && ascii_lower(*flag) == "true", {}};
    } else if (name == "dl") {
      // The first list without a heading is the page's own and maps to the stack's bottom entry. A
      // later one is pushed as "Folder", so that its closing tag has an entry of its own to pop.
      if (!pending && !root_seen) {
        root_seen = true;
        continue;
      }
      if (stack.size() > kMaxStack) return std::unexpected("the bookmarks file nests too deep");
      if (pending) {
        stack.push_back(std::move(*pending));
        pending.reset();
      } else {
        stack.push_back(OpenFolder{"Folder", false, {}});
      }
    } else if (name == "/dl") {
      close_list();
    } else if (name == "a") {
      size_t end = link_end.from(close + 1);
      std::string title;
      if (end != std::string::npos) {
        title = decode_html_entities(text.substr(close + 1, end - close - 1));
        at = end;
      }
      auto href = tag_attribute(tag, "HREF");
      if (!href) continue;
      uint64_t added = 0;
      if (auto date = tag_attribute(tag, "ADD_DATE")) {
        // The bound keeps the change from seconds to milliseconds from overflowing; an unreadable
        // or larger date leaves 0.
        if (auto seconds = read_u64(*date); seconds && *seconds <= UINT64_MAX / 1000) added = *seconds * 1000;
      }
      stack.back().children.push_back(BookmarkNode{"", std::move(title), std::move(href), std::nullopt, added});
    }
  }
  while (stack.size() > 1) close_list();
  auto& root = stack.front().children;
  for (size_t i = 0; i < root.size(); ++i) {
    if (root[i].children && (root[i].title == "Other bookmarks" || root[i].title == "Other Bookmarks")) {
      // The children are moved out first because erase destroys the node that holds them. [A,
      // Other bookmarks{X, Y}, B] becomes [A, X, Y, B]; the loop then ends, so only the first such
      // folder is opened up.
      auto inner = std::move(*root[i].children);
      root.erase(root.begin() + static_cast<ptrdiff_t>(i));
      root.insert(root.begin() + static_cast<ptrdiff_t>(i), std::make_move_iterator(inner.begin()),
                  std::make_move_iterator(inner.end()));
      break;
    }
  }
  return ImportedLists{bar.value_or(std::vector<BookmarkNode>{}), std::move(root)};
}

std::string export_netscape_bookmarks(const BookmarkTree& tree) {
  std::string out =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
      "<!-- Exported by q7. -->\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<TITLE>Bookmarks</TITLE>\n"
      "<H1>Bookmarks</H1>\n"
      "<DL><p>\n";
  // The bar carries the attribute the parser looks for, while the other list is written directly
  // under the page's root, where the parser collects `other`.
  if (const auto* bar = find_bookmark_node(tree.roots, "bar")) {
    out += "    <DT><H3 PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks bar</H3>\n    <DL><p>\n";
    if (bar->children) write_nodes(*bar->children, 2, out);
    out += "    </DL><p>\n";
  }
  if (const auto* other = find_bookmark_node(tree.roots, "other"); other && other->children) {
    write_nodes(*other->children, 1, out);
  }
  out += "</DL><p>\n";
  return out;
}

}  // namespace q7::browser
