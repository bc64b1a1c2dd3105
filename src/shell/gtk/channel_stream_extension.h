// The interface page's channel stream, on the web-process side (the host's side is page_stream.h).
#pragma once

#include <webkit2/webkit-web-extension.h>

/// Takes a "q7-channel-stream" message: watches the socket end it carries and answers whether it was taken (only
/// a page of the interface's origin takes one). False for any other message.
bool take_channel_stream(WebKitWebPage* page, WebKitUserMessage* message);
