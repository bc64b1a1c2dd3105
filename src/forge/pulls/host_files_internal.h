// The changed-file lists of the hosts that keep no viewed state of their own: each file's fingerprint (a hash of
// its path and its change) and its viewed state from the marks kept in `pr-viewed.json`.
#pragma once

#include <string_view>

#include "forge/core/records_internal.h"
#include "forge/pulls/marks_internal.h"

namespace q7::forge {

/// Sets `blobSha` from the path and `content`, and `viewed` from the marks: no mark "unviewed", the same
/// fingerprint "viewed", anything else "changedSinceViewed".
void finish_file_entry(PrFileEntry& entry, std::string_view content, const FileMarks& marks);

}  // namespace q7::forge
