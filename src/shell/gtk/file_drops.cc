#include "shell/gtk/file_drops.h"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

#include "platform/file_uris.h"

namespace q7 {
namespace {

struct DropWatch {
  FileDropReport report;
  DropSequence sequence;
};

void report_paths(DropWatch& watch, const std::optional<std::vector<std::string>>& paths) {
  if (paths && !paths->empty()) watch.report(*paths);
}

void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  auto& watch = *static_cast<DropWatch*>(user);
  gchar** uris = data != nullptr ? gtk_selection_data_get_uris(data) : nullptr;
  if (uris == nullptr) return;
  std::vector<std::string> texts;
  for (gchar** uri = uris; *uri != nullptr; ++uri) texts.emplace_back(*uri);
  g_strfreev(uris);
  report_paths(watch, watch.sequence.on_data(reinterpret_cast<uintptr_t>(context), local_paths_of_uris(texts)));
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  auto& watch = *static_cast<DropWatch*>(user);
  report_paths(watch, watch.sequence.on_drop(reinterpret_cast<uintptr_t>(context)));
  return FALSE;  // the web view handles the drop as well
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
  static_cast<DropWatch*>(user)->sequence.on_motion(reinterpret_cast<uintptr_t>(context));
  return FALSE;  // the web view decides what the drag may do
}

}  // namespace

void DropSequence::on_motion(uintptr_t drag) {
  if (dropped_drag_ != 0 && drag != dropped_drag_) dropped_drag_ = 0;
}

std::optional<std::vector<std::string>> DropSequence::on_data(uintptr_t drag, std::vector<std::string> paths) {
  if (drag == dropped_drag_) {
    dropped_drag_ = 0;
    data_drag_ = 0;
    data_.clear();
    return paths;
  }
  data_drag_ = drag;
  data_ = std::move(paths);
  return std::nullopt;
}

std::optional<std::vector<std::string>> DropSequence::on_drop(uintptr_t drag) {
  if (drag == data_drag_) {
    data_drag_ = 0;
    return std::exchange(data_, {});
  }
  dropped_drag_ = drag;
  return std::nullopt;
}

std::vector<std::string> local_paths_of_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const auto& uri : uris) {
    if (auto path = platform::local_path_of_file_uri(uri)) paths.push_back(std::move(*path));
  }
  return paths;
}

void watch_file_drops(GtkWidget* view, FileDropReport report) {
  auto* watch = new DropWatch{std::move(report), {}};
  g_object_set_data_full(G_OBJECT(view), "q7-file-drops", watch,
                         [](gpointer data) { delete static_cast<DropWatch*>(data); });
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), watch);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), watch);
}

}  // namespace q7
