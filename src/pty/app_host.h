// The terminals' view of the running application: open projects from the project registry, windows from the shell.
#pragma once

#include <memory>

#include "pty/pty.h"

namespace q7 {

class AppState;
class Shell;

/// A host whose project check is `apps.require_open_project` and whose window check asks `shell` on its main thread
/// (a shell that does not answer within two seconds counts the window as open). Both must outlive the terminals.
PtyHost make_pty_host(std::shared_ptr<AppState> apps, Shell& shell, std::shared_ptr<TerminalControl> control = {});

}  // namespace q7
