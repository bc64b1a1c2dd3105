// The updater: asks the update service for a newer release, downloads and checks it, installs it.
//
// Our own in place of a window shell's updater plugin: HTTPS through libcurl, minisign signatures over
// libsodium. Only a strictly newer release is offered, and its signature's trusted comment must name the
// offered version ("version:<v>"), so an old signed release can never be replayed as an update.
// Threads: every call blocks; run it on the blocking pool or a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::updates {

/// How this copy of q7 was packaged, fixed when it is built.
enum class PackageKind { kNone, kDeb, kAppImage };
PackageKind built_package_kind();

struct UpdaterConfig {
  /// HTTPS address with the placeholders {{target}}, {{arch}}, {{current_version}} and {{bundle_type}}.
  std::string endpoint;
  /// The minisign public key every package must verify against.
  std::string pubkey;
  bool require_signed_version = true;
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  std::string bundle_type = "appimage";
  /// One more certificate authority to trust besides the system's (tests only; the program never sets it).
  std::optional<std::string> ca_file;
  /// Packages larger than this are refused while they download.
  uint64_t max_package_bytes = uint64_t{1} << 30;
  /// Where an install writes the package (the running AppImage).
  std::optional<std::filesystem::path> install_path;
  /// The folder a package is written into as it downloads, so that q7's memory stays flat however long the
  /// download runs; none: the system's temporary folder.
  std::optional<std::filesystem::path> download_dir;
};

struct UpdateRequest {
  std::string install_id;
  std::string channel;
  /// The limit of each whole request, the check's and the download's: connecting, waiting and receiving.
  std::chrono::milliseconds timeout{30000};
};

struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // "2025-03-01 9:00:05.0 +00:00:00"
  bool required = false;
  std::string url;
  std::string signature;
  UpdateRequest request;
};

/// A package on disk: an owner-only file of the download folder, written as it downloads, verified and installed
/// from there (never held whole in memory), and removed when it goes.
class UpdatePackage {
 public:
  /// A new empty package file in `dir` (the system's temporary folder when none).
  static std::expected<UpdatePackage, std::string> create(const std::optional<std::filesystem::path>& dir);
  UpdatePackage(UpdatePackage&& other) noexcept;
  UpdatePackage& operator=(UpdatePackage&&) = delete;
  UpdatePackage(const UpdatePackage&) = delete;
  UpdatePackage& operator=(const UpdatePackage&) = delete;
  ~UpdatePackage();

  std::expected<void, std::string> append(std::string_view bytes);
  /// The open file, read from its start by whoever verifies or installs it.
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  UpdatePackage(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;  // owned: closed when the package goes
  std::filesystem::path path_;
};

/// Bytes of this chunk, and the length the server announced (none when it announced none).
using ProgressFn = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  /// No update (none), an offer, or a failure text.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check(const UpdateRequest& request) = 0;
  /// The whole package, verified against the signature; or a failure text.
  virtual std::expected<std::shared_ptr<const UpdatePackage>, std::string> download(const UpdateOffer& offer,
                                                                                    const ProgressFn& progress) = 0;
  /// Checks the signature again and puts the package in place.
  virtual std::expected<void, std::string> install(const UpdatePackage& package, const UpdateOffer& offer) = 0;
};

std::unique_ptr<Updater> make_http_updater(UpdaterConfig config);

/// "2025-03-01T09:00:05Z" as "2025-03-01 9:00:05.0 +00:00:00"; none when it is not an RFC 3339 time.
std::optional<std::string> format_release_date(std::string_view rfc3339);

/// The standard reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view http_reason_phrase(long status);

/// The updater's refusal of a signature whose trusted comment names no version.
inline constexpr std::string_view kUnsignedVersionError =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
    "Re-sign and re-publish this release, or disable `requireSignedVersion`.";

}  // namespace q7::updates
