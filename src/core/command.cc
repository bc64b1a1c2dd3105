/*
 * Builds the refusal texts of commands and converts paths and answers between JSON and bytes. An
 * answer is either an ordinary JSON value, serialized when it is sent, or finished JSON text
 * carried in a tagged binary value; `answer_to_text` and `append_answer_text` tell them apart by
 * the tag and copy finished text as it is.
 */
#include "core/command.h"

#include "core/written_answer.h"
#include "util/utf8.h"

namespace q7 {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<std::string, std::string> path_argument(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // `raw` must be the sole member: an object with a second one is refused as an invalid type.
  auto raw = value.is_object() && value.size() == 1 ? value.find("raw") : value.end();
  if (raw == value.end() || !raw->is_string()) {
    return std::unexpected("invalid type: " + std::string(value.type_name()) +
                           ", expected a string or {\"raw\": string}");
  }
  const auto& text = raw->get_ref<const std::string&>();
  auto bytes = unescape_raw_bytes(text);
  // A NUL is looked for after unescaping, since an escape can produce one that the written text
  // does not show.
  if (!bytes || bytes->find('\0') != std::string::npos) return std::unexpected("invalid raw path: " + text);
  return std::move(*bytes);
}

OrderedJson path_entry(std::string_view path) {
  if (is_valid_utf8(path)) return std::string(path);
  return OrderedJson{{"path", to_valid_utf8(path)}, {"rawPath", escape_raw_bytes(path)}};
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::optional<std::string> nul_text_refusal(std::string_view command, const Json& args,
                                            std::span<const std::string> free_text) {
  auto hit = find_nul_text(args, {}, free_text);
  if (!hit) return std::nullopt;
  std::string where = hit->empty() ? "args" : *hit;
  // Cuts the place down to the top-level argument: `op.paths[0]` gives `op`, and a place without
  // "." or "[" stays whole.
  std::string member = where.substr(0, where.find_first_of(".["));
  return "invalid args `" + member + "` for command `" + std::string(command) + "`: `" + where +
         "` holds a NUL character (U+0000), which no path, file name, program argument or address may hold; "
         "nothing was done";
}

namespace {

// Marks the bytes of a written answer among binary values, which no answer otherwise holds.
constexpr std::uint64_t kWrittenAnswer = 0x71;

bool is_written(const OrderedJson& answer) {
  return answer.is_binary() && answer.get_binary().has_subtype() && answer.get_binary().subtype() == kWrittenAnswer;
}

}  // namespace

// The text is not parsed here, so the caller must pass complete, valid JSON.
OrderedJson written_answer(std::string_view compact_json) {
  return OrderedJson::binary(OrderedJson::binary_t::container_type(compact_json.begin(), compact_json.end()),
                             kWrittenAnswer);
}

std::string answer_to_text(const OrderedJson& answer) {
  if (!is_written(answer)) return to_compact(answer);
  const auto& bytes = answer.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

void append_answer_text(std::string& out, const OrderedJson& answer) {
  if (!is_written(answer)) {
    out += to_compact(answer);
    return;
  }
  const auto& bytes = answer.get_binary();
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

CommandResult text_answer(std::string_view compact_json) {
  // Parsing gives an ordinary value whose members can be read, and turns malformed text into the
  // call's error.
  auto value = parse_ordered_json(compact_json);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

}  // namespace q7
