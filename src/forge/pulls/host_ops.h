// The table of host operations: what each kind of code host does for a pull request, one row per kind and one
// member per operation. The pull-request commands ask `host_ops` for the row of the account's kind instead of
// choosing by kind themselves, so that a new host is one row and a new operation one member filled in per row.
// Each host folder fills its own row (`core/host_row.h`) from its requests and readers and exports it from its
// `<host>/<host>.h`; this table only finds the row of a kind.
//
// A member left empty is an operation the host does not offer; `run_host_op` answers
// "bad:not-supported: <what> on <kind> hosts are not available in this version of q7" for it, and the commands
// that always answered in other words (labels, auto-merge, asking a reviewer again) keep theirs. Where a host
// refuses in its own words (merging on Bitbucket, people on Azure DevOps, …) its member says so.
// Threads: the rows are immutable and shared; every operation blocks on requests (call them off the main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forge/core/host_row.h"
#include "forge/pulls/comment_internal.h"

namespace q7::forge {

/// The row of `kind`; a kind outside the known ones gets a row with every member empty.
const HostOps& host_ops(ForgeKind kind);

// The checks of the fields a host answer carries, applied as the answer leaves its host's road: a commit id
// that is not 7 to 64 hexadecimal digits is dropped (left empty, or absent), so that it reaches neither a git
// command nor a view. Answers of other types carry no such field.
void keep_checked_fields(HostPull& pull);
void keep_checked_fields(PrSummary& summary);
void keep_checked_fields(std::vector<PrCommit>& commits);
void keep_checked_fields(std::vector<TimelineItem>& items);
void keep_checked_fields(PrChecks& checks);
void keep_checked_fields(MergeReadiness& readiness);
void keep_checked_fields(PrListPage& page);
template <typename T>
void keep_checked_fields(T&) {}

/// Runs the operation `member` of the row of the target's kind, or answers that the host does not offer `what`;
/// its answer's fields checked (keep_checked_fields).
template <typename Op, typename... Args>
auto run_host_op(Op HostOps::*member, std::string_view what, ForgeState& state, const PrTarget& target, Args&&... args)
    -> decltype((host_ops(target.account.kind).*member)(state, target, args...)) {
  Op op = host_ops(target.account.kind).*member;
  if (op == nullptr) return std::unexpected(forge_not_supported(what, target.account.kind));
  auto answer = op(state, target, std::forward<Args>(args)...);
  if constexpr (requires { keep_checked_fields(*answer); }) {
    if (answer.has_value()) keep_checked_fields(*answer);
  }
  return answer;
}

}  // namespace q7::forge
