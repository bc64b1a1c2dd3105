// The interface commands of spreadsheet previews: fs_read_sheet reads one page of rows of a project file
// through a worker process; sheet_cancel stops a read of the calling window by its request id.
//
// At most two reads run at once, process-wide; further ones wait in order of arrival. A read with a non-empty
// `requestId` can be cancelled by the same window while it waits ("cancelled", no worker started) or while its
// worker runs (the worker is stopped within 50 ms).
//
// Lifetime: the table captures `state` by reference; it must outlive every call.
#pragma once

#include <memory>

#include "core/command.h"
#include "project/app_state.h"
#include "sheet/parent.h"

namespace q7 {

/// fs_read_sheet and sheet_cancel. `launch` starts the worker (tests put another program there).
CommandTable sheet_commands(AppState& state, std::shared_ptr<sheet::SheetReads> reads, sheet::WorkerLaunch launch = {});

/// The answer of fs_read_sheet: the view's members in their declared order.
OrderedJson sheet_view_value(const sheet::SheetView& view);

}  // namespace q7
