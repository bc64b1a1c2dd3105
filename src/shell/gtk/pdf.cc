/*
 * Turns a web view into PDF bytes, MHTML bytes or a print dialog. The two calls that produce bytes
 * put the caller's callback in a small heap object and pass it to WebKit as handler data; the
 * finishing handler takes it back into a unique_ptr, answers and frees it. A PDF goes through a
 * temporary file and two signals, so a failure is first noted in the job and reported once the
 * operation finishes.
 */
#include "shell/gtk/pdf.h"

#include <glib/gstdio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/files.h"

namespace q7 {
namespace {

// One print to a file: the operation, where it writes and who waits. Freed when the operation ends.
struct PdfJob {
  WebKitPrintOperation* operation = nullptr;
  std::filesystem::path folder;  // private to this job, removed with it
  std::filesystem::path file;
  browser::FileBytesDone done;
  std::string failure;
  // Runs after `done` was answered, so the file lasts until its bytes are read. The error_code
  // form of remove_all keeps a failed removal from throwing out of a destructor. Handlers go
  // before the reference, since another holder could keep the operation alive.
  ~PdfJob() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (operation != nullptr) {
      g_signal_handlers_disconnect_by_data(operation, this);
      g_object_unref(operation);
    }
  }
};

// WebKit emits "finished" after "failed", so this only stores the reason: freeing the job here
// would leave on_print_finished with a dangling pointer. The fallback text keeps `failure`
// non-empty, which is what marks the print as failed.
void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PdfJob*>(data);
  job->failure = error != nullptr && error->message != nullptr ? error->message : "printing failed";
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
  std::unique_ptr<PdfJob> job(static_cast<PdfJob*>(data));
  if (!job->failure.empty()) return job->done(std::unexpected("the PDF could not be made: " + job->failure));
  auto bytes = read_file(job->file);
  if (!bytes || bytes->empty())
    return job->done(std::unexpected(std::string("the PDF could not be made: the engine wrote nothing")));
  job->done(std::move(*bytes));
}

GtkPageSetup* page_setup_for(const browser::PdfPrintSetup& setup) {
  GtkPageSetup* page = gtk_page_setup_new();
  GtkPaperSize* paper = gtk_paper_size_new_custom("q7-page", "Page", setup.width, setup.height, GTK_UNIT_POINTS);
  gtk_page_setup_set_paper_size(page, paper);
  gtk_paper_size_free(paper);
  // Portrait keeps width and height as given, so a wide page comes from the numbers alone: 792 by
  // 612 with a margin of 36 leaves 720 by 540 points for content.
  gtk_page_setup_set_orientation(page, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_top_margin(page, setup.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(page, setup.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(page, setup.margin, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(page, setup.margin, GTK_UNIT_POINTS);
  return page;
}

struct ArchiveRead {
  browser::FileBytesDone done;
};

// The saved page comes as a stream over bytes already in memory.
std::expected<std::string, std::string> read_stream(GInputStream* stream) {
  std::string out;
  char buffer[65536];
  // A read may come back short, so only 0 marks the end: 150000 bytes take at least three reads,
  // then one that returns 0. An error drops what was collected.
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string why = error != nullptr && error->message != nullptr ? error->message : "read failed";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(why);
    }
    if (n == 0) return out;
    out.append(buffer, size_t(n));
  }
}

void on_archive_saved(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ArchiveRead> read(static_cast<ArchiveRead*>(data));
  GError* error = nullptr;
  GInputStream* stream = webkit_web_view_save_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (stream == nullptr) {
    std::string why = error != nullptr && error->message != nullptr ? error->message : "no data";
    if (error != nullptr) g_error_free(error);
    return read->done(std::unexpected("the web archive could not be made: " + why));
  }
  auto bytes = read_stream(stream);
  g_object_unref(stream);
  if (!bytes) return read->done(std::unexpected("the web archive could not be made: " + bytes.error()));
  read->done(std::move(*bytes));
}

}  // namespace

void print_view_to_pdf(WebKitWebView* view, const browser::PdfPrintSetup& setup, browser::FileBytesDone done) {
  std::string folder_template = (std::filesystem::temp_directory_path() / "q7-print-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so `folder_template` is the folder's path
  // from here on.
  if (::mkdtemp(folder_template.data()) == nullptr) {
    return done(std::unexpected(std::string("the PDF could not be made: no temporary folder")));
  }
  auto job = std::make_unique<PdfJob>();
  job->folder = folder_template;
  job->file = job->folder / "page.pdf";
  job->done = std::move(done);
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(job->file.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* page = page_setup_for(setup);
  job->operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(job->operation, settings);
  webkit_print_operation_set_page_setup(job->operation, page);
  g_object_unref(settings);
  g_object_unref(page);
  g_signal_connect(job->operation, "failed", G_CALLBACK(on_print_failed), job.get());
  g_signal_connect(job->operation, "finished", G_CALLBACK(on_print_finished), job.get());
  // Copied out first because `job` is null after release(), and on_print_finished frees the job
  // itself.
  WebKitPrintOperation* operation = job->operation;
  (void)job.release();  // ends in on_print_finished
  webkit_print_operation_print(operation);
}

void save_view_as_mhtml(WebKitWebView* view, browser::FileBytesDone done) {
  auto read = std::make_unique<ArchiveRead>(ArchiveRead{std::move(done)});
  webkit_web_view_save(view, WEBKIT_SAVE_MODE_MHTML, nullptr, on_archive_saved, read.release());
}

void show_print_dialog(WebKitWebView* view) {
  // Keeps the view alive until the idle callback has run, even if its tab closes in between.
  g_object_ref(view);
  g_idle_add_once(
      [](gpointer data) {
        auto* v = static_cast<WebKitWebView*>(data);
        // For a view outside a window this is merely its topmost widget, hence the GTK_IS_WINDOW
        // check before it serves as parent.
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
        WebKitPrintOperation* operation = webkit_print_operation_new(v);
        (void)webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
        g_object_unref(operation);
        g_object_unref(v);
      },
      view);
}

}  // namespace q7
