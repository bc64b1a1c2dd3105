// The parts of the built-in browser that the commands and the agent work on together: the state, the engine
// over the tab host, and content blocking with its extensions (built above the engine, so only named here).
// Built once at start-up by `make_browser_area` (browser.h). Threads: the parts say theirs.
#pragma once

#include <memory>

#include "browser/data/state.h"
#include "browser/engine/engine.h"

namespace q7::browser {

class BlockingEngine;
class ExtensionList;

struct BrowserArea {
  std::shared_ptr<BrowserState> state;
  std::shared_ptr<BrowserEngine> engine;
  std::shared_ptr<BlockingEngine> blocking;
  std::shared_ptr<ExtensionList> extensions;
};

}  // namespace q7::browser
