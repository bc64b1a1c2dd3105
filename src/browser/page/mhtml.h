// Pages saved as MHTML (a multipart/related MIME message: the document and its stored sub-resources), read for
// the pictures that reader view shows from them.
//
// Threads: an archive is used from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/page/reader.h"

namespace q7::browser {

class MhtmlArchive {
 public:
  /// Reads a message from its bytes; none when they are not a multipart message with a boundary.
  static std::optional<MhtmlArchive> read(std::string_view bytes);

  /// Every part that names its address (Content-Location), in order, with its bytes decoded from base64 or
  /// quoted-printable (others as they are). They live as long as the archive.
  std::vector<ArchiveResource> resources() const;

 private:
  std::vector<std::pair<std::string, std::string>> parts_;
};

}  // namespace q7::browser
