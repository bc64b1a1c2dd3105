// The interface page's way to give back what its closed views held, on the web-process side.
#pragma once

#include <webkit2/webkit-web-extension.h>

/// Gives the interface page's main frame (and no other page or frame) the function `__q7_release_memory()`,
/// which drops the engine's compiled code (where the engine offers that) and asks for a full garbage collection
/// soon. Call on each "window-object-cleared" of the page world.
void offer_memory_release(WebKitWebPage* page, WebKitFrame* frame);
