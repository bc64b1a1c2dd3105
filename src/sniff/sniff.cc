/*
 * Decides from a file's first bytes whether it is empty, text or binary, and pulls a first line
 * and an editor modeline out of text. Data runs from the open descriptor into a bounded sample,
 * through a chain of tests that stops at the first answer (byte-order mark, signature, zero bytes,
 * UTF-8, guessed charset), and then, for text, through an ICU decode to UTF-8 that the line
 * helpers work on. A flag saying whether the sample is the complete file travels along, because a
 * character cut off at the end is an error in a whole file but expected in a partial one.
 */
#include "sniff/sniff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <uchardet.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "util/error.h"
#include "util/owned.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace q7::sniff {
namespace {

// Zero bytes are counted in this leading part alone; the other tests see the whole sample of up to
// kSniffBytes.
constexpr size_t kStatsWindow = 8192;
constexpr size_t kSniffBytes = 65536;

// The length test comes first, so a short sample simply fails to match and compare is not given an
// offset beyond the end, which would throw.
bool at(std::string_view s, size_t offset, std::string_view bytes) {
  return s.size() >= offset + bytes.size() && s.compare(offset, bytes.size(), bytes) == 0;
}

// Both ends are inclusive, and the range is clipped to the sample.
bool zero_between(std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i <= to && i < s.size(); ++i) {
    if (s[i] == '\0') return true;
  }
  return false;
}

using namespace std::string_view_literals;

// The first match wins. Signatures containing a zero byte need the sv suffix, as a plain literal
// converted to a string_view would end at that zero. Signatures made of ordinary letters are
// backed by a further check where prose could start the same way.
std::optional<std::string> magic_of(std::string_view s) {
  const size_t n = s.size();
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (n >= 5 && at(s, 0, "%PDF-")) return "pdf";
  if (n >= 8 && at(s, 0, "\x89PNG\r\n\x1A\n"sv)) return "png";
  if (n >= 3 && at(s, 0, "\xFF\xD8\xFF"sv)) return "jpeg";
  if (n >= 6 && (at(s, 0, "GIF87a") || at(s, 0, "GIF89a"))) return "gif";
  if (n >= 12 && at(s, 0, "RIFF") && at(s, 8, "WEBP")) return "webp";
  if (n >= 4 && (at(s, 0, "II*\0"sv) || at(s, 0, "MM\0*"sv))) return "tiff";
  if (n >= 2 && (at(s, 0, "\xFF\x0A"sv) || (n >= 8 && at(s, 0, "\0\0\0\x0CJXL "sv)))) return "jxl";
  if (n >= 4 && (at(s, 0, "PK\x03\x04"sv) || at(s, 0, "PK\x05\x06"sv))) return "zip";
  if (n >= 8 && at(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return "cfb";
  if (n >= 8 && at(s, 4, "ftyp")) return "isobmff";
  // Transport stream packets are 188 bytes long and each starts with 0x47. That is also the letter
  // G, so four in a row are required, the last at offset 564, hence the minimum of 565 bytes.
  if (n >= 565 && u(0) == 0x47 && u(188) == 0x47 && u(376) == 0x47 && u(564) == 0x47) return "mpegts";
  if (n >= 4 && at(s, 0, "\x1A\x45\xDF\xA3"sv)) return "matroska";
  if (n >= 5 && at(s, 0, "ID3") && u(3) >= 2 && u(3) <= 4 && u(4) == 0) return "mp3";
  if (n >= 12 && at(s, 0, "RIFF") && at(s, 8, "WAVE")) return "wav";
  // The first FLAC block must be STREAMINFO, type 0. The mask removes the last-block flag, and the
  // high byte of its length is zero because the block is short.
  if (n >= 6 && at(s, 0, "fLaC") && (u(4) & 0x7F) == 0 && u(5) == 0) return "flac";
  if (n >= 5 && at(s, 0, "OggS\0"sv)) return "ogg";
  if (n >= 8 && at(s, 0, "glTF\x02\0\0\0"sv)) return "glb";
  if (n >= 22 && at(s, 0, "AutoCAD Binary DXF\r\n\x1A\0"sv)) return "dxf";
  if (n >= 16 && at(s, 0, "SQLite format 3\0"sv)) return "sqlite";
  if (n >= 2 && at(s, 0, "\x1F\x8B"sv)) return "gzip";
  if (n >= 5 && at(s, 0, "\0\x01\0\0\0"sv)) return "font";
  // These tags are printable, so a text beginning with "OTTO" would match without the demand for a
  // zero byte in the header fields after the tag.
  if (n >= 12 && (at(s, 0, "OTTO") || at(s, 0, "wOFF") || at(s, 0, "wOF2") || at(s, 0, "ttcf")) &&
      zero_between(s, 4, 11)) {
    return "font";
  }
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape.
  if (n >= 4 && at(s, 0,
                   "\x7F"
                   "ELF"sv))
    return "exe";
  if (n >= 4 && (at(s, 0, "\xFE\xED\xFA\xCE"sv) || at(s, 0, "\xFE\xED\xFA\xCF"sv) || at(s, 0, "\xCE\xFA\xED\xFE"sv) ||
                 at(s, 0, "\xCF\xFA\xED\xFE"sv))) {
    return "exe";
  }
  // Two letters are weak evidence, so a zero byte within the 64-byte DOS header is required as
  // well.
  if (n >= 64 && at(s, 0, "MZ") && zero_between(s, 2, 63)) return "exe";
  return std::nullopt;
}

// Length of the valid UTF-8 prefix, and whether what follows is only an unfinished sequence at the end.
bool utf8_valid_but_unfinished_tail(std::string_view s) {
  // Cut up to three bytes of a sequence that started but did not end.
  for (size_t cut = 1; cut <= 3 && cut <= s.size(); ++cut) {
    auto lead = static_cast<unsigned char>(s[s.size() - cut]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    // Gives the sequence length the lead byte announces; 0 covers ASCII and bytes that cannot
    // start a sequence, which makes the next test fail.
    size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (needed <= cut) return false;
    // The tail is filled up with continuation bytes to see whether it could still become a
    // character. For a sample ending in E2 82, cut is 2 and needed is 3, so E2 82 80 is checked,
    // and the text before it separately.
    return is_valid_utf8(s.substr(0, s.size() - cut)) &&
           is_valid_utf8(std::string(s.substr(s.size() - cut)) + std::string(needed - cut, '\x80'));
  }
  return false;
}

// Owns one uchardet handle. Copying is disabled because two owners would delete the same handle.
struct CharsetDetector {
  uchardet_t handle = uchardet_new();
  ~CharsetDetector() { uchardet_delete(handle); }
  CharsetDetector() = default;
  CharsetDetector(const CharsetDetector&) = delete;
  CharsetDetector& operator=(const CharsetDetector&) = delete;
};

// The end of data must be signalled before the charset is asked for. An empty guess, or one that
// whatwg_encoding_name does not know, ends in the fallback.
std::string detect_encoding(std::string_view sample) {
  CharsetDetector detector;
  uchardet_handle_data(detector.handle, sample.data(), sample.size());
  uchardet_data_end(detector.handle);
  const char* guess = uchardet_get_charset(detector.handle);
  if (guess != nullptr && guess[0] != '\0') {
    if (auto name = whatwg_encoding_name(guess)) return *name;
  }
  return "windows-1252";  // the Encoding Standard's fallback for unlabelled legacy text
}

// Each code point of valid UTF-8 text.
template <class F>
void for_each_code_point(std::string_view text, F&& visit) {
  // The lead byte alone sets the step, so the text must already be valid UTF-8; the inner bound
  // merely stops reads past the end. E2 82 AC gives n = 3 and cp = 2, then 0x82, then 0x20AC. The
  // visitor gets the code point, its byte offset and its length, and ends the walk by returning
  // false.
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!visit(cp, i, n)) return;
    i += n;
  }
}

// Text results carry an encoding in every case, which sniff_open_file relies on when it
// dereferences it.
SampleClass text_class(std::string encoding) { return {SampleKind::kText, std::move(encoding), std::nullopt}; }
SampleClass binary_class(std::optional<std::string> magic = std::nullopt) {
  return {SampleKind::kBinary, std::nullopt, std::move(magic)};
}

// Expects at least one zero byte in the window. Mostly Latin text in UTF-16 has its zeros in the
// high bytes, so their side reveals the byte order: "Hi" as 48 00 69 00 has both zeros at odd
// offsets, giving 20 >= 18 and little-endian. Zeros spread over both sides, beyond one in ten,
// mean binary.
SampleClass classify_utf16(std::string_view sample, size_t window, size_t zeros, bool complete) {
  size_t odd = 0;
  for (size_t i = 1; i < window; i += 2) odd += sample[i] == '\0';
  std::string candidate;
  if (10 * odd >= 9 * zeros) {
    candidate = "utf-16le";
  } else if (10 * (zeros - odd) >= 9 * zeros) {
    candidate = "utf-16be";
  } else {
    return binary_class();
  }
  // A whole UTF-16 file has an even length; in a partial sample the odd last byte is just ignored
  // by the division below.
  if (complete && sample.size() % 2 == 1) return binary_class();
  const bool little = candidate == "utf-16le";
  size_t units = sample.size() / 2;
  for (size_t k = 0; k < units; ++k) {
    auto b0 = static_cast<unsigned char>(sample[2 * k]), b1 = static_cast<unsigned char>(sample[2 * k + 1]);
    unsigned unit = little ? (b1 << 8 | b0) : (b0 << 8 | b1);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return binary_class();  // a low surrogate not after a high one
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate in the last unit has lost its partner to the cut, which is acceptable
      // only when the file goes on.
      if (k + 1 == units) {
        if (complete) return binary_class();
        break;
      }
      auto c0 = static_cast<unsigned char>(sample[2 * k + 2]), c1 = static_cast<unsigned char>(sample[2 * k + 3]);
      unsigned next = little ? (c1 << 8 | c0) : (c0 << 8 | c1);
      if (next < 0xDC00 || next > 0xDFFF) return binary_class();
      // Steps over the low surrogate just checked, which would otherwise be rejected as unpaired
      // on the next turn.
      ++k;
    }
  }
  // Binary records can have the same zero pattern, so the decoded characters must also pass as
  // text.
  if (!looks_like_text(decode_sample(sample, candidate, complete))) return binary_class();
  return text_class(candidate);
}

}  // namespace

std::string_view kind_text(SampleKind kind) {
  // Indexed by the enum value, so the order must follow SampleKind.
  static constexpr std::string_view kTexts[] = {"text", "binary", "empty"};
  return kTexts[static_cast<int>(kind)];
}

// Matches exactly after lower-casing, without trimming. Aliases are tried first and may change the
// name; the second table returns its names as they are.
std::optional<std::string> whatwg_encoding_name(std::string_view label) {
  std::string l(label);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Alias {
    const char* label;
    const char* name;
  };
  static constexpr Alias kAliases[] = {
      {"ascii", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-11", "windows-874"},
      {"sjis", "shift_jis"},
      {"x-sjis", "shift_jis"},
      {"gb2312", "gbk"},
      {"x-gbk", "gbk"},
      {"euc-tw", "big5"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"mac-cyrillic", "x-mac-cyrillic"},
      {"maccyrillic", "x-mac-cyrillic"},
      {"cp866", "ibm866"},
      {"ibm855", "ibm866"},
      {"utf-16", "utf-16le"},
      {"iso-2022-kr", "iso-2022-jp"},
      {"uhc", "euc-kr"},
      {"cp949", "euc-kr"},
      {"koi8-u", "koi8-u"},
      {"iso-8859-8-i", "iso-8859-8-i"},
  };
  for (const auto& alias : kAliases) {
    if (l == alias.label) return alias.name;
  }
  static constexpr const char* kNames[] = {
      "utf-8",        "ibm866",       "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
      "iso-8859-7",   "iso-8859-8",   "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",  "iso-8859-16",
      "koi8-r",       "macintosh",    "windows-874",  "windows-1250", "windows-1251", "windows-1252", "windows-1253",
      "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "gbk",          "gb18030",
      "big5",         "euc-jp",       "iso-2022-jp",  "shift_jis",    "euc-kr",       "utf-16be",     "utf-16le"};
  for (const char* name : kNames) {
    if (l == name) return std::string(name);
  }
  return std::nullopt;
}

// The order matters. Byte-order marks come before the zero count because UTF-16 text contains
// zeros, and signatures come before the UTF-8 test because one like "%PDF-" is itself valid text.
// The charset guess is last, being the least certain.
SampleClass classify_sample(std::string_view sample, uint64_t total_size) {
  if (sample.empty() || total_size == 0) return {};
  const bool complete = total_size <= sample.size();
  if (at(sample, 0, "\xEF\xBB\xBF"sv)) return text_class("utf-8-bom");
  if (at(sample, 0, "\xFF\xFE"sv)) return text_class("utf-16le");
  if (at(sample, 0, "\xFE\xFF"sv)) return text_class("utf-16be");
  if (auto magic = magic_of(sample)) return binary_class(std::move(magic));

  const size_t window = std::min(sample.size(), kStatsWindow);
  const size_t zeros = static_cast<size_t>(std::count(sample.begin(), sample.begin() + window, '\0'));
  if (zeros > 0) return classify_utf16(sample, window, zeros, complete);
  if (is_valid_utf8(sample)) return text_class("utf-8");
  if (!complete && utf8_valid_but_unfinished_tail(sample)) return text_class("utf-8");
  std::string guess = detect_encoding(sample);
  // The detector may name a charset for arbitrary bytes, so the guess holds only if the decoded
  // result reads as text.
  if (looks_like_text(decode_with_encoding(sample, guess, complete))) return text_class(guess);
  return binary_class();
}

std::string decode_sample(std::string_view bytes, std::string_view encoding, bool complete) {
  // The mark is removed only if it is really there, so bytes without one decode unchanged.
  if (encoding == "utf-8-bom" && bytes.size() > 2 && at(bytes, 0, "\xEF\xBB\xBF"sv)) bytes.remove_prefix(3);
  if (encoding == "utf-16le" && bytes.size() > 1 && at(bytes, 0, "\xFF\xFE"sv)) bytes.remove_prefix(2);
  if (encoding == "utf-16be" && bytes.size() > 1 && at(bytes, 0, "\xFE\xFF"sv)) bytes.remove_prefix(2);
  std::string_view decoder = encoding == "utf-8-bom" ? "utf-8" : encoding;
  if (decoder != "utf-16le" && decoder != "utf-16be" && !whatwg_encoding_name(decoder)) decoder = "utf-8";
  return decode_with_encoding(bytes, decoder, complete);
}

std::string decode_with_encoding(std::string_view bytes, std::string_view encoding, bool complete) {
  // An incomplete UTF-8 sample takes the converter route instead, which can hold back a cut-off
  // last character rather than replace it.
  if (encoding == "utf-8" && complete) return to_valid_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::string name(encoding);
  Owned<UConverter, ucnv_close> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) {
    status = U_ZERO_ERROR;
    converter.reset(ucnv_open("utf-8", &status));
    if (U_FAILURE(status)) return to_valid_utf8(bytes);
  }
  static const UChar kReplacement[] = {0xFFFD};
  ucnv_setSubstString(converter.get(), kReplacement, 1, &status);
  // Makes the converter substitute malformed input and carry on to the end of the sample.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Sized generously, since the conversion stops early once the target is full.
  std::vector<UChar> units(bytes.size() * 2 + 16);
  UChar* target = units.data();
  const char* source = bytes.data();
  // ICU calls return at once when handed a failed status, so an earlier failure must not reach the
  // conversion.
  status = U_ZERO_ERROR;
  // Without flushing, an unfinished character at the end stays in the converter and is left out.
  ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, bytes.data() + bytes.size(), nullptr,
                 complete, &status);
  std::string out;
  out.reserve(bytes.size());
  for (UChar* p = units.data(); p < target; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p + 1 < target && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone
      // surrogate has no UTF-8 form and becomes U+FFFD below.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

bool looks_like_text(std::string_view utf8) {
  size_t total = 0, unwanted = 0;
  for_each_code_point(utf8, [&](char32_t c, size_t, size_t) {
    ++total;
    bool control = c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D && c != 0x1B;
    unwanted += control || c == 0xFFFD;
    return true;
  });
  // One unwanted character in 100 fails (100 < 100), one in 101 passes. Empty text needs its own
  // clause, as 0 < 0 is false.
  return 100 * unwanted < total || total == 0;
}

bool looks_like_utf8_text(std::string_view bytes, bool truncated) {
  // U+0000 is valid UTF-8, so it has to be ruled out separately.
  if (bytes.find('\0') != std::string_view::npos) return false;
  return is_valid_utf8(bytes) || (truncated && utf8_valid_but_unfinished_tail(bytes));
}

bool is_modeline(std::string_view line) {
  // The Emacs form needs two separate markers; searching from first + 3 keeps "-*-*-" from
  // counting as both.
  if (auto first = line.find("-*-");
      first != std::string_view::npos && line.find("-*-", first + 3) != std::string_view::npos) {
    return true;
  }
  for (std::string_view marker : {"vim:"sv, "vi:"sv, "ex:"sv}) {
    // Tries each occurrence, because an early one may sit inside a word, like the "ex:" in
    // "index:", with a real marker further on.
    for (size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
      bool starts = at == 0;
      if (!starts) {
        // The character before the marker must be white space.
        std::string_view before = line.substr(0, at);
        char32_t last = 0;
        // Walks forward to find the last character, since white space outside ASCII takes several
        // bytes and the last byte alone would not identify it.
        for_each_code_point(before, [&](char32_t c, size_t, size_t) {
          last = c;
          return true;
        });
        starts = is_unicode_space(last);
      }
      if (!starts) continue;
      std::string_view rest = line.substr(at + marker.size());
      if (rest.find("ft=") != std::string_view::npos || rest.find("filetype=") != std::string_view::npos ||
          rest.find("syntax=") != std::string_view::npos) {
        return true;
      }
    }
  }
  return false;
}

std::string clip_line(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t count = 0, end = line.size();
  for_each_code_point(line, [&](char32_t, size_t i, size_t) {
    // On reaching the 257th code point, its byte offset becomes the end, so the cut falls between
    // characters.
    if (count == 256) {
      end = i;
      return false;
    }
    ++count;
    return true;
  });
  return std::string(line.substr(0, end));
}

std::optional<std::string> find_modeline(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    // Each line keeps its newline, and text after the last newline counts as a line too.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < lines.size() && i < 5; ++i) order.push_back(i);
  // Short texts make the two ranges overlap: with 7 lines the first pass takes 0 to 4, the second
  // starts at 2 and adds just 5 and 6.
  for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  }
  for (size_t i : order) {
    if (is_modeline(lines[i])) return clip_line(trim_unicode_space(lines[i]));
  }
  return std::nullopt;
}

std::expected<SniffReport, std::string> sniff_open_file(int fd, const struct stat& st, std::string_view p) {
  auto cannot_read = [&](int err) {
    return std::unexpected("cannot read " + std::string(p) + ": " + system_message(err));
  };
  SniffReport report;
  // A time before 1970 would wrap in the unsigned result, so it leaves the field unset.
  if (st.st_mtim.tv_sec >= 0) {
    report.mtime_ms =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  const uint64_t metadata_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string bytes(std::min<uint64_t>(metadata_size, kSniffBytes), '\0');
  size_t got = 0;
  // A read may return less than asked or be interrupted by a signal, so it repeats until the
  // buffer is full or the file ends early.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_read(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  // If the file shrank after st was taken, the older, larger size is reported and the sample is
  // treated as partial.
  report.size = std::max<uint64_t>(got, metadata_size);
  report.sample = classify_sample(bytes, report.size);

  std::string lowered(p);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const bool named_pdf = lowered.ends_with(".pdf");
  // Lets a PDF with other bytes ahead of its header be recognised, but only by name and within the
  // first 1024 bytes.
  if (named_pdf && !report.sample.magic && bytes.size() >= 5) {
    std::string_view head = std::string_view(bytes).substr(0, std::min<size_t>(bytes.size(), 1024));
    if (head.find("%PDF-") != std::string_view::npos) report.sample = binary_class("pdf");
  } else if (!named_pdf && report.sample.magic == "pdf" && looks_like_utf8_text(bytes, got < metadata_size)) {
    report.sample = text_class("utf-8");
  }
  if (report.sample.kind == SampleKind::kText) {
    std::string text = decode_sample(bytes, *report.sample.encoding, got >= metadata_size);
    if (!text.empty()) {
      std::string_view first(text);
      // Without a newline, find gives npos and the whole text is the first line. A file holding
      // just a byte-order mark decodes to nothing and leaves first_line unset.
      first = first.substr(0, first.find('\n'));
      report.first_line = clip_line(first);
    }
    report.mode_line = find_modeline(text);
  }
  return report;
}

OrderedJson sniff_report_to_json(const SniffReport& report) {
  OrderedJson value;
  put_fields(value, "size", report.size, "kind", std::string(kind_text(report.sample.kind)), "encoding",
             value_or_null(report.sample.encoding), "magic", value_or_null(report.sample.magic), "firstLine",
             value_or_null(report.first_line), "modeLine", value_or_null(report.mode_line), "mtimeMs",
             value_or_null(report.mtime_ms));
  return value;
}

}  // namespace q7::sniff
