/*
 * Holds a fixed table of downloadable model files and judges from the disk which are present,
 * intact or partly fetched. A finished download must match its entry's size and digest before it
 * is renamed to the model's name and given a marker. A later check compares that marker with the
 * file's current stat values and hashes the file again only when they differ. These functions
 * share the files on disk rather than state in memory and take no lock themselves, so ordering
 * calls that touch the same model is left to the caller.
 */
#include "voice/models.h"

#include <fmt/format.h>
#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/error.h"
#include "util/files.h"
#include "util/runtime.h"
#include "util/utf8.h"

namespace q7::voice {

namespace {

// Revisions of the two public repositories: a file at a pinned revision cannot change under its digest.
constexpr std::string_view kSpeechBase =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1";
constexpr std::string_view kVadBase =
    "https://huggingface.co/ggml-org/whisper-vad/resolve/9ffd54a1e1ee413ddf265af9913beaf518d1639b";

ModelCatalog make_builtin() {
  auto row = [](std::string id, std::string label, std::string file, uint64_t bytes, uint32_t ram, ModelTier tier,
                std::string summary, std::string sha, std::string_view base) {
    // This list follows the member order of SpeechModel, where the digest comes before the
    // summary, while the rows pass the summary first. The texts are all strings, so a swap here
    // would still compile.
    return SpeechModel{std::move(id),
                       std::move(label),
                       std::move(file),
                       std::move(sha),
                       std::move(summary),
                       std::string(base),
                       bytes,
                       ram,
                       tier};
  };
  // The ids of the turbo q5, small and voice-activity rows must stay equal to the constants in the
  // header, which the recommendation and the catalogue answer compare against.
  return ModelCatalog{{
      row("large-v3-turbo-q5_0", "Whisper large-v3 turbo (q5)", "ggml-large-v3-turbo-q5_0.bin", 574041195, 900,
          ModelTier::kRecommended, "Near large-v3 accuracy at several times the speed. Best default.",
          "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", kSpeechBase),
      row("large-v3-turbo-q8_0", "Whisper large-v3 turbo (q8)", "ggml-large-v3-turbo-q8_0.bin", 874188075, 1200,
          ModelTier::kAccurate, "Turbo with lighter quantization: a little more accurate, a little slower.",
          "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1", kSpeechBase),
      row("large-v3-q5_0", "Whisper large-v3 (q5)", "ggml-large-v3-q5_0.bin", 1081140203, 1900, ModelTier::kAccurate,
          "Most accurate for rare languages and heavy accents; 3–4× slower than turbo.",
          "d75795ecff3f83b5faa89d1900604ad8c780abd5739fae406de19f23ecd98ad1", kSpeechBase),
      row("small-q5_1", "Whisper small (q5)", "ggml-small-q5_1.bin", 190085487, 500, ModelTier::kFast,
          "Fast on older CPUs without a GPU; noticeably weaker on jargon and mixed languages.",
          "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", kSpeechBase),
      row("base-q5_1", "Whisper base (q5)", "ggml-base-q5_1.bin", 59707625, 250, ModelTier::kFast,
          "Tiny and instant, for low-end machines; English-centric quality.",
          "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898", kSpeechBase),
      row("silero-vad", "Silero VAD v6.2.0", "ggml-silero-v6.2.0.bin", 885098, 10, ModelTier::kFast,
          "Voice activity detection", "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987", kVadBase),
  }};
}

std::string error_text(const std::error_code& error) { return system_message(error.value()); }

// Removes a file; a missing one is no error.
std::expected<void, std::string> remove_if_present(const fs::path& path) {
  std::error_code error;
  // For a missing file, remove answers false and leaves the error clear, so the second test
  // accepts it; the third also accepts a reported "no such file".
  if (fs::remove(path, error) || !error || error == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(fmt::format("cannot delete {}: {}", to_valid_utf8(path.string()), error_text(error)));
}

std::optional<uint64_t> regular_file_size(const fs::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts with its target's size, while
  // a folder yields none.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(info.st_size);
}

std::string damaged(const SpeechModel& entry) {
  return entry.label + " is damaged — delete it and download it again in Settings › Dictation";
}

}  // namespace

std::string_view tier_name(ModelTier tier) {
  switch (tier) {
    case ModelTier::kRecommended:
      return "recommended";
    case ModelTier::kAccurate:
      return "accurate";
    case ModelTier::kFast:
      return "fast";
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets the
  // compiler warn when a new tier is left out.
  return "fast";
}

const SpeechModel* ModelCatalog::find(std::string_view id) const {
  auto it = std::ranges::find(entries, id, &SpeechModel::id);
  // The pointer leads into `entries`, so it holds only while the catalogue lives and its vector is
  // not changed.
  return it == entries.end() ? nullptr : &*it;
}

const SpeechModel* ModelCatalog::find_file(std::string_view file) const {
  auto it = std::ranges::find(entries, file, &SpeechModel::file);
  return it == entries.end() ? nullptr : &*it;
}

const ModelCatalog& builtin_catalog() {
  // Built on the first call, which the language makes safe between threads, and kept until exit,
  // so pointers to its entries stay valid.
  static const ModelCatalog catalog = make_builtin();
  return catalog;
}

fs::path models_dir(const fs::path& data_dir) { return data_dir / "voice" / "models"; }
fs::path model_file_path(const fs::path& data_dir, const SpeechModel& entry) {
  return models_dir(data_dir) / entry.file;
}
fs::path model_part_path(const fs::path& data_dir, const SpeechModel& entry) {
  // The suffix is added to the whole name, giving "ggml-small-q5_1.bin.part", so the partial file
  // shares the model's folder and the final rename stays within it.
  return models_dir(data_dir) / (entry.file + ".part");
}
fs::path model_marker_path(const fs::path& model_file) {
  fs::path marker = model_file;
  marker += ".verified";
  return marker;
}

bool speech_model_installed(const fs::path& data_dir, const SpeechModel& entry) {
  // An absent size never equals a number, so a missing file or a folder counts as not installed.
  return regular_file_size(model_file_path(data_dir, entry)) == entry.bytes;
}

std::expected<std::string, std::string> sha256_file_hex(const fs::path& path) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::unexpected(system_message(errno));
  // sodium_init answers 1 when it has already run, so only a negative result is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected("cannot start the hash library");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (n > 0) crypto_hash_sha256_update(&state, buffer.data(), n);
    // A short read means the end or an error, and ferror tells them apart. A file of exactly 1 MiB
    // fills the first read, gets 0 bytes from the second and ends there.
    if (n < buffer.size()) {
      if (std::ferror(file.get())) return std::unexpected(system_message(errno != 0 ? errno : EIO));
      break;
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  // Two digits per byte keep leading zeros: 10 becomes "0a". Without them the text could not match
  // the catalogue's 64 digits.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::optional<std::string> marker_text(const fs::path& model_file) {
  struct stat info {};
  if (::stat(model_file.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) {
    // 5 s and 7 ns become 5000000007; times before 1970 are clamped to 0.
    return std::max<int64_t>(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec, 0);
  };
  // The change time and the inode too: a write in place moves the change time, which no program can set back
  // (a modification time can be), so a file damaged with its size and time kept is read and checked again.
  return fmt::format("{} {} {} {}", static_cast<uint64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim),
                     static_cast<uint64_t>(info.st_ino));
}

void write_verified_marker(const fs::path& model_file) {
  // The result is dropped because a missing or stale marker only costs another digest on the next
  // check.
  if (auto text = marker_text(model_file)) (void)atomic_write_file(model_marker_path(model_file), *text);
}

std::expected<void, std::string> verify_model_file(const ModelCatalog& catalog, const fs::path& path) {
  const SpeechModel* entry = catalog.find_file(path.filename().string());
  if (entry == nullptr) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("cannot read {}: {}", entry->label, system_message(errno)));
  }
  auto now = marker_text(path);
  auto stored = read_file(model_marker_path(path));
  // Equal text skips the hashing; a missing or unreadable marker falls through to the full check.
  if (now && stored && *stored == *now) return {};
  // The size is compared first because it is already known, so a truncated file is refused without
  // reading it all.
  if (static_cast<uint64_t>(info.st_size) == entry->bytes) {
    auto digest = sha256_file_hex(path);
    if (digest && *digest == entry->sha256) {
      write_verified_marker(path);
      return {};
    }
  }
  return std::unexpected(damaged(*entry));
}

bool set_aside_damaged_model(const fs::path& model_file) {
  std::error_code error;
  // The marker's removal may fail unnoticed: rename sets `error` afresh, so the answer depends on
  // the move alone.
  fs::remove(model_marker_path(model_file), error);
  fs::path aside = model_file;
  aside += ".damaged";
  fs::rename(model_file, aside, error);
  return !error;
}

std::expected<void, std::string> verify_and_install_model(const fs::path& data_dir, const SpeechModel& entry) {
  fs::path part = model_part_path(data_dir, entry);
  struct stat info {};
  if (::stat(part.c_str(), &info) != 0) return std::unexpected(system_message(errno));
  auto size = static_cast<uint64_t>(info.st_size);
  if (size != entry.bytes) {
    std::error_code ignored;
    // The partial file is removed because the next attempt appends to it and could never arrive at
    // the right content from a wrong start.
    fs::remove(part, ignored);
    return std::unexpected(fmt::format("download size mismatch ({} of {} bytes) — try again", size, entry.bytes));
  }
  auto digest = sha256_file_hex(part);
  // A failed read says nothing about the content, so the partial file is kept here, unlike after a
  // mismatch.
  if (!digest) return std::unexpected(digest.error());
  if (*digest != entry.sha256) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected("checksum mismatch — the download was corrupted; try again");
  }
  fs::path target = model_file_path(data_dir, entry);
  std::error_code error;
  // Within one folder the rename replaces an older model in a single step, so a reader opening the
  // name finds the old file or the new one, never a half-written mix.
  fs::rename(part, target, error);
  if (error) return std::unexpected(error_text(error));
  // This has to follow the rename, since the marker records the inode and change time of the file
  // under its final name. Until it is written, an older model's marker does not match and the file
  // would be hashed.
  write_verified_marker(target);
  return {};
}

std::expected<void, std::string> delete_model_files(const ModelCatalog& catalog, const fs::path& data_dir,
                                                    std::string_view id) {
  const SpeechModel* entry = catalog.find(id);
  if (entry == nullptr) return std::unexpected("unknown model: " + std::string(id));
  fs::path model = model_file_path(data_dir, *entry);
  // With the marker gone first, a model whose own deletion then fails is hashed again before it is
  // accepted. The first failure ends the loop and leaves the later files in place.
  for (const fs::path& path : {model_marker_path(model), model, model_part_path(data_dir, *entry)}) {
    if (auto removed = remove_if_present(path); !removed) return removed;
  }
  return {};
}

unsigned processor_count() { return usable_cpu_count(); }

// 8 processors get the large turbo model, 7 the small one.
std::string_view recommended_model(unsigned processors) { return processors >= 8 ? kLargeTurboId : kSmallId; }

OrderedJson build_model_catalogue(const ModelCatalog& catalog, const fs::path& data_dir, unsigned processors) {
  std::string_view recommended = recommended_model(processors);
  OrderedJson models = OrderedJson::array();
  for (const SpeechModel& entry : catalog.entries) {
    // The voice-activity model is left out of the list, though `find` still knows it, so it can be
    // deleted by id.
    if (entry.id == kVadModelId) continue;
    OrderedJson row = OrderedJson::object();
    // "installed" rests on the size alone, so a damaged file of the right length still shows as
    // installed; "partial" is the number of bytes fetched so far, 0 without a partial file.
    put_fields(row, "id", entry.id, "label", entry.label, "file", entry.file, "bytes", entry.bytes, "sha256",
               entry.sha256, "tier", tier_name(entry.tier), "summary", entry.summary, "ramMb", entry.ram_mb,
               "installed", speech_model_installed(data_dir, entry), "partial",
               regular_file_size(model_part_path(data_dir, entry)).value_or(0));
    // This flag follows the processor count, while "tier" is fixed in the table: with 4 processors
    // the small model is flagged, yet the turbo row keeps the tier "recommended".
    row["recommended"] = entry.id == recommended;
    models.push_back(std::move(row));
  }
  OrderedJson answer = OrderedJson::object();
  answer["models"] = std::move(models);
  answer["dir"] = to_valid_utf8(models_dir(data_dir).string());
  answer["recommended"] = recommended;
  answer["gpu"] = false;
  return answer;
}

}  // namespace q7::voice
