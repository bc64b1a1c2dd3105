// The web-process side of a tab's requests: the sign-in of an address moved into the request's header
// (url_sign_in.h), the HTTPS upgrade of its plain-HTTP loads, the note to the view of each load the content rules
// stopped (the view counts them for the page's blocking status), and of each local address the engine refused
// the page (the view reports it as a blocked navigation).
#pragma once

#include <webkit2/webkit-web-extension.h>

/// The upgrade's rules for this process (every page of a process belongs to one store) and the addresses found
/// outside the store's web app, from the data the view gave the process at its start; off when there is none.
void start_page_requests(GVariant* data);
/// Watches the page's requests and its console's content-blocker and local-address notes.
void watch_page_requests(WebKitWebPage* page);
/// Takes a "q7-app-outside" message to the process (an address found outside its web app); false for any other.
bool take_outside_load(WebKitUserMessage* message);
/// Takes a "q7-https-upgrade" message (the rules changed); false for any other message.
bool take_https_upgrade(WebKitUserMessage* message);
