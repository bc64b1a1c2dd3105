/*
 * Reads streams out of a compound file held in memory. `Container::load` checks the header and
 * joins the FAT sectors into one table in which each entry names the sector that follows; it must
 * succeed before the other calls, which use its sector size and table. `directory` then lists the
 * streams, and `read_stream` takes a large one through the FAT and a small one through the mini
 * FAT, whose sectors lie inside the root entry's stream. `Container` only views the file's bytes,
 * so these must outlive it.
 */
#include "sheet/cfb.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace q7::sheet {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;

// Copies the bytes, as the offset need not be aligned, and keeps their order, so it fits a
// little-endian host. The caller must have checked that both bytes exist.
uint16_t u16_at(std::string_view bytes, size_t at) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}
uint32_t u32_at(std::string_view bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

class Container {
 public:
  explicit Container(std::string_view file) : file_(file) {}

  std::expected<void, std::string> load() {
    // The 109 FAT sector numbers in the header end at byte 76 + 436 = 512, so this one test covers
    // each fixed header read.
    if (file_.size() < 512) return std::unexpected("compound file header is truncated");
    uint16_t shift = u16_at(file_, 0x1E);
    if (shift != 9 && shift != 12) return std::unexpected("compound file has an unknown sector size");
    sector_size_ = size_t{1} << shift;
    mini_shift_ = u16_at(file_, 0x20);
    if (mini_shift_ != 6) return std::unexpected("compound file has an unknown mini sector size");
    // The header takes the space of one sector, and a partial last sector is not counted, so each
    // number below `sector_count_` has a full sector: 5,200 bytes at 512 give 4,688 / 512 = 9.
    sector_count_ = file_.size() > sector_size_ ? (file_.size() - sector_size_) / sector_size_ : 0;
    mini_cutoff_ = u32_at(file_, 0x38);
    if (auto fat = load_fat(); !fat) return fat;
    return {};
  }

  // Follows a chain from `start`; every sector once at most, none outside the file.
  std::expected<std::vector<uint32_t>, std::string> chain(uint32_t start, const std::vector<uint32_t>& table,
                                                          size_t limit) const {
    std::vector<uint32_t> sectors;
    std::vector<bool> seen(table.size(), false);
    for (uint32_t s = start; s != kEndOfChain;) {
      // `table` can be longer or shorter than the storage it describes, so both bounds are needed.
      if (s >= table.size() || s >= limit) return std::unexpected("sector chain leaves the file");
      if (seen[s]) return std::unexpected("sector chain loops");
      seen[s] = true;
      sectors.push_back(s);
      s = table[s];
      if (s == kFreeSector) return std::unexpected("sector chain runs into a free sector");
    }
    return sectors;
  }

  std::expected<std::string, std::string> read_chain(uint32_t start, uint64_t size) const {
    auto sectors = chain(start, fat_, sector_count_);
    if (!sectors) return std::unexpected(sectors.error());
    // Tested before `reserve`, so a claimed size cannot ask for more memory than the chain covers.
    if (size > uint64_t{sectors->size()} * sector_size_) return std::unexpected("stream is longer than its sectors");
    std::string out;
    out.reserve(static_cast<size_t>(size));
    for (uint32_t s : *sectors) {
      if (out.size() >= size) break;
      // The last sector is cut to what is left: 5,000 bytes take nine sectors of 512 and 392 bytes
      // of a tenth.
      size_t take = std::min<uint64_t>(sector_size_, size - out.size());
      out.append(sector(s).substr(0, take));
    }
    return out;
  }

  struct Stream {
    std::string name;  // lower-cased ASCII, "?" for other characters
    uint32_t start = 0;
    uint64_t size = 0;
  };

  struct Directory {
    std::vector<Stream> streams;  // in the directory's order
    Stream root;                  // entry 0: its chain holds the small streams
  };

  std::expected<Directory, std::string> directory() const {
    uint32_t dir_start = u32_at(file_, 0x30);
    auto sectors = chain(dir_start, fat_, sector_count_);
    if (!sectors) return std::unexpected("directory: " + sectors.error());
    std::string directory;
    for (uint32_t s : *sectors) directory.append(sector(s));
    if (directory.size() < 128) return std::unexpected("compound file has no directory");
    const bool v3 = sector_size_ == 512;
    auto entry_size = [&](size_t at) {
      uint64_t size = u32_at(directory, at + 0x78);
      if (!v3) size |= uint64_t{u32_at(directory, at + 0x7C)} << 32;
      return size;
    };
    Directory out;
    out.root = {"", u32_at(directory, 0x74), entry_size(0)};
    for (size_t at = 0; at + 128 <= directory.size(); at += 128) {
      if (directory[at + 0x42] != 2) continue;  // streams only
      uint16_t name_bytes = u16_at(directory, at + 0x40);
      if (name_bytes < 2 || name_bytes > 64) continue;
      Stream stream;
      // The byte count includes the closing NUL, which the bound leaves out: "Book" has 10 bytes
      // and gives four characters.
      for (size_t i = 0; i + 2 < name_bytes; i += 2) {
        uint16_t c = u16_at(directory, at + i);
        stream.name += c < 128 ? static_cast<char>(std::tolower(c)) : '?';
      }
      stream.start = u32_at(directory, at + 0x74);
      stream.size = entry_size(at);
      out.streams.push_back(std::move(stream));
    }
    return out;
  }

  std::expected<std::string, std::string> read_stream(std::string_view wanted) const {
    auto listed = directory();
    if (!listed) return std::unexpected(listed.error());
    std::string want;
    for (char c : wanted) want += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The directory is searched as a flat list, so the first stream with the name wins, whichever
    // storage holds it.
    for (const Stream& stream : listed->streams) {
      if (stream.name != want) continue;
      if (stream.size > file_.size()) return std::unexpected("stream is larger than the file");
      // The size alone tells where the data lies: with a cutoff of 4,096, a stream of 4,095 bytes
      // is in the mini stream, and its start is a mini sector number.
      if (stream.size >= mini_cutoff_) return read_chain(stream.start, stream.size);
      return read_mini(stream.start, stream.size, listed->root.start, listed->root.size);
    }
    return std::unexpected("no stream " + std::string(wanted));
  }

 private:
  // Sector 0 follows the header, hence the + 1; `s` must be below `sector_count_`.
  std::string_view sector(uint32_t s) const { return file_.substr((size_t{s} + 1) * sector_size_, sector_size_); }

  std::expected<void, std::string> load_fat() {
    uint32_t fat_sectors = u32_at(file_, 0x2C);
    if (fat_sectors > sector_count_) return std::unexpected("compound file claims more FAT sectors than it has");
    std::vector<uint32_t> fat_ids;
    for (size_t i = 0; i < 109 && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(u32_at(file_, 0x4C + i * 4));
    // The DIFAT chain lists the rest; it is walked by hand since it is not in the FAT.
    uint32_t next = u32_at(file_, 0x44);
    std::vector<bool> seen(sector_count_, false);
    // The last slot of a DIFAT sector names the next one, so 512 bytes hold 127 numbers and a
    // link.
    const size_t per_sector = sector_size_ / 4 - 1;
    while (fat_ids.size() < fat_sectors && next != kEndOfChain && next != kFreeSector) {
      if (next >= sector_count_) return std::unexpected("DIFAT chain leaves the file");
      if (seen[next]) return std::unexpected("DIFAT chain loops");
      seen[next] = true;
      auto data = sector(next);
      for (size_t i = 0; i < per_sector && fat_ids.size() < fat_sectors; ++i) fat_ids.push_back(u32_at(data, i * 4));
      next = u32_at(data, per_sector * 4);
    }
    if (fat_ids.size() < fat_sectors) return std::unexpected("DIFAT is truncated");
    fat_.reserve(fat_ids.size() * (sector_size_ / 4));
    // Order matters: entry n of the joined table describes sector n, so each 512-byte FAT sector
    // covers the next 128 sectors.
    for (uint32_t id : fat_ids) {
      if (id >= sector_count_) return std::unexpected("FAT sector lies outside the file");
      auto data = sector(id);
      for (size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32_at(data, i * 4));
    }
    return {};
  }

  // Loads the whole mini stream and mini FAT through the normal FAT, then follows the stream's
  // chain in mini sectors. With 64-byte mini sectors, number 5 starts at byte 320 of the mini
  // stream. Nothing is kept between calls.
  std::expected<std::string, std::string> read_mini(uint32_t start, uint64_t size, uint32_t root_start,
                                                    uint64_t root_size) const {
    if (root_size > file_.size()) return std::unexpected("mini stream is larger than the file");
    auto container = read_chain(root_start, root_size);
    if (!container) return std::unexpected("mini stream: " + container.error());
    uint32_t minifat_start = u32_at(file_, 0x3C);
    uint32_t minifat_count = u32_at(file_, 0x40);
    if (minifat_count > sector_count_) return std::unexpected("mini FAT is larger than the file");
    auto minifat_bytes = read_chain(minifat_start, uint64_t{minifat_count} * sector_size_);
    if (!minifat_bytes) return std::unexpected("mini FAT: " + minifat_bytes.error());
    std::vector<uint32_t> minifat(minifat_bytes->size() / 4);
    for (size_t i = 0; i < minifat.size(); ++i) minifat[i] = u32_at(*minifat_bytes, i * 4);
    const size_t mini_size = size_t{1} << mini_shift_;
    auto sectors = chain(start, minifat, container->size() / mini_size);
    if (!sectors) return std::unexpected(sectors.error());
    if (size > uint64_t{sectors->size()} * mini_size) return std::unexpected("stream is longer than its sectors");
    std::string out;
    for (uint32_t s : *sectors) {
      if (out.size() >= size) break;
      size_t take = std::min<uint64_t>(mini_size, size - out.size());
      out.append(std::string_view(*container).substr(size_t{s} * mini_size, take));
    }
    return out;
  }

  std::string_view file_;
  size_t sector_size_ = 512;
  uint16_t mini_shift_ = 6;
  size_t sector_count_ = 0;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_;
};

}  // namespace

// The result is a copy, so `file` is needed only during the call.
std::expected<std::string, std::string> cfb_read_stream(std::string_view file, std::string_view name) {
  Container container(file);
  if (auto loaded = container.load(); !loaded) return std::unexpected(loaded.error());
  return container.read_stream(name);
}

// Names come back in the lowered form that `read_stream` compares, so each can be passed to
// `cfb_read_stream`; for streams sharing a name that gives the first.
std::expected<std::vector<std::string>, std::string> cfb_stream_names(std::string_view file) {
  Container container(file);
  if (auto loaded = container.load(); !loaded) return std::unexpected(loaded.error());
  auto listed = container.directory();
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  for (auto& stream : listed->streams) names.push_back(std::move(stream.name));
  return names;
}

}  // namespace q7::sheet
