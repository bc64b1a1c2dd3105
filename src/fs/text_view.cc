#include "fs/text_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fs/file_ops.h"
#include "fs/fs_internal.h"
#include "fs/large_text.h"
#include "project/paths.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7 {
namespace {

using namespace fs_detail;

bool is_utf8_name(std::string_view encoding) { return encoding == "utf-8" || encoding == "utf-8-bom"; }

// Decoding an encoding of the UTF-8 family produces a replacement character exactly when the bytes after
// the mark are not well-formed; only such encodings can be editable, so this is the one test needed.
bool decodes_cleanly_as_utf8(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8-bom" && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return is_valid_utf8(bytes);
}

OrderedJson count_json(const LineCount& count) {
  OrderedJson value;
  put_fields(value, "lines", count.lines, "indexedBytes", count.indexed_bytes, "totalBytes", count.total_bytes,
             "indexDone", count.done);
  return value;
}

OrderedJson window_json(const TextWindow& window) {
  OrderedJson value;
  put_fields(value, "text", window.text, "offset", window.offset, "end", window.end);
  value["line"] = window.first_line ? OrderedJson(*window.first_line) : OrderedJson(nullptr);
  const OrderedJson count = count_json(window.count);
  for (const auto& [key, member] : count.items()) value[key] = member;
  return value;
}

// One window of a file of any size: at a byte offset (holding "hold" when given: a find's hit), a line (null
// while the index has not reached it), or the end ("atEnd").
CommandResult large_text_window(LineIndexes& indexes, const ProjectFile& file, const Json& args) {
  ArgReader a("fs_text_window", args);
  auto offset = a.optional<uint64_t>("offset");
  auto line = a.optional<uint64_t>("line");
  auto at_end = a.optional<bool>("atEnd");
  auto max_bytes = a.optional<uint64_t>("maxBytes");
  auto hold = a.optional<uint64_t>("hold");
  (void)a.optional<std::string>("root");
  (void)a.optional<Json>("path");
  if (!a.ok()) return std::unexpected(a.error());
  const uint64_t size = max_bytes.value_or(256u << 10);
  const std::string key = file.path.string();
  const int fd = file.fd.get();
  if (line) {
    // Counted before the line is looked up: an index that finished in between must not make a line it had not
    // reached yet read as past the file's end ("indexDone" with no text).
    const LineCount before = indexes.count(key, fd);
    auto window = indexes.window_at_line(key, fd, *line, size);
    if (!window) return std::unexpected(window.error());
    if (!*window) return ordered_answer(count_json(before));  // no "text": not there yet, or past the end when done
    return ordered_answer(window_json(**window));
  }
  auto window = at_end.value_or(false) ? indexes.window_at_end(key, fd, size)
                                       : indexes.window_at(key, fd, offset.value_or(0), size, hold);
  if (!window) return std::unexpected(window.error());
  return ordered_answer(window_json(*window));
}

CommandResult large_text_find(const ProjectFile& file, const Json& args) {
  ArgReader a("fs_text_find", args);
  auto needle = a.required<std::string>("text");
  auto from = a.optional<uint64_t>("from");
  (void)a.optional<std::string>("root");
  (void)a.optional<Json>("path");
  if (!a.ok()) return std::unexpected(a.error());
  auto found = LineIndexes::find(file.fd.get(), needle, from.value_or(0));
  if (!found) return std::unexpected(found.error());
  OrderedJson value;
  value["offset"] = found->offset ? OrderedJson(*found->offset) : OrderedJson(nullptr);
  value["scannedTo"] = found->scanned_to;
  return ordered_answer(std::move(value));
}

// A command on an open project file, run on the blocking pool.
template <typename Body>
Command open_file_command(AppState& state, const char* name, Body body) {
  return Command{name, CommandMode::kSpawned,
                 [&state, name, body](const CallContext&, const Json& args) -> CommandResult {
                   ArgReader a(name, args);
                   auto root_text = a.required<std::string>("root");
                   auto path = a.path("path");
                   if (!a.ok()) return std::unexpected(a.error());
                   auto root = state.require_project_or_grant(root_text, path);
                   if (!root) return std::unexpected(root.error());
                   auto outcome = run_blocking([&]() -> CommandResult {
                     auto file = open_project_file(*root, path);
                     if (!file) return std::unexpected(file.error());
                     return body(*file, args);
                   });
                   if (!outcome) return std::unexpected(outcome.error());
                   return std::move(*outcome);
                 }};
}

}  // namespace

std::expected<TextView, std::string> read_text_view(const fs::path& root, std::string_view path,
                                                    std::optional<uint64_t> max_bytes, bool no_download) {
  const uint64_t cap = max_bytes.value_or(kTextViewLimit);
  if (cap > kTextViewLimit) return std::unexpected(std::string(path) + ": requested view is too large (> 20 MB)");
  (void)no_download;  // the attribute read of the open is the probe: only its failure shows
  auto file = open_project_file(root, path);
  if (!file) return std::unexpected(file.error());
  auto bytes = read_up_to(file->fd.get(), cap, std::min(cap, file->length));
  if (!bytes) return std::unexpected(fs_errno_text("cannot read", path, bytes.error()));

  const uint64_t n = bytes->size();
  const uint64_t total = std::max(n, file->length);
  std::string_view window = std::string_view(*bytes).substr(0, std::min<uint64_t>(n, kClassifyWindow));
  auto sample = sniff::classify_sample(window, total);

  TextView view;
  bool eligible = true;
  if (sample.kind == sniff::SampleKind::kEmpty) {
    view.encoding = "utf-8";
  } else if (sample.kind == sniff::SampleKind::kBinary || !sample.encoding) {
    view.encoding = "utf-8";
    eligible = false;
  } else {
    view.encoding = *sample.encoding;
  }
  const bool whole_file = file->length <= n;
  bool clean = false;
  if (whole_file && is_utf8_name(view.encoding) && decodes_cleanly_as_utf8(*bytes, view.encoding)) {
    // Well-formed UTF-8 decodes to itself: hand over the buffer instead of copying it character by character.
    if (view.encoding == "utf-8-bom" && bytes->starts_with("\xEF\xBB\xBF")) bytes->erase(0, 3);
    view.text = std::move(*bytes);
    clean = true;
  } else {
    view.text = sniff::decode_sample(*bytes, view.encoding, whole_file);
  }
  view.truncated = n < file->length;
  view.total_bytes = total;
  view.editable = eligible && clean && !view.truncated && total <= kEditableLimit;
  return view;
}

OrderedJson text_view_json(const TextView& view) {
  OrderedJson value;
  put_fields(value, "text", view.text, "encoding", view.encoding, "truncated", view.truncated, "totalBytes",
             view.total_bytes, "editable", view.editable);
  return value;
}

std::expected<sniff::SniffReport, std::string> sniff_project_file(const fs::path& root, std::string_view path) {
  auto resolved = resolve_project_target(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Opened beneath the root without following a final link, and never a pipe, socket or device: opening a
  // pipe would wait for a writer for ever.
  auto opened = open_guarded_entry(root, *resolved, "cannot read", path);
  if (!opened) return std::unexpected(opened.error());
  if (S_ISDIR(opened->st.st_mode)) return std::unexpected(std::string(path) + " is a directory");
  if (!opened->is_file()) return std::unexpected(std::string(path) + " is not a regular file");
  return sniff::sniff_open_file(opened->fd.get(), opened->st, path);
}

CommandTable text_view_commands(AppState& state) {
  CommandTable table;
  table.push_back(Command{"fs_read_text_view", CommandMode::kSpawned,
                          [&state](const CallContext&, const Json& args) -> CommandResult {
                            ArgReader a("fs_read_text_view", args);
                            auto root_text = a.required<std::string>("root");
                            auto path = a.path("path");
                            auto max_bytes = a.optional<uint64_t>("maxBytes");
                            auto no_download = a.optional<bool>("noDownload");
                            if (!a.ok()) return std::unexpected(a.error());
                            auto root = state.require_project_or_grant(root_text, path);
                            if (!root) return std::unexpected(root.error());
                            auto outcome = run_blocking([&]() -> CommandResult {
                              auto view = read_text_view(*root, path, max_bytes, no_download.value_or(false));
                              if (!view) return std::unexpected(view.error());
                              return ordered_answer(text_view_json(*view));
                            });
                            if (!outcome) return std::unexpected(outcome.error());
                            return std::move(*outcome);
                          }});
  table.push_back(
      Command{"fs_sniff", CommandMode::kSpawned, [&state](const CallContext&, const Json& args) -> CommandResult {
                ArgReader a("fs_sniff", args);
                auto root_text = a.required<std::string>("root");
                auto path = a.path("path");
                (void)a.optional<bool>("noDownload");  // read only so that a wrong type is refused
                if (!a.ok()) return std::unexpected(a.error());
                auto root = state.require_project_or_grant(root_text, path);
                if (!root) return std::unexpected(root.error());
                auto outcome = run_blocking([&]() -> CommandResult {
                  auto report = sniff_project_file(*root, path);
                  if (!report) return std::unexpected(report.error());
                  return ordered_answer(sniff::sniff_report_to_json(*report));
                });
                if (!outcome) return std::unexpected(outcome.error());
                return std::move(*outcome);
              }});
  // The large-file view: windows of a file of any size and its line count from an index kept in the background.
  auto indexes = std::make_shared<LineIndexes>();
  table.push_back(open_file_command(state, "fs_text_window", [indexes](const ProjectFile& file, const Json& args) {
    return large_text_window(*indexes, file, args);
  }));
  table.push_back(open_file_command(state, "fs_text_find", large_text_find));
  return table;
}

}  // namespace q7
