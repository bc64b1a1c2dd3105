// Memory the interface process holds only because it has just started: freed heap blocks kept by the C library,
// and the program's code pages mapped around what start-up ran.
#pragma once

namespace q7::shell {

/// Returns freed heap memory to the system and unmaps the program's read-only pages; those still in use are mapped
/// again one at a time as they run (without mapping their neighbours); the pages themselves stay in the page
/// cache. The code is left alone while a debugger is attached. Any thread; cheap enough to call after each load
/// of the interface.
void trim_after_start();

}  // namespace q7::shell
