// The real updater against a loopback HTTPS server, with packages signed by throwaway minisign keys.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"
#include "updates/minisign.h"
#include "updates/release_fixture.h"
#include "updates/updater.h"
#include "updates/updates.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace q7::updates {
namespace {

// Settings for a 1.1.3 copy that talks to the test server. The updater fills in the placeholders:
// a later test sees the path `/q7/update/linux/x86_64/1.1.3?bundle=appimage`.
UpdaterConfig config_for(const ReleaseServer& release, const SigningKey& key) {
  UpdaterConfig config;
  config.endpoint =
      release.server.base_url() + "/q7/update/{{target}}/{{arch}}/{{current_version}}?bundle={{bundle_type}}";
  config.pubkey = key.public_key;
  config.current_version = "1.1.3";
  config.arch = "x86_64";
  // The server's certificate comes from a test authority, so HTTPS to it works only with this
  // file.
  config.ca_file = release.server.ca_file().string();
  return config;
}

std::unique_ptr<Updater> updater_for(const ReleaseServer& release, const SigningKey& key) {
  return make_http_updater(config_for(release, key));
}

// A package goes to a file in the download folder as it comes: while it downloads the file grows there, a package
// past the limit is cut off there, and no file is left behind either way.
TEST(HttpUpdater, APackageIsWrittenToTheDownloadFolderAsItComes) {
  using namespace std::chrono_literals;
  SigningKey key;
  ReleaseServer release;
  release.package = std::string(64, 'q');
  release.signature = key.sign(release.package, "version:1.2.0");
  // The package is sent slowly, so the callback gets a chance to see the file before it is
  // complete.
  release.package_trickle = 20ms;
  test::TempDir dir;
  auto config = config_for(release, key);
  // The test never creates this folder, so the updater has to do it before writing.
  config.download_dir = dir.path() / "updates";
  auto updater = make_http_updater(config);
  auto offer = updater->check({});
  ASSERT_TRUE(offer && *offer);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> seen_on_disk{false};
  auto package = updater->download(**offer, [&](uint64_t chunk, std::optional<uint64_t>) {
    received += chunk;
    // Looks only after 32 bytes have been reported but accepts a file of 16, which leaves room for
    // bytes received and not yet written.
    if (received < 32) return;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*config.download_dir, error)) {
      if (std::filesystem::file_size(entry.path(), error) >= 16) seen_on_disk = true;
    }
  });
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(test::read_text((*package)->path()), release.package);
  EXPECT_EQ((*package)->path().parent_path(), *config.download_dir) << "kept on disk until it is installed";
  EXPECT_TRUE(seen_on_disk) << "the package was not on disk while it downloaded";
  package = std::unexpected(std::string("let go"));
  // Assigning an error to `package` has just released the test's shared pointer, and the file must
  // go with it.
  EXPECT_TRUE(std::filesystem::is_empty(*config.download_dir)) << "a package let go leaves no file";

  // The limit of 40 is below the 64 bytes of the package. A new updater is made with it, and the
  // offer from the first check is used again.
  config.max_package_bytes = 40;
  auto capped = make_http_updater(config)->download(**offer, nullptr);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "the update is larger than 40 bytes");
  EXPECT_TRUE(std::filesystem::is_empty(*config.download_dir));
}

TEST(HttpUpdater, OffersNewerReleaseWithHeadersAndDownloadsVerifiedPackage) {
  SigningKey key;
  ReleaseServer release;
  // The signed comment holds several fields separated by tabs, and the version must be found even
  // when it isn't the first.
  release.signature = key.sign(release.package, "timestamp:1\tversion:1.2.0");
  auto updater = updater_for(release, key);
  auto answer = updater->check({.install_id = "0123456789abcdef", .channel = "beta"});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(*answer);
  const UpdateOffer& offer = **answer;
  EXPECT_EQ(offer.version, "1.2.0");
  // The date is in the fixed text form: the hour has no leading zero, and seconds carry a
  // fraction.
  EXPECT_EQ(offer.date, "2025-03-01 9:00:05.0 +00:00:00");
  EXPECT_FALSE(offer.required);
  // Read before the download starts, so the list holds only the request made by the check.
  auto requests = release.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/q7/update/linux/x86_64/1.1.3?bundle=appimage");
  EXPECT_EQ(requests[0].headers["x-q7-install"], "0123456789abcdef");
  EXPECT_EQ(requests[0].headers["x-q7-channel"], "beta");

  uint64_t received = 0;
  auto package = updater->download(offer, [&](uint64_t chunk, std::optional<uint64_t>) { received += chunk; });
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(test::read_text((*package)->path()), release.package);
  // The callback gets the size of each chunk, not a running total, so the sum must equal the
  // package size.
  EXPECT_EQ(received, release.package.size());
}

// The running version is 1.1.3, and 1.1.3-rc.1 sorts before it as a pre-release. In all three
// cases the check succeeds with an empty offer instead of failing.
TEST(HttpUpdater, OlderOrSameVersionIsNotOffered) {
  SigningKey key;
  for (const char* version : {"1.1.3", "1.0.9", "1.1.3-rc.1"}) {
    ReleaseServer release;
    release.version = version;
    auto answer = updater_for(release, key)->check({});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(*answer) << version;
  }
}

TEST(HttpUpdater, RefusesBadPackages) {
  SigningKey key;
  SigningKey foreign;
  // Each row spoils one thing. In the replay row the signature fits the bytes, but it names 1.1.0
  // while the server offers 1.2.0, so only the version comparison can refuse it.
  struct Case {
    const char* what;
    std::string signature;
    int status;
    std::string error;
  } cases[] = {
      {"foreign key", foreign.sign("the new q7", "version:1.2.0"), 200, "the update was signed with another key"},
      {"no version", key.sign("the new q7", "timestamp:1"), 200, std::string(kUnsignedVersionError)},
      {"old release replayed", key.sign("the new q7", "version:1.1.0"), 200,
       "The update signature was made for version 1.1.0, not for the offered version 1.2.0."},
      {"changed package", key.sign("something else", "version:1.2.0"), 200,
       "the update signature does not match the package"},
      {"missing package", key.sign("the new q7", "version:1.2.0"), 404,
       "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    ReleaseServer release;
    release.signature = c.signature;
    release.package_status = c.status;
    auto updater = updater_for(release, key);
    auto offer = updater->check({});
    // The check still gives an offer for every row: the signature and the package are judged
    // during the download.
    ASSERT_TRUE(offer && *offer) << c.what;
    auto package = updater->download(**offer, nullptr);
    ASSERT_FALSE(package) << c.what;
    EXPECT_EQ(package.error(), c.error) << c.what;
  }
}

TEST(HttpUpdater, TheTimeLimitBoundsTheWholeDownload) {
  using namespace std::chrono_literals;
  SigningKey key;
  ReleaseServer release;
  release.signature = key.sign(release.package, "version:1.2.0");
  release.package_trickle = 50ms;  // bytes keep coming, ~0.5 s in all: never a stall
  auto updater = updater_for(release, key);
  // The package is ten bytes, so at 50 ms a byte it takes about 0.5 s: too long for a limit of 200
  // ms, well within 5000 ms.
  for (auto [limit, finishes] : {std::pair{200ms, false}, std::pair{5000ms, true}}) {
    // The limit goes in with the check and travels inside the offer, since download has no
    // argument for it.
    auto offer = updater->check({.timeout = limit});
    ASSERT_TRUE(offer && *offer) << limit.count();
    EXPECT_EQ((*offer)->request.timeout, limit) << "the download uses the limit the check was given";
    auto package = updater->download(**offer, nullptr);
    EXPECT_EQ(package.has_value(), finishes) << limit.count();
    if (!finishes) {
      EXPECT_EQ(package.error(), "Timeout was reached");
    }
  }
}

// Goes from the check to the replaced file on disk, with an offer marked as required.
TEST(HttpUpdater, RequiredFlagAndInstallReplacesTheFile) {
  SigningKey key;
  ReleaseServer release;
  release.signature = key.sign(release.package, "version:1.2.0");
  release.extra = {{"required", true}};
  test::TempDir dir;
  test::write_text(dir / "q7.AppImage", "old");
  UpdaterConfig config;
  // An endpoint may use just some of the placeholders.
  config.endpoint = release.server.base_url() + "/{{current_version}}";
  config.pubkey = key.public_key;
  config.current_version = "1.1.3";
  config.arch = "x86_64";
  config.ca_file = release.server.ca_file().string();
  config.install_path = dir / "q7.AppImage";
  auto updater = make_http_updater(config);
  auto offer = updater->check({});
  ASSERT_TRUE(offer && *offer);
  EXPECT_TRUE((*offer)->required);
  auto package = updater->download(**offer, nullptr);
  ASSERT_TRUE(package);
  ASSERT_TRUE(updater->install(**package, **offer));
  EXPECT_EQ(test::read_text(dir / "q7.AppImage"), "the new q7");
  // The installed file has to be startable, so the owner's execute bit is checked as well as the
  // content.
  EXPECT_EQ(std::filesystem::status(dir / "q7.AppImage").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
}

TEST(HttpUpdater, PlainHttpAndUntrustedServersAreRefused) {
  UpdaterConfig config;
  config.endpoint = "http://127.0.0.1:1/x";
  config.current_version = "1.1.3";
  // The expected error names the scheme, not a failed connection, so the address is refused for
  // what it is.
  auto plain = make_http_updater(config)->check({});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "the update endpoint must use HTTPS: http://127.0.0.1:1/x");

  ReleaseServer release;
  config.endpoint = release.server.base_url() + "/x";  // no ca_file: the test authority is not trusted
  EXPECT_FALSE(make_http_updater(config)->check({}));
}

// A package is checked as a file, a MiB at a time: a prehashed signature over any size, a plain one only over
// what may be held in memory; a byte changed anywhere is refused either way.
TEST(Minisign, AFileIsCheckedPieceByPiece) {
  SigningKey key;
  auto public_key = parse_minisign_public_key(key.public_key);
  ASSERT_TRUE(public_key) << public_key.error();
  test::TempDir dir;
  // 3 MiB and 17 bytes, so the last piece is a short one.
  std::string content(3 * 1048576 + 17, 'a');
  // Changes a letter every 4093 bytes, a step that doesn't divide a MiB, so the pieces differ from
  // each other. For example, byte 4093 becomes `l`, because 4093 % 26 is 11.
  for (size_t i = 0; i < content.size(); i += 4093) content[i] = static_cast<char>('a' + i % 26);
  test::write_text(dir / "pkg", content);
  UniqueFd fd(::open((dir / "pkg").c_str(), O_RDONLY | O_CLOEXEC));
  for (bool prehashed : {true, false}) {
    // The third argument asks for a plain signature, hence the negation.
    const std::string signature = key.sign(content, "version:1.2.0", !prehashed);
    auto trusted = verify_minisign_file(*public_key, fd.get(), signature);
    ASSERT_TRUE(trusted) << prehashed << ": " << trusted.error();
    EXPECT_EQ(*trusted, "version:1.2.0");
    // The same descriptor is checked four times in all, so a check must not depend on where an
    // earlier one left the file offset. With a limit of 1 MiB the prehashed signature still
    // passes.
    auto too_large = verify_minisign_file(*public_key, fd.get(), signature, 1048576);
    EXPECT_EQ(too_large.has_value(), prehashed) << "a plain signature over more than the limit is refused";
  }
  std::string changed = content;
  // Flips one bit in the third MiB and leaves the size alone, so the change shows only if the
  // later pieces are read too.
  changed[2 * 1048576 + 5] ^= 1;
  test::write_text(dir / "changed", changed);
  UniqueFd other(::open((dir / "changed").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(verify_minisign_file(*public_key, other.get(), key.sign(content, "version:1.2.0")).error(),
            "the update signature does not match the package");
}

TEST(Minisign, PublicKeyInEveryForm) {
  SigningKey key;
  auto file = parse_minisign_public_key(key.public_key);
  ASSERT_TRUE(file) << file.error();
  // Cuts off the first line and keeps the key line, which must parse to the same key as the full
  // text.
  std::string line = key.public_key.substr(key.public_key.find('\n') + 1);
  auto bare = parse_minisign_public_key(line);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, file->key);
  EXPECT_FALSE(parse_minisign_public_key("not a key"));
}

}  // namespace
}  // namespace q7::updates
