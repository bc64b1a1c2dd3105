/*
 * Holds the parts of the command line that work on values: building an action's arguments from
 * words, retyping them after a refusal, saving a result's content to a file, and turning JSON
 * answers into text. Apart from save_out_file, which writes a file, the functions only compute,
 * and they keep no state between calls. Fields are looked up through small helpers that take a
 * wrong shape as absent, so an unexpected answer gives thinner text instead of an exception. The
 * image functions share a marker text: one puts it in place of the data, and another later finds
 * it and swaps in the path.
 */
#include "cli/cli_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/settings_schema.h"
#include "util/base64.h"
#include "util/files.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7::cli {
namespace {

// For both kinds of JSON value: results keep their written order, descriptors need none.
template <class J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  // The pointer leads into the object itself and holds only until that member is erased or the
  // object goes away.
  return it == object.end() ? nullptr : &*it;
}

// A missing field, a field of another type and an empty string all come back as empty text; use
// member where the difference matters.
template <class J>
std::string text_of(const J& object, std::string_view key) {
  const J* value = member(object, key);
  return value != nullptr && value->is_string() ? value->template get<std::string>() : std::string();
}

// A list ["a", "b"] becomes `a`, `b`, each in its own backticks. Entries that are not strings are
// skipped, and anything but an array gives empty text.
std::string backticked(const Json& object, std::string_view key) {
  const Json* list = member(object, key);
  std::string out;
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += "`" + item.get<std::string>() + "`";
  }
  return out;
}

// A pipe would end the cell in the Markdown table of render_area_help, so `a|b` is shown as `a/b`.
std::string no_pipes(std::string text) {
  for (char& c : text) {
    if (c == '|') c = '/';
  }
  return text;
}

// Strict: the length must be a multiple of four, and line breaks are not skipped. Each group of
// four digits fills 24 bits, which are cut into three bytes, less one for each padding sign.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding is accepted only in the last two places of the last group. `TQ==` sets pad to 2,
      // so only the top byte is written, 77 or `M`.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      int v = base64_digit(c);
      // The second test catches a digit after padding, as in `TQ=x`.
      if (v < 0 || pad > 0) return std::unexpected("invalid byte at offset " + std::to_string(i + j));
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Creates the file or empties an existing one before writing. If the write fails partway, what was
// written so far stays on disk.
std::expected<void, std::string> write_plain(const std::string& path, std::string_view bytes) {
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return std::unexpected("--out: cannot write " + path + ": " + system_message(errno));
  int error = write_fully(out.get(), bytes);
  // Closing can report a write error that came late, so its result counts too. release() gives up
  // ownership first, or the descriptor would be closed a second time on return.
  if (error == 0 && ::close(out.release()) != 0) error = errno;
  if (error != 0) return std::unexpected("--out: cannot write " + path + ": " + system_message(error));
  return {};
}

// Counts code points by leaving out UTF-8 continuation bytes, which have the form 10xxxxxx: `é` is
// two bytes and counts as one.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Covers Latin, Greek and Cyrillic letters whose lower case is a single code point, by fixed rules
// that do not depend on the locale. Everything else comes back unchanged.
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capital letters without being one.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x178) {
    // In this block capital and small letters alternate, but which of them is even changes along
    // the way: 0x100 goes to 0x101, while 0x139 goes to 0x13A. The code points left out above do
    // not follow the pairing.
    bool even_upper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (even_upper && c % 2 == 0) return c + 1;
    if (odd_upper && c % 2 == 1) return c + 1;
  }
  return c;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // Takes the length from the lead byte. A stray continuation byte matches no pattern and gets
    // length 1, so it is copied as it is.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is also copied byte by byte, which keeps the reads
    // below inside the text.
    if (len == 1 || i + len > text.size()) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For `É`, C3 89 gives 3, then 3 * 64 + 9 = 0xC9, which is lowered to 0xE9.
    char32_t cp = b & (0x7F >> len);
    for (size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    append_utf8(out, lower_code_point(cp));
    i += len;
  }
  return out;
}

// The words are laid over the --args object, so a word replaces a key of the same name there, and
// a later word replaces an earlier one.
std::expected<Json, std::string> build_run_args(const std::optional<std::string>& args_text,
                                                const std::vector<std::string>& words) {
  Json args = Json::object();
  if (args_text) {
    auto parsed = parse_json(*args_text);
    if (!parsed) return std::unexpected("--args is not valid JSON: " + parsed.error().message);
    if (!parsed->is_object()) return std::unexpected("--args must be a JSON object");
    args = std::move(*parsed);
  }
  for (const std::string& word : words) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) return std::unexpected("expected key=value, got `" + word + "`");
    if (eq == 0) return std::unexpected("empty key in `" + word + "`");
    std::string value = word.substr(eq + 1);
    auto parsed = parse_json(value);
    // `count=3` becomes a number and `name=abc`, which is not JSON, stays text. words_read_as_json
    // repeats this split and parse, so the two must change together.
    args[word.substr(0, eq)] = parsed ? std::move(*parsed) : Json(value);
  }
  return args;
}

std::vector<std::pair<std::string, std::string>> words_read_as_json(const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& word : words) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = word.substr(eq + 1);
    auto parsed = parse_json(value);
    // Keeps the text as typed, not the parsed value: `1e3` can then be sent as "1e3" rather than
    // as some spelling of 1000. Words that became strings are left out, as there is nothing to
    // retype.
    if (parsed && !parsed->is_string()) out.emplace_back(word.substr(0, eq), std::move(value));
  }
  return out;
}

// Works from the wording of the refusal. "`query` must be a string; got a number" names query and
// asks for a string, so 404 is replaced by "404". It mends the first argument that fits and
// returns a changed copy, or none if no word is named that way.
std::optional<Json> retyped_for_strings(const Json& args,
                                        const std::vector<std::pair<std::string, std::string>>& read_as_json,
                                        std::string_view refusal) {
  for (const auto& [key, text] : read_as_json) {
    const std::string named = "`" + key + "` must be ";
    const size_t at = refusal.find(named);
    if (at == std::string_view::npos) continue;
    std::string_view wanted = refusal.substr(at + named.size());
    // Cuts the message at the end of its clause, so that "a string" in a later remark or in
    // brackets is not taken as the wanted type.
    wanted = wanted.substr(0, wanted.find_first_of(";\n("));
    if (wanted.find("a string") == std::string_view::npos) continue;
    Json retyped = args;
    retyped[key] = text;
    return retyped;
  }
  return std::nullopt;
}

// A `data` argument the user gave is kept, even when it is false.
void ensure_pdf_data(std::string_view action, Json& args) {
  if ((action == "browser.pdf" || action == "webapps.pdf") && args.is_object() && !args.contains("data")) {
    args["data"] = true;
  }
}

// Moves image data out of the result and into `items`, leaving a short marker behind. Changes
// `value` in place.
void collect_image_contents(OrderedJson& value, std::vector<OrderedJson>& items, int depth) {
  // Goes down to depth 4, counting the result itself as 0, and stops at eight images, so a deep or
  // crowded result is left partly as it was.
  if (depth > 4 || items.size() >= 8) return;
  if (value.is_array()) {
    for (OrderedJson& element : value) collect_image_contents(element, items, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  const OrderedJson* mime = member(value, "mimeType");
  if (mime != nullptr && mime->is_string() && value.contains("data")) {
    const std::string& type = mime->get_ref<const std::string&>();
    if (type.starts_with("image/")) {
      // The data is copied before the next line overwrites it. The marker's opening, "(image ", is
      // what mark_saved_images searches for, so the two texts must stay in step.
      items.push_back(OrderedJson{{"type", "image"}, {"data", value["data"]}, {"mimeType", type}});
      value["data"] = "(image " + std::to_string(items.size()) + " attached to this result)";
      return;
    }
  }
  for (auto& [key, child] : value.items()) collect_image_contents(child, items, depth + 1);
}

// Walks the result after the file is written and puts `saved` with the path where a marker stands.
// It has no depth limit of its own, as it finds only what collect_image_contents left.
void mark_saved_images(OrderedJson& value, const std::string& path) {
  if (value.is_array()) {
    for (OrderedJson& element : value) mark_saved_images(element, path);
    return;
  }
  if (!value.is_object()) return;
  const OrderedJson* data = member(value, "data");
  if (data != nullptr && data->is_string() && data->get_ref<const std::string&>().size() >= 7 &&
      data->get_ref<const std::string&>().starts_with("(image ")) {
    value.erase("data");
    value["saved"] = path;
    return;
  }
  for (auto& [key, child] : value.items()) mark_saved_images(child, path);
}

// Tries the kinds of content in a fixed order: PDF, image, log, then page text. After a successful
// write the content is taken out of the result and the path put in, so the terminal does not print
// it. On failure the result may already hold image markers, so it should not be printed.
std::expected<void, std::string> save_out_file(OrderedJson& result, const std::string& path) {
  OrderedJson* payload = &result;
  // Some answers wrap their payload in a `result` object; the fields are then read from the inner
  // one.
  if (result.is_object() && result.contains("result") && result["result"].is_object()) payload = &result["result"];
  if (payload->is_object() && text_of(*payload, "mimeType") == "application/pdf" &&
      member(*payload, "mimeType")->is_string()) {
    auto bytes = base64_decode(text_of(*payload, "data"));
    if (!bytes) return std::unexpected("--out: bad PDF data: " + bytes.error());
    if (auto written = write_plain(path, *bytes); !written) return written;
    payload->erase("data");
    (*payload)["saved"] = path;
    return {};
  }
  std::vector<OrderedJson> images;
  collect_image_contents(result, images, 0);
  if (!images.empty()) {
    auto bytes = base64_decode(images.front()["data"].is_string() ? images.front()["data"].get<std::string>() : "");
    if (!bytes) return std::unexpected("--out: bad image data: " + bytes.error());
    if (auto written = write_plain(path, *bytes); !written) return written;
    mark_saved_images(result, path);
    return {};
  }
  const std::string no_content = "--out: this result has no image or page text to save";
  if (!result.is_object()) return std::unexpected(no_content);
  payload = &result;
  // Stricter than the PDF step above: a `result` that is not an object means there is nothing to
  // save, rather than a reason to look at the outer object.
  if (result.contains("result")) {
    if (!result["result"].is_object()) return std::unexpected(no_content);
    payload = &result["result"];
  }
  const OrderedJson* log = member(*payload, "log");
  // An object named `log` counts only with a `version` in it; otherwise the search goes on to the
  // text fields.
  if (log != nullptr && log->is_object() && !log->empty() && log->contains("version")) {
    OrderedJson wrapped = OrderedJson::object();
    wrapped["log"] = *log;
    if (auto written = write_plain(path, to_pretty(wrapped)); !written) return written;
    // Counted before the erase below, since `log` points into the payload and is gone after it.
    size_t entries = (*log).contains("entries") && (*log)["entries"].is_array() ? (*log)["entries"].size() : 0;
    payload->erase("log");
    (*payload)["saved"] = path;
    (*payload)["entries"] = entries;
    return {};
  }
  // `snapshot` comes first, so when an answer has both, it is the one saved and `text` stays in
  // the printed result.
  for (std::string_view key : {"snapshot", "text"}) {
    const OrderedJson* text = member(*payload, key);
    if (text == nullptr || !text->is_string()) continue;
    // A copy, because its characters are still counted after the field has been erased.
    std::string content = text->get<std::string>();
    if (auto written = write_plain(path, content); !written) return written;
    payload->erase(std::string(key));
    (*payload)["saved"] = path;
    (*payload)["chars"] = char_count(content);
    return {};
  }
  return std::unexpected(no_content);
}

// None for an empty list, 0 for a list in which no entry has a text id. Measured in bytes, the
// same unit as the padding in run_actions.
std::optional<size_t> max_id_width(const std::vector<Json>& values) {
  if (values.empty()) return std::nullopt;
  size_t width = 0;
  for (const Json& value : values) {
    if (!value.is_object()) continue;
    auto id = value.find("id");
    if (id != value.end() && id->is_string()) width = std::max(width, id->get_ref<const std::string&>().size());
  }
  return width;
}

// Each word must occur somewhere in the id, title or description, in any order; no words at all
// lets every action through. The words must already be lower case, as only the action's text is
// lowered here.
std::vector<Json> filter_actions_by_words(const std::vector<Json>& actions, const std::vector<std::string>& words) {
  std::vector<Json> passing;
  for (const Json& action : actions) {
    std::string haystack =
        lower_text(text_of(action, "id") + " " + text_of(action, "title") + " " + text_of(action, "description"));
    bool all = true;
    for (const auto& word : words) all = all && haystack.find(word) != std::string::npos;
    if (all) passing.push_back(action);
  }
  return passing;
}

// Handles two shapes of answer. One with an `areas` list and no `area` is the map, or an error
// with the areas to choose from; anything else is rendered as one area with its table of actions.
std::string render_area_help(const Json& answer) {
  const Json* areas = member(answer, "areas");
  if (areas != nullptr && areas->is_array() && member(answer, "area") == nullptr) {
    const Json* error = member(answer, "error");
    // An error here replaces the map, and the list of areas becomes a single line of names.
    if (error != nullptr && error->is_string()) {
      return error->get<std::string>() + ". Areas: " + backticked(answer, "areas") + "\n";
    }
    std::string out = "## Areas\n\n";
    for (const Json& entry : *areas) {
      const Json* count = member(entry, "actions");
      out += "- **" + text_of(entry, "title") + "** (`" + text_of(entry, "area") + "`, " +
             (count != nullptr ? to_compact(*count) : std::string("null")) + " actions): " + text_of(entry, "summary") +
             "\n  Start with " + backticked(entry, "start") + ".";
      if (std::string tools = backticked(entry, "typedTools"); !tools.empty()) out += " Typed tools: " + tools + ".";
      out += "\n";
    }
    if (const Json* next = member(answer, "next"); next != nullptr && next->is_string()) {
      out += "\n" + next->get<std::string>() + "\n";
    }
    return out;
  }
  std::string out =
      "## " + text_of(answer, "title") + " (`" + text_of(answer, "area") + "`)\n\n" + text_of(answer, "summary") + "\n";
  if (const Json* tips = member(answer, "tips"); tips != nullptr && tips->is_array() && !tips->empty()) {
    out += "\n";
    for (const Json& tip : *tips) out += "- " + (tip.is_string() ? tip.get<std::string>() : std::string()) + "\n";
  }
  // The blank line before the header is needed for Markdown to see a table. The rows below pass
  // their free text through no_pipes to keep three columns.
  out += "\n| action | args (`?` optional) | what it does |\n|---|---|---|\n";
  if (const Json* actions = member(answer, "actions"); actions != nullptr && actions->is_array()) {
    for (const Json& action : *actions) {
      std::string what = text_of(action, "summary");
      if (const Json* flags = member(action, "flags"); flags != nullptr && flags->is_string()) {
        what += " _(" + flags->get<std::string>() + ")_";
      }
      // Only a JSON true counts; a string "true" or a number does not.
      if (const Json* tool = member(action, "tool"); tool != nullptr && *tool == Json(true)) what += " **typed tool**";
      out +=
          "| `" + text_of(action, "id") + "` | " + no_pipes(text_of(action, "args")) + " | " + no_pipes(what) + " |\n";
    }
  }
  if (const Json* commands = member(answer, "commands");
      commands != nullptr && commands->is_array() && !commands->empty()) {
    std::string list;
    for (const Json& command : *commands) {
      if (!list.empty()) list += ", ";
      list += "`" + text_of(command, "id") + "`";
    }
    out += "\nPalette commands (no arguments; most change what the user sees): " + list + "\n";
  }
  return out;
}

// Turns the error codes of the control connection into the documented exit codes. A code not
// listed gives 1. run_settings relies on 3 to decide whether it may go on without the connection,
// so moving a code into or out of that group changes its route.
int exit_code_for_error(int64_t code) {
  switch (code) {
    case -32602:
    case -32002:
      return 2;
    case -32003:
    case -32008:
    case -32009:
      return 4;
    case -32001:
    case -32005:
      return 3;
    default:
      return 1;
  }
}

// An id without a section is returned as its own label, so messages still name something.
std::string settings_section_label(std::string_view id) {
  for (const auto& section : settings_schema().sections) {
    if (section.id == id) return section.label;
  }
  return std::string(id);
}

std::string settings_section_list() {
  std::string out;
  for (const auto& section : settings_schema().sections) {
    if (!out.empty()) out += ", ";
    out += section.id;
  }
  return out;
}

// Builds the sentence from whatever is known. With a full snapshot the brackets may read:
// workspace "Web", project /srv/web, terminal "build" (t1). Without one only the project remains,
// taken from the current folder.
std::string session_start_facts(const std::optional<Json>& snapshot, const std::string& cwd,
                                const std::optional<std::string>& role) {
  const Json* terminal = nullptr;
  if (snapshot && snapshot->is_object()) {
    const Json* caller = member(*snapshot, "callerTerminal");
    const Json* terminals = member(*snapshot, "terminals");
    if (caller != nullptr && caller->is_string() && terminals != nullptr && terminals->is_array()) {
      for (const Json& entry : *terminals) {
        const Json* id = member(entry, "id");
        // Finds the caller's own terminal by id. The pointer leads into the snapshot, which
        // outlives its use here.
        if (id != nullptr && id->is_string() && *id == *caller) {
          terminal = &entry;
          break;
        }
      }
    }
  }
  std::vector<std::string> parts;
  if (snapshot) {
    const Json* workspace = member(*snapshot, "callerWorkspace");
    std::string name = workspace != nullptr ? text_of(*workspace, "name") : std::string();
    // Written as a JSON string, so quotes and line breaks in a name are escaped and cannot break
    // up the sentence. The terminal title below is treated the same way.
    if (!name.empty()) parts.push_back("workspace " + to_compact(Json(name)));
  }
  std::string project = terminal != nullptr ? text_of(*terminal, "root") : std::string();
  // The terminal's root wins over the current folder, which may be a folder below it.
  parts.push_back("project " + (project.empty() ? cwd : project));
  if (terminal != nullptr) {
    std::string title = text_of(*terminal, "title");
    const Json* id = member(*terminal, "id");
    // The terminal is named only if it has both a title and a text id.
    if (!title.empty() && id != nullptr && id->is_string()) {
      parts.push_back("terminal " + to_compact(Json(title)) + " (" + id->get<std::string>() + ")");
    }
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += ", ";
    joined += part;
  }
  std::string text = "This terminal runs inside q7, the user's IDE (" + joined +
                     ").\nThe `q7` CLI and the q7 MCP tools control the user's terminals, boards, built-in browser "
                     "(screenshots, console, network), git and pull requests.\n`q7 guide` prints a short reference; "
                     "`q7 state.snapshot` shows what is open.\nViews you open in q7 appear in the background; do not "
                     "move the user's focus unless asked.\n";
  // Compared exactly; other roles add nothing to the text.
  if (role && *role == "orchestrator") {
    text +=
        "You are the q7 orchestrator: run tasks in other q7 terminals (`q7 terminal.create`), follow them and "
        "report back.\n";
  }
  return text;
}

}  // namespace q7::cli
