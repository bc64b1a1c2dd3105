// The real worker from outside: q7-desktop started with the worker switch.
#include "sheet/worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "sheet/parent.h"
#include "support/test_env.h"
#include "util/process.h"

namespace q7::sheet {
namespace {

// Feeds `input` to the worker's stdin. A failed launch is recorded by EXPECT_TRUE and yields a
// default ProcessOutput, so the calling test goes on and compares against default values.
ProcessOutput run_worker(const std::vector<std::string>& args, const std::string& input) {
  ProcessSpec spec;
  spec.argv = {test::desktop_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_data = input;
  spec.timeout = std::chrono::seconds(60);
  auto out = run_process(spec);
  EXPECT_TRUE(out);
  return out ? *out : ProcessOutput{};
}

// Joins by plain concatenation, so an empty name gives the data directory itself, which a later
// test uses as an unreadable path.
std::string data(const std::string& name) { return std::string(Q7_SHEET_DATA) + "/" + name; }

TEST(SheetWorker, AnswersOneReplyLine) {
  // A bad request still ends with exit code 0: the error travels in the reply line, after a
  // newline and the marker.
  auto invalid = run_worker({"--q7-sheet-worker", "1"}, "{}");
  EXPECT_EQ(invalid.exit_code, 0);
  EXPECT_EQ(invalid.out, "\n@@Q7-SHEET-v1@@{\"Err\":\"invalid spreadsheet request\"}\n");

  for (int code : {2}) {
    // With "2" after the switch the exit code is the only answer; stdout stays empty.
    auto refused = run_worker({"--q7-sheet-worker", "2"}, "{}");
    EXPECT_EQ(refused.exit_code, code);
    EXPECT_EQ(refused.out, "");
  }
  // A request over 64 KiB is cut and so invalid.
  auto huge = run_worker({"--q7-sheet-worker", "1"}, std::string(70000, ' ') + "{}");
  EXPECT_EQ(huge.out, "\n@@Q7-SHEET-v1@@{\"Err\":\"invalid spreadsheet request\"}\n");
}

TEST(SheetWorker, ParentIdFromTheEnvironment) {
  // One leading plus and the full 32-bit range are accepted. One past the maximum, a lone sign, a
  // minus, a space or trailing letters all give 0.
  const std::pair<const char*, uint32_t> cases[] = {{"1234", 1234},    {"+77", 77}, {"4294967295", 4294967295u},
                                                    {"4294967296", 0}, {"", 0},     {"+", 0},
                                                    {"-1", 0},         {"12a", 0},  {" 12", 0}};
  for (const auto& [text, pid] : cases) EXPECT_EQ(parse_parent_pid(text), pid) << text;

  // A worker whose parent is not the one named ends at once with 3, before reading its request.
  ProcessSpec spec;
  spec.argv = {test::desktop_binary().string(), "--q7-sheet-worker", "1"};
  spec.inherit_env = false;
  // Names process 1 as the parent, so the mismatch needs a test process whose own id is not 1.
  spec.env_set = {{"Q7_PARENT_PID", "1"}};
  spec.timeout = std::chrono::seconds(30);
  auto orphan = run_process(spec);
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->exit_code, 3);
  EXPECT_EQ(orphan->out, "");
}

TEST(SheetWorker, ReadsAndRefusesThroughTheRealParent) {
  WorkerLaunch launch{test::desktop_binary()};
  std::atomic<bool> cancel{false};
  // The file is golden.xlsx but the errors below say g.xlsx: messages use the second field, not
  // the path.
  WorkerRequest request{data("golden.xlsx"), "g.xlsx", std::nullopt, 5, 1, 3};
  auto view = sheet_worker_run(request, cancel, launch);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->rows, (std::vector<std::vector<std::string>>{{"alpha", "alpha", "2"}}));
  EXPECT_TRUE(view->has_more);

  const std::pair<std::optional<std::string>, std::string> refusals[] = {
      {"Data", "g.xlsx has no sheet named \"Data\""},
      {"values", "g.xlsx has no sheet named \"values\""},
  };
  for (const auto& [sheet, text] : refusals) {
    request.sheet = sheet;
    auto refused = sheet_worker_run(request, cancel, launch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), text);
  }
  // Replacing the whole request also drops the sheet name left by the loop; after this only the
  // path changes.
  request = WorkerRequest{data("missing.xlsx"), "m.xlsx", std::nullopt, 0, 1, 1};
  EXPECT_EQ(sheet_worker_run(request, cancel, launch).error(), "cannot read m.xlsx");
  request.path = data("");
  EXPECT_EQ(sheet_worker_run(request, cancel, launch).error(), "cannot read m.xlsx");
  request.path = data("entity_bomb.xlsx");
  EXPECT_TRUE(sheet_worker_run(request, cancel, launch).error().starts_with("m.xlsx is not a readable spreadsheet"));
}

}  // namespace
}  // namespace q7::sheet

namespace q7::sheet {
namespace {

// Copies in host byte order, so the files come out right only on a little-endian host. The string
// must already reach past `at`, since nothing grows it.
void put16(std::string& s, size_t at, uint16_t v) { std::memcpy(s.data() + at, &v, 2); }
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
// The length field has 16 bits, so larger data would get a truncated length; the table below is
// therefore cut into pieces.
std::string record(uint16_t type, const std::string& data) {
  std::string out(4, '\0');
  put16(out, 0, type);
  put16(out, 2, static_cast<uint16_t>(data.size()));
  return out + data;
}

// A BIFF8 workbook whose shared-strings table holds `count` empty strings, in a compound file of 4 KiB sectors.
std::string empty_strings_workbook(uint32_t count) {
  std::string bof(16, '\0');
  put16(bof, 0, 0x0600);
  put16(bof, 2, 0x0005);
  std::string sst(8, '\0');
  put32(sst, 0, count);
  put32(sst, 4, count);
  sst.append(size_t{count} * 3, '\0');  // each: no characters, flags 0
  std::string sst_records;
  for (size_t at = 0; at < sst.size(); at += 8224) {
    // BIFF8 allows 8,224 data bytes per record: the first piece is the SST record, the rest are
    // Continue records. For 16,842,753 strings the 50,528,267 bytes make 6,144 full pieces and one
    // of 11.
    sst_records += record(at == 0 ? 0x00FC : 0x003C, sst.substr(at, 8224));
  }
  // The explicit length 2 keeps the zero byte, which would otherwise end the literal. The bytes
  // are the character count, 5, and the flags for 8-bit characters.
  std::string name = std::string("\x05\0", 2) + "Sheet";
  std::string tail = sst_records + record(0x000A, "");
  std::string bound(6, '\0');
  // Stream offset of the sheet's BOF, past everything written before it. With 1,000 strings: 20
  // for the first BOF, 17 for this record and 3,016 for the tail give 3,053.
  put32(bound, 0, static_cast<uint32_t>(4 + bof.size() + 4 + bound.size() + name.size() + tail.size()));
  std::string sheet_bof = bof;
  put16(sheet_bof, 2, 0x0010);
  std::string stream =
      record(0x0809, bof) + record(0x0085, bound + name) + tail + record(0x0809, sheet_bof) + record(0x000A, "");

  const size_t sector = 4096;
  if (stream.size() < 4096) stream.resize(4096, '\0');  // stays out of the mini stream
  size_t data_sectors = (stream.size() + sector - 1) / sector;
  // A 4 KiB FAT sector has 1,024 entries, one of them spent on itself, hence 1,023; the added
  // sector is spare room. The large table takes 12,343 data sectors and so 14 FAT sectors.
  size_t fat_sectors = (data_sectors + 1 + 1023) / 1023 + 1;
  std::string header(sector, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(header, 0x1A, 4);
  put16(header, 0x1C, 0xFFFE);
  // Sector size as a power of two: 12 gives 4,096 bytes, which goes with major version 4 above.
  put16(header, 0x1E, 12);
  put16(header, 0x20, 6);
  put32(header, 0x2C, static_cast<uint32_t>(fat_sectors));
  // The first directory sector. It equals the FAT sector count because the FAT fills sectors 0 to
  // fat_sectors - 1 and the directory comes next.
  put32(header, 0x30, static_cast<uint32_t>(fat_sectors));
  put32(header, 0x38, 4096);
  put32(header, 0x3C, 0xFFFFFFFE);
  put32(header, 0x44, 0xFFFFFFFE);
  // The header has room for 109 FAT sector numbers and no further list is written, so the layout
  // holds only up to that many.
  for (size_t i = 0; i < 109; ++i) put32(header, 0x4C + i * 4, i < fat_sectors ? static_cast<uint32_t>(i) : 0xFFFFFFFF);
  // All bits set marks a sector as free, so entries past the data need no further writing.
  std::string fat(fat_sectors * sector, '\xFF');
  for (size_t i = 0; i < fat_sectors; ++i) put32(fat, i * 4, 0xFFFFFFFD);
  put32(fat, fat_sectors * 4, 0xFFFFFFFE);  // the directory
  size_t first = fat_sectors + 1;
  for (size_t i = 0; i < data_sectors; ++i) {
    // Each data sector points to the next one, and the last holds the end-of-chain mark.
    put32(fat, (first + i) * 4, i + 1 == data_sectors ? 0xFFFFFFFE : static_cast<uint32_t>(first + i + 1));
  }
  std::string dir(sector, '\0');
  auto entry = [&](size_t at, std::u16string entry_name, uint8_t type, uint32_t start, uint64_t size) {
    for (size_t i = 0; i < entry_name.size(); ++i) put16(dir, at + i * 2, entry_name[i]);
    // The length is in bytes and includes the terminating null: "Workbook" gives 18.
    put16(dir, at + 0x40, static_cast<uint16_t>((entry_name.size() + 1) * 2));
    dir[at + 0x42] = static_cast<char>(type);
    put32(dir, at + 0x74, start);
    std::memcpy(dir.data() + at + 0x78, &size, 8);
  };
  entry(0, u"Root Entry", 5, 0xFFFFFFFE, 0);
  entry(128, u"Workbook", 2, static_cast<uint32_t>(first), stream.size());
  // Must follow the directory entry, which records the stream's size without this padding to whole
  // sectors.
  stream.resize(data_sectors * sector, '\0');
  return header + fat + dir + stream;
}

// The heap cap ends only the child: a table of 16,842,753 empty strings, in a file under 50 MB, needs more than
// 1 GiB once its list outgrows 16,842,752 entries (the reader's first reservation doubled eleven times).
TEST(SheetWorker, SharedStringsOverTheCapEndOnlyTheChild) {
  auto dir = test::sandbox_dir() / "cap";
  std::filesystem::create_directories(dir);
  WorkerLaunch launch{test::desktop_binary()};
  std::atomic<bool> cancel{false};
  // The small count is the control: it shows that the builder's files are readable, so the refusal
  // of the large one comes from its size.
  for (uint32_t count : {1000u, 16842753u}) {
    auto path = dir / fmt::format("strings{}.xls", count);
    test::write_text(path, empty_strings_workbook(count));
    // Keeps the file within the workbook size limit, so that the refusal is not simply one for an
    // oversized file.
    ASSERT_LE(std::filesystem::file_size(path), kMaxWorkbookBytes);
    auto view = sheet_worker_run({path.string(), "s.xls", std::nullopt, 0, 10, 10}, cancel, launch);
    if (count == 1000) {
      ASSERT_TRUE(view) << view.error();
      EXPECT_EQ(view->sheets, std::vector<std::string>{"Sheet"});
    } else {
      // The failure arrives as an ordinary error value in a test process that is still running.
      ASSERT_FALSE(view);
      EXPECT_EQ(view.error(), "s.xls: too large or malformed to preview — open it in its app");
    }
  }
}

}  // namespace
}  // namespace q7::sheet
