#pragma once
// Building GTK menus from menu entries; shared by menu bars, popups and tray menus.
#include <gtk/gtk.h>

#include <memory>

#include "platform/desktop/menus.hpp"

namespace lumo::platform {

// Object data on each GtkMenuItem: the entry's id.
inline constexpr char kEntryIdKey[] = "lumo-entry-id";

// A new pixbuf holding a copy of the image (nullptr for an empty image).
GdkPixbuf* pixbuf_from_image(const Image& image);

// Appends `entries` to `shell`. Accelerators are bound in `accel` when given
// (menu bars), else only shown. `window` receives the predefined actions
// (may be nullptr: then only Quit, through `chosen`, does anything).
void fill_gtk_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, std::shared_ptr<MenuChosen> chosen,
                   GtkAccelGroup* accel, GtkWindow* window);

// The widget that shows the pages (the web view) inside a shell window.
GtkWidget* gtk_menu_content_widget(GtkWindow* window);
// The vertical box a menu bar goes into, made around the web view if the
// window holds the view directly.
GtkBox* gtk_menu_bar_box(GtkWindow* window);

}  // namespace lumo::platform
