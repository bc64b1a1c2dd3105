/*
 * Finds, downloads and installs updates over HTTPS. A check fills in the endpoint template, reads
 * the release document and answers an offer only for a newer version; the offer carries the
 * address, the signature and the request settings that the download uses later. The download
 * streams the package into a temporary file, which is deleted along with the object that owns it,
 * and hands it out only after its signature holds. Installing verifies that file once more before
 * copying it over the installed one.
 */
#include "updates/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <regex>
#include <utility>

#include "platform/http.h"
#include "updates/minisign.h"
#include "updates/version.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace q7::updates {
namespace {

// A line break inside a value would end the header and begin another, so control characters other
// than tab are refused. The loop uses unsigned char so that bytes from 0x80 up are not taken for
// negative numbers and pass.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Redirects stay on https and end after five hops, as the update service's hosting may move packages.
std::expected<http::RedirectStep, std::string> https_redirects(const std::string& next,
                                                               const std::vector<std::string>& visited) {
  // The callers check only the first address for https; this keeps a redirect from leaving it.
  if (!next.starts_with("https://")) return std::unexpected("Unsupported protocol");
  if (visited.size() > 5) return std::unexpected("Number of redirects hit maximum amount");
  return http::RedirectStep::kFollow;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

}  // namespace

std::expected<UpdatePackage, std::string> UpdatePackage::create(const std::optional<std::filesystem::path>& dir) {
  std::error_code error;
  const std::filesystem::path folder = dir.value_or(std::filesystem::temp_directory_path(error));
  // An error here is not reported on its own: if the folder is still missing, mkostemp fails and
  // supplies the error text.
  std::filesystem::create_directories(folder, error);
  std::string name = (folder / "package-XXXXXX").string();
  // mkostemp replaces the X characters in place, so `name` holds the real path afterwards. The
  // close-on-exec flag keeps the descriptor out of programs started later.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected("cannot keep the update package in " + folder.string() + ": " + system_message(errno));
  return UpdatePackage(fd, name);
}

// The source is left with descriptor -1 and an empty path, so its destructor does nothing.
// Otherwise it would delete the file and close the descriptor under the new owner.
UpdatePackage::UpdatePackage(UpdatePackage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

// The file lives as long as its object. As download answers a shared pointer, it stays on disk
// until the last holder lets go.
UpdatePackage::~UpdatePackage() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> UpdatePackage::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than it is given, so the loop sends the rest. An interrupted call
    // is repeated, and a result of zero counts as a failure rather than looping on.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_message(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

class HttpUpdater final : public Updater {
 public:
  explicit HttpUpdater(UpdaterConfig config) : config_(std::move(config)), client_(client_options(config_)) {}

  std::expected<std::optional<UpdateOffer>, std::string> check(const UpdateRequest& request) override {
    if (!valid_header_value(request.install_id) || !valid_header_value(request.channel)) {
      return std::unexpected("failed to parse header value");
    }
    // The placeholders are filled one after another: "/{{target}}/{{arch}}/{{current_version}}"
    // with linux, x86_64 and 1.2.0 becomes "/linux/x86_64/1.2.0".
    std::string url = replace_all(config_.endpoint, "{{target}}", config_.target);
    url = replace_all(url, "{{arch}}", config_.arch);
    url = replace_all(url, "{{current_version}}", config_.current_version);
    url = replace_all(url, "{{bundle_type}}", config_.bundle_type);
    // Checked after the replacements, so the test applies to the address that is really requested.
    if (!url.starts_with("https://")) return std::unexpected("the update endpoint must use HTTPS: " + url);
    auto answer = get(url, request, 1 << 20, nullptr);
    if (!answer) return std::unexpected(answer.error());
    // Status 204 means there is no update: a success with an empty offer, not an error.
    if (answer->status == 204) return std::optional<UpdateOffer>();
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(fmt::format("the update service answered with status {} {}", answer->status,
                                         http_reason_phrase(answer->status)));
    }
    return read_release(answer->body, request);
  }

  std::expected<std::shared_ptr<const UpdatePackage>, std::string> download(const UpdateOffer& offer,
                                                                            const ProgressFn& progress) override {
    if (!offer.url.starts_with("https://")) return std::unexpected("the update package address must use HTTPS");
    // The package goes to a file as it comes, its size checked there: a feed that never ends costs the disk up to
    // the limit, never q7's memory.
    auto file = UpdatePackage::create(config_.download_dir);
    if (!file) return std::unexpected(file.error());
    const uint64_t limit = config_.max_package_bytes;
    uint64_t written = 0;
    bool too_large = false;
    std::string write_error;
    http::Request req = request_for(offer.url, offer.request);
    std::optional<uint64_t> announced;
    req.on_headers = [&](long, const http::HeaderMap& headers) {
      if (auto length = http::header_value(headers, "Content-Length")) {
        uint64_t value = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        // The whole header must be a number: "123abc" parses up to the letters but leaves
        // `announced` empty, and progress is then reported without a total.
        if (error == std::errc() && end == length->data() + length->size()) announced = value;
      }
      return true;
    };
    req.on_data = [&](std::string_view piece) {
      // Progress gets the size of this piece, not the sum so far.
      if (progress) progress(piece.size(), announced);
      // Counted before writing, so the piece that would cross the limit never reaches the file; a
      // package of exactly `limit` bytes passes.
      written += piece.size();
      if (written > limit) {
        too_large = true;
        return false;
      }
      if (auto put = file->append(piece); !put) {
        write_error = put.error();
        return false;
      }
      return true;
    };
    auto answer = client_.perform(req);
    // Reasons noted by the callback are tested before the transfer's own result, so a full disk or
    // an oversized package is named as such whatever perform answers.
    if (too_large) return std::unexpected(fmt::format("the update is larger than {} bytes", limit));
    if (!write_error.empty()) return std::unexpected("cannot keep the update package: " + write_error);
    if (!answer) return std::unexpected(answer.error().message);
    // The callback does not look at the status, so the body of an error answer may already be in
    // the file; returning here destroys `file` and removes it.
    if (answer->status < 200 || answer->status > 299) {
      return std::unexpected(fmt::format("`Download request failed with status: {} {}`", answer->status,
                                         http_reason_phrase(answer->status)));
    }
    // Verified before it is shared, so callers never receive a package whose signature failed.
    if (auto verified = verify(*file, offer); !verified) return std::unexpected(verified.error());
    return std::make_shared<const UpdatePackage>(std::move(*file));
  }

  std::expected<void, std::string> install(const UpdatePackage& package, const UpdateOffer& offer) override {
    // Time may have passed since the download, so the file on disk is verified again just before
    // it is used.
    if (auto verified = verify(package, offer); !verified) return verified;
    if (!config_.install_path) return std::unexpected("this copy of q7 is not an AppImage: nothing to replace");
    // The copy reads from the descriptor just verified rather than opening the path again. The
    // mode is forced because mkostemp creates files as 0600, while an AppImage must be executable.
    auto written = atomic_copy_file(*config_.install_path, package.fd(), {.force_mode = 0755});
    if (!written)
      return std::unexpected("cannot replace " + config_.install_path->string() + ": " + written.error().message);
    return {};
  }

 private:
  // Used by both check and download, so the two send the same headers and follow the same timeout
  // and redirect rule.
  static http::Request request_for(const std::string& url, const UpdateRequest& request) {
    http::Request req;
    req.url = url;
    req.headers = {{"X-Q7-Install", request.install_id}, {"X-Q7-Channel", request.channel}};
    // The offer carries the check's limit, and it bounds the whole transfer: a package still trickling in
    // when it runs out is a timed-out download, and the next check tries again.
    req.timeout = request.timeout;
    req.redirect = https_redirects;
    return req;
  }

  std::expected<HttpAnswer, std::string> get(const std::string& url, const UpdateRequest& request, uint64_t limit,
                                             const ProgressFn* progress) {
    http::Request req = request_for(url, request);
    req.body_cap = limit;
    if (progress != nullptr && *progress) req.on_chunk = *progress;
    auto answer = client_.perform(req);
    if (!answer) return std::unexpected(answer.error().message);
    // A body cut off at the cap is an error, so read_release never sees half a document.
    if (answer->truncated) return std::unexpected(fmt::format("the update is larger than {} bytes", limit));
    return HttpAnswer{answer->status, std::move(answer->body)};
  }

  std::expected<std::optional<UpdateOffer>, std::string> read_release(const std::string& body,
                                                                      const UpdateRequest& request) {
    auto document = parse_json(body);
    if (!document || !document->is_object()) {
      return std::unexpected("the update service answered with an unreadable release");
    }
    const Json& doc = *document;
    auto version_text = doc.find("version");
    if (version_text == doc.end() || !version_text->is_string()) {
      return std::unexpected("the update release has no version");
    }
    auto release = parse_semver(version_text->get<std::string>());
    auto running = parse_semver(config_.current_version);
    if (!release || !running) return std::unexpected("the update release has an invalid version");
    // A release that is not newer gives the same empty answer as status 204. This comes before the
    // package lookup, so such a release needs no entry for this platform.
    if (!release_is_newer(*running, *release)) return std::optional<UpdateOffer>();

    // The key joins both parts with a hyphen: linux and x86_64 look up "linux-x86_64".
    std::string platform = config_.target + "-" + config_.arch;
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object() || !platforms->contains(platform)) {
      return std::unexpected("the update release has no package for " + platform);
    }
    const Json& entry = (*platforms)[platform];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string()) {
      return std::unexpected("the update release has no package for " + platform);
    }
    UpdateOffer offer;
    offer.version = version_text->get<std::string>();
    // Notes, date and the required flag are optional: a value of the wrong type counts as absent
    // and does not spoil the release. The text "true", for instance, does not make an update
    // required.
    if (auto notes = doc.find("notes"); notes != doc.end() && notes->is_string())
      offer.notes = notes->get<std::string>();
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) {
      offer.date = format_release_date(date->get<std::string>());
    }
    auto required = doc.find("required");
    offer.required = required != doc.end() && required->is_boolean() && required->get<bool>();
    offer.url = entry["url"].get<std::string>();
    offer.signature = entry["signature"].get<std::string>();
    offer.request = request;
    return offer;
  }

  std::expected<void, std::string> verify(const UpdatePackage& package, const UpdateOffer& offer) {
    auto key = parse_minisign_public_key(config_.pubkey);
    if (!key) return std::unexpected(key.error());
    // No limit is passed, so the default of 64 MiB applies to packages with a plain signature.
    auto trusted = verify_minisign_file(*key, package.fd(), offer.signature);
    if (!trusted) return std::unexpected(trusted.error());
    if (!config_.require_signed_version) return {};
    // The token must stand at the start or after white space: "file:q7 version:1.2.0" gives
    // "1.2.0", while "fileversion:1.2.0" does not match.
    static const std::regex kVersionToken(R"((?:^|[\s\t])version:(\S+))");
    std::smatch match;
    if (!std::regex_search(*trusted, match, kVersionToken)) return std::unexpected(std::string(kUnsignedVersionError));
    // The offered version comes from the release document, the token from the signed comment.
    // Comparing them stops an older signed package from passing under a newer number. The texts
    // must be equal, so "v1.2.0" does not match "1.2.0".
    if (match[1].str() != offer.version) {
      return std::unexpected(
          fmt::format("The update signature was made for version {}, not for the offered version {}.", match[1].str(),
                      offer.version));
    }
    return {};
  }

  static http::ClientOptions client_options(const UpdaterConfig& config) {
    http::ClientOptions options = http::default_client_options();
    options.user_agent = "q7/" + config.current_version;
    if (config.ca_file) options.TEST_extra_ca_file = config.ca_file;
    return options;
  }

  // Must stay declared before client_: members are initialised in this order, and client_ is built
  // from config_.
  UpdaterConfig config_;
  http::Client client_;
};

}  // namespace

PackageKind built_package_kind() {
  // The kind is fixed when the program is built; a text other than the two below counts as no
  // package.
  std::string_view kind = Q7_PACKAGE_KIND;
  if (kind == "appimage") return PackageKind::kAppImage;
  if (kind == "deb") return PackageKind::kDeb;
  return PackageKind::kNone;
}

std::unique_ptr<Updater> make_http_updater(UpdaterConfig config) {
  // An empty arch is filled with the machine name the kernel reports, such as "aarch64". It ends
  // up in the endpoint address and in the platform key, so the release document must use the same
  // spelling.
  if (config.arch.empty()) {
    utsname name{};
    config.arch = ::uname(&name) == 0 ? name.machine : "x86_64";
  }
  return std::make_unique<HttpUpdater>(std::move(config));
}

// Rewrites an RFC 3339 time: "2024-05-01T09:30:00.120Z" becomes "2024-05-01 9:30:00.12 +00:00:00".
// The hour loses its leading zero by passing through a number. Text of any other shape gives no
// date, and the offer then goes without one.
std::optional<std::string> format_release_date(std::string_view text) {
  static const std::regex kRfc3339(
      R"((\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2})))");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, kRfc3339)) return std::nullopt;
  // Trailing zeros go but one digit stays: "120" becomes "12", and "000" or a missing fraction
  // becomes "0".
  std::string fraction = m[7].matched ? m[7].str() : "0";
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  std::string offset = m[8].matched ? "+00:00:00" : fmt::format("{}{}:{}:00", m[9].str(), m[10].str(), m[11].str());
  return fmt::format("{}-{}-{} {}:{}:{}.{} {}", m[1].str(), m[2].str(), m[3].str(), std::stoi(m[4].str()), m[5].str(),
                     m[6].str(), fraction, offset);
}

std::string_view http_reason_phrase(long status) { return http::reason_phrase(status); }

}  // namespace q7::updates
