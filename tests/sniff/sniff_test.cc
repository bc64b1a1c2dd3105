/*
 * Checks how file content is told apart as empty, text or binary, and how text is then decoded and
 * searched for editor modelines. The first tests give byte samples straight to the classifying,
 * decoding and modeline functions. The last one writes real files and sniffs them through an open
 * descriptor, where the file's name also has a say in the result. Samples with zero bytes inside
 * are std::string literals, since a plain literal would end at the first zero.
 */
#include "sniff/sniff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_env.h"
#include "util/unique_fd.h"

namespace q7::sniff {
namespace {

using namespace std::string_literals;

// Puts a zero after each character, which is right for ASCII only.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ClassifySample, Table) {
  struct Case {
    const char* what;
    std::string sample;
    int64_t total;  // -1: the sample is the whole file
    SampleKind kind;
    std::optional<std::string> encoding;
    std::optional<std::string> magic;
  };
  const std::string text_utf16 = utf16le("hello there, plain text");
  // The table gives this sample of 102 bytes a total of 1000, so the unfinished character at its
  // end counts as an effect of the cut and the sample stays UTF-8 text.
  const std::string cut_utf8 = std::string(100, 'a') + "\xE2\x82";  // cut inside a euro sign
  // Some literals are split because a hex escape takes in every hex digit after it: the E of ELF
  // would become part of \x7F. The two "mz" rows differ in what decides between text and program:
  // 68 bytes without a zero are text, while 64 bytes with a zero at offset 12 are an exe.
  const Case cases[] = {
      {"empty", "", -1, SampleKind::kEmpty, {}, {}},
      {"utf-16le bom alone", "\xFF\xFE", -1, SampleKind::kText, "utf-16le", {}},
      {"one byte", "A", -1, SampleKind::kText, "utf-8", {}},
      {"gzip", "\x1F\x8B", -1, SampleKind::kBinary, {}, "gzip"},
      {"utf-8 bom then junk", "\xEF\xBB\xBF\xFF\xFE", -1, SampleKind::kText, "utf-8-bom", {}},
      {"png", "\x89PNG\r\n\x1A\n...."s, -1, SampleKind::kBinary, {}, "png"},
      {"pdf", "%PDF-1.7", -1, SampleKind::kBinary, {}, "pdf"},
      {"cut sample", cut_utf8, 1000, SampleKind::kText, "utf-8", {}},
      {"utf-16le without bom", text_utf16, -1, SampleKind::kText, "utf-16le", {}},
      {"utf-16le cut by one byte", text_utf16.substr(0, text_utf16.size() - 1), -1, SampleKind::kBinary, {}, {}},
      {"controls in valid utf-8", "a\x01\x02\x03 b", -1, SampleKind::kText, "utf-8", {}},
      {"mz without zeros", "MZ" + std::string(62, 'x') + "tail", -1, SampleKind::kText, "utf-8", {}},
      {"mz with a zero",
       "MZ" + std::string(10, 'x') + "\0"s + std::string(51, 'x'),
       -1,
       SampleKind::kBinary,
       {},
       "exe"},
      {"otto without zeros", "OTTO" + std::string(8, 'x'), -1, SampleKind::kText, "utf-8", {}},
      {"elf",
       "\x7F"
       "ELF\x02\x01"s,
       -1,
       SampleKind::kBinary,
       {},
       "exe"},
      {"latin-1",
       "caf\xE9 cr\xE8me br\xFBl\xE9"
       "e, na\xEFve fa\xE7"
       "ade",
       -1,
       SampleKind::kText,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // The total tells the classifier whether the sample was cut: equal to the sample's size, it
    // means that nothing follows.
    uint64_t total = c.total < 0 ? c.sample.size() : static_cast<uint64_t>(c.total);
    SampleClass got = classify_sample(c.sample, total);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    // A row may leave the encoding open, as latin-1 does, where the result is a guess. The last
    // check still demands that text has some encoding and that other kinds have none.
    if (c.encoding) {
      EXPECT_EQ(got.encoding, c.encoding) << c.what;
    }
    EXPECT_EQ(got.magic, c.magic) << c.what;
    EXPECT_EQ(got.encoding.has_value(), got.kind == SampleKind::kText) << c.what;
  }
}

TEST(ClassifySample, ZeroBytesSplitEightyTwentyAreBinary) {
  std::string sample;
  // UTF-16LE text in ASCII has all its zeros at odd offsets. With 80 of 100 there, the sample is
  // too mixed to pass as UTF-16 in either byte order.
  for (int i = 0; i < 100; ++i) sample += i % 5 == 0 ? "\0a"s : "a\0"s;  // 80 odd zeros, 20 even
  EXPECT_EQ(classify_sample(sample, sample.size()).kind, SampleKind::kBinary);
}

TEST(LooksLikeText, OneUnwantedInAHundred) {
  // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  EXPECT_FALSE(looks_like_text(std::string(99, 'a') + "\x01"));
  // One control character in 100 bytes is already too many; one in 101 passes.
  EXPECT_TRUE(looks_like_text(std::string(100, 'a') + "\x01"));
#pragma GCC diagnostic pop
  // Tab, escape and form feed are not counted as unwanted; in so short a text a single one would
  // be enough to fail it.
  EXPECT_TRUE(looks_like_text("tab\there\x1B[0m\f"));
  EXPECT_TRUE(looks_like_text(""));
}

// The last argument says whether the input ends here. If it does not, an unfinished character at
// the end is left out; if it does, it becomes U+FFFD. A byte order mark is never part of the
// decoded text in these cases.
TEST(Decode, BomsAndUnfinishedCharacters) {
  EXPECT_EQ(decode_sample("\xEF\xBB\xBFhi", "utf-8-bom", true), "hi");
  EXPECT_EQ(decode_sample("\xFF\xFEh\0i\0"s, "utf-16le", true), "hi");
  EXPECT_EQ(decode_sample("\0h\0i"s, "utf-16be", true), "hi");
  EXPECT_EQ(decode_with_encoding("ab\xE2\x82", "utf-8", false), "ab");
  EXPECT_EQ(decode_with_encoding("ab\xE2\x82", "utf-8", true), "ab\xEF\xBF\xBD");
  EXPECT_EQ(decode_with_encoding("caf\xE9", "windows-1252", true), "caf\xC3\xA9");
  // An unknown label is no error: the text is still decoded.
  EXPECT_EQ(decode_sample("x", "no-such-label", true), "x");
}

// The form with "set" needs its closing colon and the -*- form its second mark; "vi: filetype=c"
// needs neither. The editor's name must stand alone, so "novim:" does not match.
TEST(Modelines, RecognisedForms) {
  struct Case {
    const char* line;
    bool modeline;
  } cases[] = {
      {"# vim: set ft=python :", true}, {"# novim: set ft=python :", false}, {"vi: filetype=c", true},
      {"/* -*- mode: c -*- */", true},  {"/* -*- mode: c */", false},        {"\tex: syntax=sh", true},
      {"# vim: set ts=2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_modeline(c.line), c.modeline) << c.line;
}

TEST(Modelines, FirstFiveThenLastFiveLines) {
  auto file = [](int modeline_at) {
    std::string text;
    for (int i = 1; i <= 12; ++i) text += i == modeline_at ? "  # vim: ft=rust  \n" : "line\n";
    return text;
  };
  EXPECT_EQ(find_modeline(file(6)), std::nullopt);
  EXPECT_EQ(find_modeline(file(8)), "# vim: ft=rust");
  EXPECT_EQ(find_modeline(file(2)), "# vim: ft=rust");
  // g++ 12 reports a copy of a size no string can have once it inlines the string building here: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  EXPECT_EQ(clip_line(std::string(300, 'x') + "\r\r").size(), 256u);
#pragma GCC diagnostic pop
}

// Opens the file the way the project layer does (never blocking, close-on-exec) and sniffs the descriptor.
std::expected<SniffReport, std::string> sniff_file(const std::filesystem::path& file, std::string_view name) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // The size and type come from the open descriptor, not from the path, so they belong to the very
  // file that is read.
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected("cannot open " + file.string());
  return sniff_open_file(fd.get(), st, name);
}

TEST(SniffFile, PdfNameRulesAndReport) {
  test::TempDir dir;
  // The same bytes go into both files, so only the name can make the difference. Under notes.txt
  // they are text, although they start with a PDF mark; under notes.pdf they are a PDF, and no
  // first line is given.
  std::string pdf_text = "%PDF-1.4 just text\nsecond\n";
  test::write_text(dir / "notes.txt", pdf_text);
  test::write_text(dir / "notes.pdf", pdf_text);
  auto as_txt = sniff_file(dir / "notes.txt", "notes.txt");
  ASSERT_TRUE(as_txt);
  EXPECT_EQ(as_txt->sample.kind, SampleKind::kText);
  EXPECT_EQ(as_txt->first_line, "%PDF-1.4 just text");
  auto as_pdf = sniff_file(dir / "notes.pdf", "notes.pdf");
  EXPECT_EQ(as_pdf->sample.magic, "pdf");
  EXPECT_EQ(as_pdf->first_line, std::nullopt);

  // The extension counts in any letter case, and the mark need not be at the start: here it is at
  // offset 100.
  test::write_text(dir / "scan.PDF", std::string(100, 'x') + "%PDF-1.5");
  EXPECT_EQ(sniff_file(dir / "scan.PDF", "scan.PDF")->sample.magic, "pdf");
  // Here "%PDF-" takes offsets 1020 to 1024, one byte past the first 1024, and is no longer
  // accepted.
  test::write_text(dir / "late.pdf", std::string(1020, 'x') + "%PDF-1.5");
  EXPECT_EQ(sniff_file(dir / "late.pdf", "late.pdf")->sample.kind, SampleKind::kText);

  auto json = sniff_report_to_json(*as_txt);
  std::string text = to_compact(json);
  // The text is compared from its start, so the order of the members is fixed too, and a missing
  // magic is written as null. The size is 19 bytes for the first line and 7 for the second.
  EXPECT_TRUE(text.starts_with(R"({"size":26,"kind":"text","encoding":"utf-8","magic":null,"firstLine":)")) << text;

  test::write_text(dir / "empty", "");
  auto empty = sniff_file(dir / "empty", "empty");
  EXPECT_EQ(empty->sample.kind, SampleKind::kEmpty);
  EXPECT_FALSE(empty->first_line);
}

}  // namespace
}  // namespace q7::sniff
