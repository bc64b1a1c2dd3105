#include "shell/gtk/menus.h"

#include <memory>
#include <optional>

namespace q7 {
namespace {

// What a menu item widget carries; freed with the widget.
struct ItemData {
  ShellMenuEntry entry;  // without submenu entries
  std::shared_ptr<MenuPickHandler> pick;
};

constexpr char kItemKey[] = "q7-menu-item";

ItemData* item_data(GtkWidget* widget) { return static_cast<ItemData*>(g_object_get_data(G_OBJECT(widget), kItemKey)); }

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* carried = static_cast<ItemData*>(data);
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // GTK has already flipped the mark; put it back: the owner of the menu decides the mark.
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activate), data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), carried->entry.checked);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activate), data);
  }
  (*carried->pick)(carried->entry.id, carried->entry.kind == ShellMenuKind::kStandard);
}

void bind_accelerator(GtkWidget* item, const ShellMenuEntry& entry, GtkAccelGroup* accel_group) {
  if (accel_group == nullptr || !entry.accelerator) return;
  auto text = gtk_accelerator_text(*entry.accelerator);
  if (!text) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text->c_str(), &key, &mods);
  if (key == 0) return;
  gtk_widget_add_accelerator(item, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
  // Keys work while the bar is hidden too: an enabled item may always take its accelerator.
  g_signal_connect(item, "can-activate-accel", G_CALLBACK(+[](GtkWidget* widget, guint, gpointer) -> gboolean {
                     return gtk_widget_is_sensitive(widget);
                   }),
                   nullptr);
}

GtkWidget* build_item(const ShellMenuEntry& entry, GtkAccelGroup* accel_group,
                      const std::shared_ptr<MenuPickHandler>& pick);

void fill(GtkMenuShell* shell, const ShellMenu& entries, GtkAccelGroup* accel_group,
          const std::shared_ptr<MenuPickHandler>& pick) {
  for (const auto& entry : entries) {
    if (entry.kind == ShellMenuKind::kStandard && !is_shown_standard_entry(entry.id)) continue;
    if (GtkWidget* item = build_item(entry, accel_group, pick)) gtk_menu_shell_append(shell, item);
  }
}

GtkWidget* build_item(const ShellMenuEntry& entry, GtkAccelGroup* accel_group,
                      const std::shared_ptr<MenuPickHandler>& pick) {
  if (entry.kind == ShellMenuKind::kSeparator) return gtk_separator_menu_item_new();
  GtkWidget* item = entry.kind == ShellMenuKind::kCheck ? gtk_check_menu_item_new_with_label(entry.label.c_str())
                                                        : gtk_menu_item_new_with_label(entry.label.c_str());
  gtk_widget_set_sensitive(item, entry.enabled);
  auto* carried = new ItemData{entry, pick};
  carried->entry.entries.clear();
  g_object_set_data_full(G_OBJECT(item), kItemKey, carried, [](gpointer data) { delete static_cast<ItemData*>(data); });
  if (entry.kind == ShellMenuKind::kSubmenu) {
    GtkWidget* submenu = gtk_menu_new();
    if (accel_group != nullptr) gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
    fill(GTK_MENU_SHELL(submenu), entry.entries, accel_group, pick);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    return item;
  }
  if (entry.kind == ShellMenuKind::kCheck) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
  bind_accelerator(item, entry, accel_group);
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), carried);
  return item;
}

template <class Visit>
void for_each_item(GtkWidget* menu_shell, const Visit& visit) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  for (GList* at = children; at != nullptr; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    visit(widget);
  }
  g_list_free(children);
}

}  // namespace

GtkWidget* build_menu_bar(const ShellMenu& bar, GtkAccelGroup* accel_group, MenuPickHandler pick) {
  GtkWidget* menu_bar = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(menu_bar), bar, accel_group, std::make_shared<MenuPickHandler>(std::move(pick)));
  return menu_bar;
}

GtkWidget* build_popup_menu(const ShellMenu& menu, MenuPickHandler pick) {
  GtkWidget* popup = gtk_menu_new();
  fill(GTK_MENU_SHELL(popup), menu, nullptr, std::make_shared<MenuPickHandler>(std::move(pick)));
  return popup;
}

void set_menu_checks(GtkWidget* menu_shell, std::string_view id, bool checked) {
  for_each_item(menu_shell, [&](GtkWidget* widget) {
    auto* carried = item_data(widget);
    if (carried == nullptr) return;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) set_menu_checks(submenu, id, checked);
    if (!GTK_IS_CHECK_MENU_ITEM(widget) || carried->entry.id != id) return;
    carried->entry.checked = checked;
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), carried);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), carried);
  });
}

Json menu_widgets_json(GtkWidget* menu_shell) {
  ShellMenu shown;
  for_each_item(menu_shell, [&](GtkWidget* widget) {
    ShellMenuEntry entry;
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      entry.kind = ShellMenuKind::kSeparator;
      shown.push_back(std::move(entry));
      return;
    }
    if (auto* carried = item_data(widget)) entry = carried->entry;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    entry.label = label != nullptr ? label : "";
    entry.enabled = gtk_widget_get_sensitive(widget);
    if (GTK_IS_CHECK_MENU_ITEM(widget)) entry.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    shown.push_back(std::move(entry));
  });
  Json list = shell_menu_json(shown);
  // Submenus: read their widgets too.
  size_t index = 0;
  for_each_item(menu_shell, [&](GtkWidget* widget) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
        list[index]["entries"] = menu_widgets_json(submenu);
      }
    }
    ++index;
  });
  return list;
}

}  // namespace q7
