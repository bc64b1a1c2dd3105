// Reader view's side of the core: the request the page's "read" operation gets, which picture addresses are
// looked up, the pictures found in a saved web archive as data addresses, and the address a page is shared by.
//
// Threads: pure, any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace q7::browser {

/// The refusal of the reader's pictures: they come out of a web archive of the page, which this system
/// cannot make.
inline constexpr std::string_view kWebArchiveRefusal = "saving a web archive is not available in this version of q7";

/// {mode: "article"}: the page's article as Markdown, cut at the operation's own 40,000 characters.
Json reader_request_args();

/// The addresses of a picture request that are looked up: those beginning with "http://", "https://" or
/// "file://", in order, at most 64.
std::vector<std::string> reader_picture_addresses(const std::vector<std::string>& urls);

/// The picture type of the first bytes (PNG, JPEG, GIF, WebP, AVIF, BMP, TIFF), or none.
std::optional<std::string_view> picture_mime_type(std::string_view bytes);

/// One stored resource of a web archive: its address and bytes (borrowed from the archive).
using ArchiveResource = std::pair<std::string_view, std::string_view>;

/// The requested pictures as {address: "data:<type>;base64,<bytes>"}: the first 64 requested addresses are
/// walked, each converted once from the first resource with that exact address when its bytes are a picture
/// of at most 6 MiB and all taken stay within 24 MiB.
OrderedJson reader_images_from_archive(std::span<const ArchiveResource> resources,
                                       const std::vector<std::string>& urls);

/// The normalised address of an http, https or file page; error "this tab shows no page to share".
std::expected<std::string, std::string> shareable_page_address(std::string_view address);

}  // namespace q7::browser
