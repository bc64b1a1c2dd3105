#include "agents/json_splice.h"

#include <vector>

#include "util/json.h"

namespace q7::agents {
namespace {

struct SpliceMember {
  std::string key;
  size_t key_begin = 0;
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct SpliceObject {
  size_t open = 0;   // the `{`
  size_t close = 0;  // the `}`
  std::vector<SpliceMember> members;
};

bool splice_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t splice_skip_space(std::string_view text, size_t at) {
  while (at < text.size() && splice_is_space(text[at])) ++at;
  return at;
}

std::optional<size_t> splice_string_end(std::string_view text, size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::nullopt;
}

std::optional<size_t> splice_value_end(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') return splice_string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        auto end = splice_string_end(text, at);
        if (!end) return std::nullopt;
        at = *end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return at + 1;
      }
    }
    return std::nullopt;
  }
  while (at < text.size() && !splice_is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  return at;
}

std::optional<SpliceObject> splice_read_object(std::string_view text, size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  SpliceObject object{.open = open, .close = 0, .members = {}};
  size_t at = splice_skip_space(text, open + 1);
  if (at < text.size() && text[at] == '}') {
    object.close = at;
    return object;
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    auto key_end = splice_string_end(text, at);
    if (!key_end) return std::nullopt;
    auto key = parse_json(text.substr(at, *key_end - at));
    if (!key || !key->is_string()) return std::nullopt;
    size_t colon = splice_skip_space(text, *key_end);
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
    size_t value_begin = splice_skip_space(text, colon + 1);
    auto value_end = splice_value_end(text, value_begin);
    if (!value_end) return std::nullopt;
    object.members.push_back({key->get<std::string>(), at, value_begin, *value_end});
    at = splice_skip_space(text, *value_end);
    if (at < text.size() && text[at] == ',') {
      at = splice_skip_space(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}') {
      object.close = at;
      return object;
    }
    return std::nullopt;
  }
}

std::optional<SpliceObject> splice_root(std::string_view text) {
  auto root = splice_read_object(text, splice_skip_space(text, 0));
  if (!root || splice_skip_space(text, root->close + 1) != text.size()) return std::nullopt;
  return root;
}

const SpliceMember* splice_find(const SpliceObject& object, std::string_view key) {
  for (const SpliceMember& member : object.members) {
    if (member.key == key) return &member;
  }
  return nullptr;
}

// The blanks that start the line holding `at`.
std::string splice_line_indent(std::string_view text, size_t at) {
  size_t start = text.rfind('\n', at);
  start = start == std::string_view::npos ? 0 : start + 1;
  size_t end = start;
  while (end < at && (text[end] == ' ' || text[end] == '\t')) ++end;
  return std::string(text.substr(start, end - start));
}

bool splice_has_newline(std::string_view text, size_t from, size_t to) {
  return text.substr(from, to - from).find('\n') != std::string_view::npos;
}

// The file's own line end: CR LF when it uses them.
std::string_view splice_line_end(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// The value laid out on lines that start with `base` and end with `line_end`, or on one line.
std::string splice_render(std::string_view value_json, const JsonIndent& indent, const std::string& base,
                          bool multiline, std::string_view line_end) {
  OrderedJson value = OrderedJson::parse(value_json);
  if (!multiline) return value.dump();
  std::string text = value.dump(indent.width, indent.fill);
  std::string out;
  for (char c : text) {
    if (c != '\n') {
      out += c;
      continue;
    }
    out += line_end;
    out += base;
  }
  return out;
}

// Whether a new member of the object goes on a line of its own.
bool splice_object_multiline(std::string_view text, const SpliceObject& object) {
  if (!object.members.empty()) return splice_has_newline(text, object.open, object.members.front().key_begin);
  // An empty object follows the file: one written on several lines gets its new member on a line of its own.
  size_t end = text.size();
  while (end > 0 && splice_is_space(text[end - 1])) --end;
  return splice_has_newline(text, 0, end);
}

std::string splice_insert(std::string_view text, const SpliceObject& object, std::string_view key,
                          std::string_view value_json, const JsonIndent& indent) {
  const bool multiline = splice_object_multiline(text, object);
  const std::string key_text = Json(std::string(key)).dump();
  const std::string line_end(splice_line_end(text));
  std::string out(text);
  if (object.members.empty()) {
    if (!multiline)
      return out.replace(object.open + 1, object.close - object.open - 1,
                         key_text + ":" + splice_render(value_json, indent, "", false, line_end));
    const std::string base = splice_line_indent(text, object.open);
    const std::string inner = base + std::string(static_cast<size_t>(indent.width), indent.fill);
    return out.replace(object.open + 1, object.close - object.open - 1,
                       line_end + inner + key_text + ": " + splice_render(value_json, indent, inner, true, line_end) +
                           line_end + base);
  }
  const SpliceMember& last = object.members.back();
  if (!multiline) {
    const bool spaced = text[last.value_begin - 1] == ' ';
    return out.insert(last.value_end, std::string(spaced ? ", " : ",") + key_text + (spaced ? ": " : ":") +
                                          splice_render(value_json, indent, "", false, line_end));
  }
  const std::string member_indent = splice_line_indent(text, last.key_begin);
  return out.insert(last.value_end, "," + line_end + member_indent + key_text + ": " +
                                        splice_render(value_json, indent, member_indent, true, line_end));
}

std::string splice_cut(std::string_view text, const SpliceObject& object, size_t index) {
  std::string out(text);
  const auto& members = object.members;
  if (members.size() == 1) return out.erase(object.open + 1, object.close - object.open - 1);
  if (index + 1 < members.size()) {
    return out.erase(members[index].key_begin, members[index + 1].key_begin - members[index].key_begin);
  }
  return out.erase(members[index - 1].value_end, members[index].value_end - members[index - 1].value_end);
}

}  // namespace

std::optional<std::string> splice_json_member(std::string_view text, std::string_view table, std::string_view member,
                                              std::string_view value_json, JsonIndent indent) {
  auto root = splice_root(text);
  if (!root) return std::nullopt;
  const SpliceMember* held = splice_find(*root, table);
  if (held == nullptr) {
    OrderedJson wrapped = OrderedJson::object();
    wrapped[std::string(member)] = OrderedJson::parse(value_json);
    return splice_insert(text, *root, table, wrapped.dump(), indent);
  }
  auto inner = splice_read_object(text, held->value_begin);
  if (!inner) return std::nullopt;
  const SpliceMember* own = splice_find(*inner, member);
  if (own == nullptr) return splice_insert(text, *inner, member, value_json, indent);
  const bool multiline = splice_has_newline(text, inner->open, inner->close);
  std::string out(text);
  return out.replace(
      own->value_begin, own->value_end - own->value_begin,
      splice_render(value_json, indent, splice_line_indent(text, own->key_begin), multiline, splice_line_end(text)));
}

std::optional<std::string> cut_json_member(std::string_view text, std::string_view table, std::string_view member) {
  auto root = splice_root(text);
  if (!root) return std::nullopt;
  for (size_t t = 0; t < root->members.size(); ++t) {
    if (root->members[t].key != table) continue;
    auto inner = splice_read_object(text, root->members[t].value_begin);
    if (!inner) return std::string(text);
    for (size_t m = 0; m < inner->members.size(); ++m) {
      if (inner->members[m].key != member) continue;
      if (inner->members.size() == 1) return splice_cut(text, *root, t);
      return splice_cut(text, *inner, m);
    }
    return std::string(text);
  }
  return std::string(text);
}

std::optional<std::string> cut_json_root_member(std::string_view text, std::string_view key) {
  auto root = splice_root(text);
  if (!root) return std::nullopt;
  for (size_t at = 0; at < root->members.size(); ++at) {
    if (root->members[at].key == key) return splice_cut(text, *root, at);
  }
  return std::string(text);
}

}  // namespace q7::agents
