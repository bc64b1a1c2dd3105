#include "sheet/zip.h"

#include <zip.h>

#include <unordered_map>
#include <vector>

#include "util/owned.h"

namespace q7::sheet {

namespace {

using ArchivePtr = Owned<zip_t, zip_discard>;
using MemberPtr = Owned<zip_file_t, zip_fclose>;

std::expected<ArchivePtr, std::string> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source only borrows our buffer: libzip copies nothing of it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  return ArchivePtr(archive);
}

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

std::string file_error(zip_file_t* file) { return zip_file_strerror(file); }

}  // namespace

std::expected<void, ZipProblem> zip_precheck(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(ZipProblem{ZipProblem::kInvalid, archive.error()});
  zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  uint64_t total = 0;
  std::vector<char> buffer(8192);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return std::unexpected(ZipProblem{ZipProblem::kInvalid, archive_error(archive->get())});
    }
    uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    if (declared > kMaxMemberBytes) return std::unexpected(ZipProblem{ZipProblem::kTooLarge, {}});
    if (declared > 1048576 && declared / (packed == 0 ? 1 : packed) > kMaxRatio) {
      return std::unexpected(ZipProblem{ZipProblem::kTooLarge, {}});
    }
    MemberPtr member(zip_fopen_index(archive->get(), static_cast<zip_uint64_t>(i), 0));
    if (!member) return std::unexpected(ZipProblem{ZipProblem::kInvalid, archive_error(archive->get())});
    uint64_t produced = 0;
    while (produced <= kMaxMemberBytes) {
      zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
      if (n < 0) return std::unexpected(ZipProblem{ZipProblem::kInvalid, file_error(member.get())});
      if (n == 0) break;
      produced += static_cast<uint64_t>(n);
    }
    if (produced > kMaxMemberBytes) return std::unexpected(ZipProblem{ZipProblem::kTooLarge, {}});
    total += produced;
    if (total > kMaxUnpackedTotal) return std::unexpected(ZipProblem{ZipProblem::kTooLarge, {}});
  }
  return {};
}

namespace {

// Member names as lookups see them: "/" for "\" (some writers use it), ASCII letters in lower case.
std::string lookup_name(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

struct ZipArchive::Handle {
  ArchivePtr archive;
  std::unordered_map<std::string, zip_uint64_t> members;  // by lookup name; the first member of a name wins

  std::optional<zip_uint64_t> find(std::string_view name) const {
    auto it = members.find(lookup_name(name));
    if (it == members.end()) return std::nullopt;
    return it->second;
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(std::string_view bytes) {
  auto archive = open_archive(bytes);
  if (!archive) return std::unexpected(archive.error());
  auto handle = std::make_unique<Handle>(Handle{std::move(*archive), {}});
  zip_int64_t count = zip_get_num_entries(handle->archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(handle->archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr) handle->members.emplace(lookup_name(name), static_cast<zip_uint64_t>(i));
  }
  return ZipArchive(std::move(handle));
}

bool ZipArchive::has(std::string_view name) const { return handle_->find(name).has_value(); }

std::expected<void, std::string> ZipArchive::read(std::string_view name,
                                                  const std::function<bool(std::string_view)>& piece) const {
  auto index = handle_->find(name);
  if (!index) return std::unexpected("no member " + std::string(name));
  MemberPtr member(zip_fopen_index(handle_->archive.get(), *index, 0));
  if (!member) return std::unexpected(archive_error(handle_->archive.get()));
  std::vector<char> buffer(65536);
  uint64_t produced = 0;
  for (;;) {
    zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(file_error(member.get()));
    if (n == 0) return {};
    produced += static_cast<uint64_t>(n);
    if (produced > kMaxMemberBytes) return std::unexpected("member " + std::string(name) + " too large");
    if (!piece(std::string_view(buffer.data(), static_cast<size_t>(n)))) return {};
  }
}

std::expected<std::string, std::string> ZipArchive::read_all(std::string_view name) const {
  std::string out;
  auto done = read(name, [&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace q7::sheet
