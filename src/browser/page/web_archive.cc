/*
 * Parses a saved archive into a property list tree and flattens that tree into pairs of address
 * and bytes. Reading builds the tree once, and the archive object owns it from then on. Each
 * request for resources walks the tree again and returns views into it, so the archive must
 * outlive them. Moving an archive hands the tree over, after which the old object may only be
 * assigned to or destroyed.
 */
#include "browser/page/web_archive.h"

#include <plist/plist.h>

#include <limits>

namespace q7::browser {

// Sole owner of the tree. Nodes fetched from a dictionary or array are borrowed from it and must
// not be freed one by one. Defining it here keeps the plist library out of the header.
struct WebArchive::Root {
  plist_t node = nullptr;
  ~Root() {
    if (node != nullptr) plist_free(node);
  }
};

namespace {

constexpr int kDeepestArchive = 7;  // sub-frame archives below the eighth level add nothing

// Treats a missing key and a value of another type alike, so callers have one null test. The node
// returned still belongs to the archive's tree.
plist_t archive_array(plist_t archive, const char* key) {
  plist_t value = plist_dict_get_item(archive, key);
  return value != nullptr && plist_get_node_type(value) == PLIST_ARRAY ? value : nullptr;
}

void collect_archive_resources(plist_t archive, std::vector<ArchiveResource>& out, int depth) {
  // Covers whatever a list of frames may hold, as well as a top-level property list that is not a
  // dictionary: such input yields no resources and no error.
  if (archive == nullptr || plist_get_node_type(archive) != PLIST_DICT) return;
  if (plist_t list = archive_array(archive, "WebSubresources")) {
    for (uint32_t i = 0, n = plist_array_get_size(list); i < n; ++i) {
      plist_t entry = plist_array_get_item(list, i);
      if (entry == nullptr || plist_get_node_type(entry) != PLIST_DICT) continue;
      plist_t url = plist_dict_get_item(entry, "WebResourceURL");
      plist_t data = plist_dict_get_item(entry, "WebResourceData");
      if (url == nullptr || plist_get_node_type(url) != PLIST_STRING) continue;
      if (data == nullptr || plist_get_node_type(data) != PLIST_DATA) continue;
      // The lengths come from the library, not from a terminating zero, so picture data that
      // contains zero bytes keeps its full size.
      uint64_t url_size = 0, data_size = 0;
      const char* url_text = plist_get_string_ptr(url, &url_size);
      const char* bytes = plist_get_data_ptr(data, &data_size);
      // An entry without address text is dropped, but one without bytes is kept with an empty
      // view, which the picture type test later turns down.
      if (url_text == nullptr) continue;
      out.emplace_back(std::string_view(url_text, url_size),
                       bytes == nullptr ? std::string_view() : std::string_view(bytes, data_size));
    }
  }
  // Comes after this archive's own resources are collected. The top archive is depth 0, so a call
  // at depth 8 still adds its resources but goes no deeper, which bounds the recursion on nested
  // input.
  if (depth > kDeepestArchive) return;
  if (plist_t frames = archive_array(archive, "WebSubframeArchives")) {
    for (uint32_t i = 0, n = plist_array_get_size(frames); i < n; ++i) {
      // Frames follow the resources of the archive that holds them, so in a search for the first
      // match an outer archive's copy wins over a frame's.
      collect_archive_resources(plist_array_get_item(frames, i), out, depth + 1);
    }
  }
}

}  // namespace

WebArchive::WebArchive(std::unique_ptr<Root> root) : root_(std::move(root)) {}
// The destructor and the moves are defaulted here, not in the header, because unique_ptr needs the
// complete Root to delete it.
WebArchive::~WebArchive() = default;
WebArchive::WebArchive(WebArchive&&) noexcept = default;
WebArchive& WebArchive::operator=(WebArchive&&) noexcept = default;

std::optional<WebArchive> WebArchive::read(std::string_view bytes) {
  // The parser takes a 32-bit length. Without this test the cast below would cut a larger size
  // short: 4294967296 bytes would be passed as 0.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  auto root = std::make_unique<Root>();
  // Success is judged by the node, which starts as null and is still null when nothing could be
  // parsed. Root already owns it here, so an early return frees whatever was built.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root->node);
  if (root->node == nullptr) return std::nullopt;
  return WebArchive(std::move(root));
}

std::vector<ArchiveResource> WebArchive::resources() const {
  std::vector<ArchiveResource> out;
  collect_archive_resources(root_->node, out, 0);
  return out;
}

}  // namespace q7::browser
