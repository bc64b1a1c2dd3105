// Saved web archives (property lists of a page and its stored sub-resources), read for the pictures that
// reader view shows from them.
//
// Threads: an archive is used from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "browser/page/reader.h"

namespace q7::browser {

class WebArchive {
 public:
  /// Reads an archive from its bytes (binary or XML property list); none when they are not a property list.
  static std::optional<WebArchive> read(std::string_view bytes);
  ~WebArchive();
  WebArchive(WebArchive&&) noexcept;
  WebArchive& operator=(WebArchive&&) noexcept;

  /// The stored sub-resources (address, bytes) of the archive and of its sub-frame archives down to 8
  /// levels, in order, depth first; malformed entries are skipped. They live as long as the archive.
  std::vector<ArchiveResource> resources() const;

 private:
  struct Root;
  explicit WebArchive(std::unique_ptr<Root> root);
  std::unique_ptr<Root> root_;
};

}  // namespace q7::browser
