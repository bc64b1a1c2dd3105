// openfile_defaults and openfile_set_default: the settings page's list of file kinds and the request to make
// q7 their default program, which this platform always refuses (the texts live in app/quit_text.h).
//
// Threads: both run as tasks on the async runtime; they keep no state.
#pragma once

#include "core/command.h"

namespace q7 {

CommandTable default_app_commands();

}  // namespace q7
