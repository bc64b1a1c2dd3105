// The changed-file lists of the hosts that keep no viewed state of their own: each file's fingerprint (a hash of
// its path and its change) and its viewed state from the marks kept in `pr-viewed.json`.
#pragma once

#include <string_view>

#include "forge/core/host_support.h"
#include "forge/core/records_internal.h"
#include "forge/pulls/marks_internal.h"

namespace q7::forge {}  // namespace q7::forge
