// Printing a web view to a PDF file and saving it as MHTML, with WebKit's own print operation and page saving.
//
// Threads: main thread only; `done` runs there once, later.
#pragma once

#include <webkit2/webkit2.h>

#include "browser/engine/tab_host.h"

namespace q7 {

/// Prints the view through GTK's "Print to File" printer to a PDF on a custom paper of the setup's size and
/// margins (the engine cuts the pages) and hands back the file's bytes; the file is a private temporary one.
void print_view_to_pdf(WebKitWebView* view, const browser::PdfPrintSetup& setup, browser::FileBytesDone done);

/// The view's page and its sub-resources as MHTML bytes.
void save_view_as_mhtml(WebKitWebView* view, browser::FileBytesDone done);

/// Shows the print dialog for the view over its window, once the current main-loop turn is over.
void show_print_dialog(WebKitWebView* view);

}  // namespace q7
