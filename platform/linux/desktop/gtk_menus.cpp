// Menus on GTK 3: a GtkMenuBar packed above the window's web view, and
// GtkMenu popups at a point of the web view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include "platform/desktop/menus.hpp"
#include "platform/linux/desktop/gtk_menu_build.hpp"
#include "platform/linux/shell/window_data.hpp"

namespace lumo::platform {
namespace {

// Shows MenuEntry lists either as a menu bar in a window or as a popup at a point. A popup is
// built for one use and destroys itself after closing, so the host keeps nothing of it. A bar
// lasts, and bars_ holds one record per window with its accelerator group and signal handler. That
// record ends when the bar is replaced or cleared, when the window is destroyed, or with the host,
// and each path drops the host's reference to the group.
class GtkMenuHost final : public MenuHost {
 public:
  // The destroy handlers carry a raw pointer to this host, so they are cut before it goes. The bar
  // widgets stay in their windows.
  ~GtkMenuHost() override {
    for (auto& [window, bar] : bars_) {
      g_signal_handler_disconnect(window, bar.destroy_handler);
      if (bar.accel) {
        gtk_window_remove_accel_group(window, bar.accel);
        g_object_unref(bar.accel);
      }
    }
  }

  Result<void> popup(NativeWindow native, const std::vector<MenuEntry>& entries, std::optional<std::pair<int, int>> at,
                     MenuChosen chosen) override {
    if (!native) return fail("the window is not there");
    GtkWindow* window = GTK_WINDOW(native);
    GtkWidget* content = gtk_menu_content_widget(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window has no GdkWindow until it is realized, and placing a menu at a point needs one.
    // Checked before the menu is created, so failing leaves nothing to free.
    if (!content || !gdk) return fail("the window is not shown");
    GtkWidget* menu = gtk_menu_new();
    // The call returns while the menu is still open, so the callback moves into shared ownership
    // instead of staying in this frame.
    fill_gtk_menu(GTK_MENU_SHELL(menu), entries, std::make_shared<MenuChosen>(std::move(chosen)), nullptr, window);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window), nullptr);
    // The menu goes once it is closed, after the chosen item has run.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                       // GTK emits deactivate before it activates the chosen item, so destroying
                       // the menu right here would take the item away before its callback.
                       g_idle_add(
                           +[](gpointer w) {
                             gtk_widget_destroy(GTK_WIDGET(w));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
    gtk_widget_show_all(menu);
    // The user's press that let the page pop it up: the menu's grab is that input's.
    auto* trigger = static_cast<GdkEvent*>(g_object_get_data(G_OBJECT(window), linux_gtk::kInputEventKey));
    if (!at) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
      return {};
    }
    int wx = at->first, wy = at->second;
    // The point is relative to the web view, the rectangle to the window: with the content 30
    // pixels below the window's origin, (10, 20) becomes (10, 50).
    gtk_widget_translate_coordinates(content, GTK_WIDGET(window), at->first, at->second, &wx, &wy);
    const GdkRectangle rect{wx, wy, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    return {};
  }

  // Null entries only take the bar away, while an empty list still installs an empty bar. The old
  // bar is already gone if the window turns out to have no box.
  Result<void> set_window_menu(NativeWindow native, const std::vector<MenuEntry>* entries, MenuChosen chosen) override {
    if (!native) return fail("the window is not there");
    GtkWindow* window = GTK_WINDOW(native);
    remove_bar(window);
    if (!entries) return {};
    GtkBox* box = gtk_menu_bar_box(window);
    if (!box) return fail("the window has no place for a menu bar");
    Bar bar;
    // The creation reference stays with the host and the window takes its own, so teardown both
    // removes the group and unrefs it.
    bar.accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, bar.accel);
    bar.widget = gtk_menu_bar_new();
    fill_gtk_menu(GTK_MENU_SHELL(bar.widget), *entries, std::make_shared<MenuChosen>(std::move(chosen)), bar.accel,
                  window);
    gtk_box_pack_start(box, bar.widget, FALSE, FALSE, 0);
    // Packing puts the bar after the children already there; index 0 moves it to the top.
    gtk_box_reorder_child(box, bar.widget, 0);
    gtk_widget_show_all(bar.widget);
    bar.destroy_handler = g_signal_connect(window, "destroy", G_CALLBACK(&GtkMenuHost::on_window_destroy), this);
    bars_[window] = bar;
    return {};
  }

  // Lists the bar's top-level items in order, without descending into submenus. An item with no
  // stored id reads as 0.
  std::vector<std::pair<std::uint64_t, std::string>> window_menu_items(NativeWindow native) override {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const auto it = bars_.find(GTK_WINDOW(native));
    if (it == bars_.end()) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(it->second.widget));
    for (GList* c = children; c; c = c->next) {
      const auto id = static_cast<std::uint64_t>(
          reinterpret_cast<std::uintptr_t>(g_object_get_data(G_OBJECT(c->data), kEntryIdKey)));
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      out.emplace_back(id, label ? label : "");
    }
    // Frees only the list cells; the items belong to the bar.
    g_list_free(children);
    return out;
  }

 private:
  struct Bar {
    GtkWidget* widget = nullptr;
    GtkAccelGroup* accel = nullptr;
    gulong destroy_handler = 0;
  };

  void remove_bar(GtkWindow* window) {
    const auto it = bars_.find(window);
    if (it == bars_.end()) return;
    g_signal_handler_disconnect(window, it->second.destroy_handler);
    gtk_window_remove_accel_group(window, it->second.accel);
    g_object_unref(it->second.accel);
    gtk_widget_destroy(it->second.widget);
    bars_.erase(it);
  }

  // The dying window drops its children and its own hold on the group, so only the host's
  // reference and record are left to clear. A later window at the same address then finds no stale
  // entry.
  static void on_window_destroy(GtkWidget* window, gpointer self) {
    auto* host = static_cast<GtkMenuHost*>(self);
    const auto it = host->bars_.find(GTK_WINDOW(window));
    if (it == host->bars_.end()) return;
    g_object_unref(it->second.accel);
    host->bars_.erase(it);
  }

  std::map<GtkWindow*, Bar> bars_;
};

}  // namespace

std::unique_ptr<MenuHost> create_menu_host() { return std::make_unique<GtkMenuHost>(); }

}  // namespace lumo::platform
