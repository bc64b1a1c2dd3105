// Bitbucket Data Center as sign-in and the pull-request commands see it: its rows of the tables of account and
// host operations.
// Threads: the rows are immutable and shared; their operations block on requests (call them off the main thread).
#pragma once

#include "forge/core/account_ops.h"
#include "forge/core/host_row.h"
#include "forge/core/host_support.h"

namespace q7::forge {

const AccountOps& bbdc_account_ops();
const HostOps& bbdc_host_ops();

}  // namespace q7::forge
