// Speech models: the built-in catalogue, their files in the models folder, the digest check that proves a file
// intact, the verified marker that spares the check on later loads, deletion and the catalogue answer.
//
// Files of an entry with file name F, all in <data dir>/voice/models: F (the model), F.part (a download in
// progress, appended to by the next attempt), F.verified ("<size> <mtime ns> <ctime ns> <inode>" of F when its
// digest last matched) and F.damaged (a model that failed its check when it was to be loaded, set aside).
//
// Threads: every function here is a synchronous file operation; callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace q7::voice {

namespace fs = std::filesystem;

enum class ModelTier { kRecommended, kAccurate, kFast };
std::string_view tier_name(ModelTier tier);

/// One row of the catalogue (also known as `ModelEntry`).
struct SpeechModel {
  std::string id;
  std::string label;
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string summary;
  std::string url;  // the folder that serves `file`, without a trailing slash; always https
  uint64_t bytes = 0;
  uint32_t ram_mb = 0;
  ModelTier tier = ModelTier::kFast;
};
using ModelEntry = SpeechModel;

inline constexpr std::string_view kVadModelId = "silero-vad";
inline constexpr std::string_view kLargeTurboId = "large-v3-turbo-q5_0";
inline constexpr std::string_view kSmallId = "small-q5_1";

/// The catalogue: the speech models in display order, then the voice-activity model. Tests make their own.
struct ModelCatalog {
  std::vector<SpeechModel> entries;
  /// The entry with exactly this id (the voice-activity model included), or none.
  const SpeechModel* find(std::string_view id) const;
  /// The entry whose file name is exactly `file`, or none.
  const SpeechModel* find_file(std::string_view file) const;
};

/// The built-in catalogue, every file pinned to one revision of its repository.
const ModelCatalog& builtin_catalog();

fs::path models_dir(const fs::path& data_dir);
fs::path model_file_path(const fs::path& data_dir, const SpeechModel& entry);
fs::path model_part_path(const fs::path& data_dir, const SpeechModel& entry);
fs::path model_marker_path(const fs::path& model_file);

/// The model file exists and has exactly the entry's size (no digest, no marker).
bool speech_model_installed(const fs::path& data_dir, const SpeechModel& entry);

/// SHA-256 of a whole file, read 1 MiB at a time, as 64 lower-case hexadecimal digits; or the system's error text.
std::expected<std::string, std::string> sha256_file_hex(const fs::path& path);

/// "<size> <mtime ns>" of the file as it is now, or none when it cannot be examined.
std::optional<std::string> marker_text(const fs::path& model_file);
/// Writes the marker of `model_file` as the file is now; a failure is ignored.
void write_verified_marker(const fs::path& model_file);

/// Proves a catalogue model file intact before it is loaded: a matching marker, else size and digest (then the
/// marker is rewritten). A file whose name is not in the catalogue passes unchecked. Errors:
/// "cannot read <label>: <why>", "<label> is damaged — delete it and download it again in Settings › Dictation".
std::expected<void, std::string> verify_model_file(const ModelCatalog& catalog, const fs::path& path);

/// Once a download has all its bytes: size, then digest, then the rename over the model file and the marker.
/// A wrong size or digest deletes the partial file.
std::expected<void, std::string> verify_and_install_model(const fs::path& data_dir, const SpeechModel& entry);

/// Moves a model file that failed its check aside as F.damaged (replacing an older one) and drops its marker; false
/// when there was no file to move.
bool set_aside_damaged_model(const fs::path& model_file);
/// Removes the marker, the model file and the partial file, in this order; missing files are skipped.
/// Errors: "unknown model: <id>", "cannot delete <path>: <why>".
std::expected<void, std::string> delete_model_files(const ModelCatalog& catalog, const fs::path& data_dir,
                                                    std::string_view id);

/// Logical processors this process may run on (its affinity mask), at least 1.
unsigned processor_count();
/// "large-v3-turbo-q5_0" with 8 or more processors, else "small-q5_1".
std::string_view recommended_model(unsigned processors);

/// The answer of `voice_catalog`: {models, dir, recommended, gpu}; creates no file or folder.
OrderedJson build_model_catalogue(const ModelCatalog& catalog, const fs::path& data_dir, unsigned processors);

}  // namespace q7::voice
