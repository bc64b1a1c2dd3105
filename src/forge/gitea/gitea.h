// Gitea and Forgejo as the pull-request commands see it: its row of the table of host operations.
// Threads: the row is immutable and shared; its operations block on requests (call them off the main thread).
#pragma once

#include "forge/core/host_row.h"
#include "forge/core/host_support.h"

namespace q7::forge {

const HostOps& gitea_host_ops();

}  // namespace q7::forge
