/*
 * Writes and reads the JSON that passes between parent and worker. Writing appends straight to a
 * string, while reading parses a JSON tree and checks the type of each member before it is used.
 * The request goes out through `request_to_json` and comes in through `request_from_json`; the
 * result goes out through `reply_line` and comes in through `parse_worker_output`, which first has
 * to find the reply among other output. A malformed message yields none instead of a partly filled
 * record.
 */
#include "sheet/sheet_view.h"

#include <limits>

#include "util/json.h"
#include "util/json_chars.h"
#include "util/utf8.h"

namespace q7::sheet {

namespace {

// Cell texts make up nearly all of a reply: they are escaped here directly instead of through a JSON tree.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_chars(out, text);
  out += '"';
}

// Replies repair bad text instead of refusing it: `parse_worker_output` rejects output that is not
// UTF-8 as a whole, so one bad cell would otherwise cost the entire reply.
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) return append_json_string(out, text);
  append_json_string(out, to_valid_utf8(text));
}

// Accepts whole numbers from 0 to 4294967295; 4294967296, -1 and 1.5 give none.
std::optional<uint32_t> as_u32(const Json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return std::nullopt;
  // The sign is tested before the unsigned read below, where -1 would wrap to a huge value.
  if (value.is_number_integer() && value.get<int64_t>() < 0) return std::nullopt;
  uint64_t n = value.get<uint64_t>();
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// One item that is not a string rejects the whole array, so positions never shift.
std::optional<std::vector<std::string>> as_texts(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Needs all seven members with the right types, and skips unknown ones. The pointers from `member`
// point into `value`, so nothing is copied until the checks on the top-level members have passed.
std::optional<SheetView> view_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const Json *sheets = member("sheets"), *sheet = member("sheet"), *start = member("startRow"), *rows = member("rows"),
             *total_rows = member("totalRows"), *total_cols = member("totalCols"), *more = member("hasMore");
  if (!sheets || !sheet || !start || !rows || !total_rows || !total_cols || !more) return std::nullopt;
  SheetView view;
  auto names = as_texts(*sheets);
  auto start_row = as_u32(*start), rows_total = as_u32(*total_rows), cols_total = as_u32(*total_cols);
  if (!names || !sheet->is_string() || !start_row || !rows->is_array() || !rows_total || !cols_total ||
      !more->is_boolean()) {
    return std::nullopt;
  }
  view.sheets = std::move(*names);
  view.sheet = sheet->get<std::string>();
  view.start_row = *start_row;
  view.rows.reserve(rows->size());
  for (const auto& row : *rows) {
    auto texts = as_texts(row);
    if (!texts) return std::nullopt;
    view.rows.push_back(std::move(*texts));
  }
  view.total_rows = *rows_total;
  view.total_cols = *cols_total;
  view.has_more = more->get<bool>();
  return view;
}

std::optional<std::string_view> marker_line(std::string_view output) {
  size_t start = 0;
  // After a final line feed `start` equals the size; `substr` still allows that and gives an empty
  // last line, on which the loop ends.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return is dropped only where a line feed followed it; an unfinished last line is
    // taken as it stands.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kReplyMarker)) return line.substr(kReplyMarker.size());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Bad text is refused here, not repaired as in replies: a repaired path or sheet name would name
// something else.
std::optional<std::string> request_to_json(const WorkerRequest& request) {
  if (!is_valid_utf8(request.path) || !is_valid_utf8(request.label)) return std::nullopt;
  if (request.sheet && !is_valid_utf8(*request.sheet)) return std::nullopt;
  std::string out = "{\"path\":";
  append_json_string(out, request.path);
  out += ",\"label\":";
  append_json_string(out, request.label);
  out += ",\"sheet\":";
  if (request.sheet) {
    append_json_string(out, *request.sheet);
  } else {
    out += "null";
  }
  // In the format string "}}" stands for one literal brace, so the last three braces are the
  // `max_cols` field and the end of the object.
  out += fmt::format(",\"start_row\":{},\"max_rows\":{},\"max_cols\":{}}}", request.start_row, request.max_rows,
                     request.max_cols);
  return out;
}

std::optional<WorkerRequest> request_from_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& value = *parsed;
  auto path = value.find("path");
  auto label = value.find("label");
  auto start = value.find("start_row");
  auto rows = value.find("max_rows");
  auto cols = value.find("max_cols");
  if (path == value.end() || label == value.end() || start == value.end() || rows == value.end() ||
      cols == value.end() || !path->is_string() || !label->is_string()) {
    return std::nullopt;
  }
  WorkerRequest request;
  auto start_row = as_u32(*start), max_rows = as_u32(*rows), max_cols = as_u32(*cols);
  if (!start_row || !max_rows || !max_cols) return std::nullopt;
  request.path = path->get<std::string>();
  // The path "/dev/fd/3" that the parent asks for passes this test.
  if (!request.path.starts_with('/')) return std::nullopt;
  request.label = label->get<std::string>();
  // A missing key and a null both leave `sheet` empty, which selects the first worksheet.
  if (auto sheet = value.find("sheet"); sheet != value.end() && !sheet->is_null()) {
    if (!sheet->is_string()) return std::nullopt;
    request.sheet = sheet->get<std::string>();
  }
  request.start_row = *start_row;
  request.max_rows = *max_rows;
  request.max_cols = *max_cols;
  return request;
}

std::string view_to_json(const SheetView& view) {
  // An estimate to avoid regrowth: 3 per row for brackets and comma, 3 per cell for quotes and
  // comma. A row of "ab" and "c" adds 3 + 5 + 4 = 12 and needs 11 with its comma. Escapes can
  // exceed the estimate, and then the string simply grows.
  size_t guess = 128;
  for (const auto& row : view.rows) {
    guess += 3;
    for (const auto& cell : row) guess += cell.size() + 3;
  }
  std::string out;
  out.reserve(guess);
  out += "{\"sheets\":[";
  for (size_t i = 0; i < view.sheets.size(); ++i) {
    if (i) out += ',';
    append_text(out, view.sheets[i]);
  }
  out += "],\"sheet\":";
  append_text(out, view.sheet);
  out += fmt::format(",\"startRow\":{},\"rows\":[", view.start_row);
  for (size_t r = 0; r < view.rows.size(); ++r) {
    if (r) out += ',';
    out += '[';
    for (size_t c = 0; c < view.rows[r].size(); ++c) {
      if (c) out += ',';
      append_text(out, view.rows[r][c]);
    }
    out += ']';
  }
  // A bool is formatted as true or false, which are also the JSON words.
  out += fmt::format("],\"totalRows\":{},\"totalCols\":{},\"hasMore\":{}}}", view.total_rows, view.total_cols,
                     view.has_more);
  return out;
}

std::string reply_line(const std::expected<SheetView, std::string>& result) {
  // The leading line feed ends any unfinished line already on the output, so that the marker
  // starts a line of its own.
  std::string out = "\n";
  out += kReplyMarker;
  if (result) {
    out += "{\"Ok\":";
    out += view_to_json(*result);
  } else {
    out += "{\"Err\":";
    append_text(out, result.error());
  }
  out += "}\n";
  return out;
}

// Two levels of failure: none means there was no usable reply, while an error inside the result is
// the message the worker sent.
std::optional<std::expected<SheetView, std::string>> parse_worker_output(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  auto line = marker_line(output);
  if (!line) return std::nullopt;
  auto envelope = parse_json(*line);
  // Exactly one member is allowed, so an envelope with both `Ok` and `Err` is refused and the
  // order of the lookups below does not matter.
  if (!envelope || !envelope->is_object() || envelope->size() != 1) return std::nullopt;
  if (auto err = envelope->find("Err"); err != envelope->end()) {
    if (!err->is_string()) return std::nullopt;
    return std::expected<SheetView, std::string>(std::unexpected(err->get<std::string>()));
  }
  auto ok = envelope->find("Ok");
  if (ok == envelope->end()) return std::nullopt;
  auto view = view_from_json(*ok);
  if (!view) return std::nullopt;
  return std::expected<SheetView, std::string>(std::move(*view));
}

}  // namespace q7::sheet
