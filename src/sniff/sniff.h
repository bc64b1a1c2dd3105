// What a file holds, from its first bytes: nothing, text (in which encoding) or binary data of a known format;
// plus its first line and an editor modeline. Pure functions, except `sniff_open_file`, which reads one file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace q7::sniff {

enum class SampleKind { kText, kBinary, kEmpty };
std::string_view kind_text(SampleKind kind);

struct SampleClass {
  SampleKind kind = SampleKind::kEmpty;
  std::optional<std::string> encoding;  // text only: "utf-8", "utf-8-bom", "utf-16le", "utf-16be", "windows-1252"...
  std::optional<std::string> magic;     // binary only: "png", "pdf", "zip"...
};

/// Classifies the start of a file; `total_size` is the file's size (at least the sample's length).
SampleClass classify_sample(std::string_view sample, uint64_t total_size);

/// Decodes a sample named by `encoding` into UTF-8, dropping its byte-order mark. Malformed input becomes
/// U+FFFD; an unfinished character at the end of an incomplete sample is left out.
std::string decode_sample(std::string_view bytes, std::string_view encoding, bool complete);
std::string decode_with_encoding(std::string_view bytes, std::string_view encoding, bool complete);

/// Fewer than one unwanted character (C0 controls but TAB, LF, FF, CR, ESC; and U+FFFD) in a hundred.
bool looks_like_text(std::string_view utf8);
/// No 00 byte and valid UTF-8 (up to an unfinished sequence at the very end when `truncated`).
bool looks_like_utf8_text(std::string_view bytes, bool truncated);

bool is_modeline(std::string_view line);
/// The first modeline among the first five lines, then the last five; trimmed and clipped.
std::optional<std::string> find_modeline(std::string_view text);
/// Trailing CRs removed, at most 256 characters kept.
std::string clip_line(std::string_view line);

/// The WHATWG name of an encoding label ("latin1" -> "windows-1252"); none for unknown labels.
std::optional<std::string> whatwg_encoding_name(std::string_view label);

struct SniffReport {
  uint64_t size = 0;
  SampleClass sample;
  std::optional<std::string> first_line;
  std::optional<std::string> mode_line;
  std::optional<uint64_t> mtime_ms;
};

/// Sniffs a file already open for reading (`st` its attributes, from the descriptor): reads at most the sniffing
/// window from the descriptor's current position; `display_path` is the path as the caller gave
/// it, for "cannot read <P>: <error>". For callers that opened the file safely themselves.
std::expected<SniffReport, std::string> sniff_open_file(int fd, const struct stat& st, std::string_view display_path);

/// The report with the keys size, kind, encoding, magic, firstLine, modeLine, mtimeMs in that order.
OrderedJson sniff_report_to_json(const SniffReport& report);

}  // namespace q7::sniff
