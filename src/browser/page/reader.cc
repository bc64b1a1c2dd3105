/*
 * Chooses which pictures reader view may show and turns stored ones into data addresses; it also
 * gives the address a page is shared by. For an archive, each requested address is matched to a
 * resource, the type is judged from the bytes, and the bytes are encoded if the size limits allow.
 * The archive walk does not look at schemes, so a caller that wants only web and file addresses
 * filters the list first. Nothing is kept between calls.
 */
#include "browser/page/reader.h"

#include <algorithm>
#include <array>

#include "browser/address/url.h"
#include "util/base64.h"

namespace q7::browser {
namespace {

// The two users count differently: the address filter counts what it keeps, while the archive walk
// counts positions in the list, so repeated or missing addresses use up places there.
constexpr size_t kMaxPictureRequests = 64;
// 6 MiB, measured on the raw bytes. Base64 adds a third, so a picture at the limit becomes about 8
// MiB of text.
constexpr size_t kMaxPictureBytes = 6291456;
// 24 MiB of raw bytes for one answer, which four pictures of the largest size fill exactly.
constexpr size_t kMaxPicturesTotal = 25165824;

// The length test has to come first: substr throws when its start lies past the end. With at = 8
// and a four-letter mark, at least 12 bytes are needed, and shorter input is simply no match.
bool picture_at(std::string_view bytes, size_t at, std::string_view what) {
  return bytes.size() >= at + what.size() && bytes.substr(at, what.size()) == what;
}

}  // namespace

Json reader_request_args() { return Json{{"mode", "article"}}; }

std::vector<std::string> reader_picture_addresses(const std::vector<std::string>& urls) {
  std::vector<std::string> kept;
  for (const auto& url : urls) {
    // Tested before adding, so the 64th address is kept and the walk stops at the next one.
    // Addresses turned down below do not count.
    if (kept.size() == kMaxPictureRequests) break;
    if (url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://")) kept.push_back(url);
  }
  return kept;
}

// Looks at signatures and does not decode, so a damaged picture with a good start still gets a
// type. The returned view points at a string literal and stays valid after the bytes are gone.
std::optional<std::string_view> picture_mime_type(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() > 7 && picture_at(bytes, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (picture_at(bytes, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (picture_at(bytes, 0, "GIF87a") || picture_at(bytes, 0, "GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats such as WAV. Bytes 4 to 7 hold a length that
  // differs per file, so they are skipped and the format name at byte 8 decides.
  if (bytes.size() >= 12 && picture_at(bytes, 0, "RIFF") && picture_at(bytes, 8, "WEBP")) return "image/webp";
  // The file opens with a four-byte box size, then "ftyp", then the main brand at byte 8. Only
  // that main brand is compared; the list of compatible brands after it is not read.
  if (bytes.size() >= 12 && picture_at(bytes, 4, "ftyp") &&
      (picture_at(bytes, 8, "avif") || picture_at(bytes, 8, "avis"))) {
    return "image/avif";
  }
  // Two letters are a weak mark, so there must also be something after the 14-byte file header.
  if (bytes.size() > 14 && picture_at(bytes, 0, "BM")) return "image/bmp";
  // The little-endian and big-endian marks. Both contain a zero byte, so the sv suffix is needed:
  // as plain C strings they would end early, the second one after just "MM".
  if (picture_at(bytes, 0, "II*\0"sv) || picture_at(bytes, 0, "MM\0*"sv)) return "image/tiff";
  return std::nullopt;
}

OrderedJson reader_images_from_archive(std::span<const ArchiveResource> resources,
                                       const std::vector<std::string>& urls) {
  OrderedJson answer = OrderedJson::object();
  size_t taken = 0;
  for (size_t i = 0; i < urls.size() && i < kMaxPictureRequests; ++i) {
    const auto& url = urls[i];
    // A repeated address is already answered. One that was turned down is not in the answer, so it
    // is looked up again with the same checks.
    if (answer.contains(url)) continue;
    // The first resource with this address decides. If its bytes are not a picture, a later
    // resource with the same address is not tried.
    auto found = std::ranges::find_if(resources, [&](const ArchiveResource& r) { return r.first == url; });
    if (found == resources.end()) continue;
    auto type = picture_mime_type(found->second);
    if (!type) continue;
    auto size = found->second.size();
    // Skips instead of stopping, so a smaller picture further on can still fit: with 20 MiB taken,
    // one of 5 MiB is passed over and a following one of 3 MiB brings the total to 23 MiB.
    if (size > kMaxPictureBytes || taken + size > kMaxPicturesTotal) continue;
    answer[url] = "data:" + std::string(*type) + ";base64," + base64_encode(found->second);
    taken += size;
  }
  return answer;
}

// An address that does not parse and one with another scheme get the same error. The result is the
// parsed address written out again, so its text can differ from the input.
std::expected<std::string, std::string> shareable_page_address(std::string_view address) {
  auto url = parse_url(address);
  if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "file")) {
    return std::unexpected(std::string("this tab shows no page to share"));
  }
  return url->serialize();
}

}  // namespace q7::browser
