// Tray icons on GTK 3: GtkStatusIcon, which docks into the desktop's system
// tray (the XEmbed tray protocol).
#include <gtk/gtk.h>

#include <map>

#include "platform/desktop/tray.hpp"
#include "platform/linux/desktop/gtk_menu_build.hpp"

// Keeps a GtkStatusIcon for each key and turns presses on it into menus and TrayClick callbacks.
// Both create and update pass through apply, which sets the whole state and rebuilds the menu. The
// button handler receives a raw Icon pointer, which stays valid because the map holds icons by
// unique_ptr and remove disconnects the handler before freeing one. The page's callback runs later
// from the main loop, which finds the icon again by its key. GtkStatusIcon is deprecated in GTK 3,
// hence the guard around the code.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace lumo::platform {
namespace {

class GtkTrayHost final : public TrayHost {
 public:
  // The key is passed by value, so it survives the erasing of the map entry it came from.
  ~GtkTrayHost() override {
    while (!icons_.empty()) remove(icons_.begin()->first);
  }

  Result<void> create(std::uint64_t key, const TrayState& state, std::function<void(TrayClick)> clicked,
                      MenuChosen chosen) override {
    if (icons_.count(key)) return fail("a tray icon with that key exists");
    auto icon = std::make_unique<Icon>();
    icon->host = this;
    icon->key = key;
    icon->clicked = std::move(clicked);
    // Kept on the icon because each update builds a new menu that needs the same callback.
    icon->chosen = std::make_shared<MenuChosen>(std::move(chosen));
    icon->widget = gtk_status_icon_new();
    g_signal_connect(icon->widget, "button-press-event", G_CALLBACK(&GtkTrayHost::on_button), icon.get());
    // Taken before the move below, which leaves the local pointer null; the Icon itself does not
    // change address.
    Icon& ref = *icon;
    icons_[key] = std::move(icon);
    apply(ref, state);
    return {};
  }

  // Replaces the state as a whole: without a menu in it the old menu goes, and without an image
  // the generic icon returns.
  Result<void> update(std::uint64_t key, const TrayState& state) override {
    const auto it = icons_.find(key);
    if (it == icons_.end()) return fail("no tray icon with that key");
    apply(*it->second, state);
    return {};
  }

  void remove(std::uint64_t key) override {
    const auto it = icons_.find(key);
    if (it == icons_.end()) return;
    Icon& icon = *it->second;
    gtk_status_icon_set_visible(icon.widget, FALSE);
    g_signal_handlers_disconnect_by_data(icon.widget, &icon);
    g_object_unref(icon.widget);
    if (icon.menu) gtk_widget_destroy(icon.menu);
    // Comes last, since it frees the Icon that the lines above still use.
    icons_.erase(it);
  }

  // Visible is only what was asked for; embedded tells whether a tray has taken the icon. With no
  // tray running this is false even for a visible icon.
  bool shown(std::uint64_t key) override {
    const auto it = icons_.find(key);
    return it != icons_.end() && gtk_status_icon_get_visible(it->second->widget) &&
           gtk_status_icon_is_embedded(it->second->widget);
  }

 private:
  struct Icon {
    GtkTrayHost* host = nullptr;
    std::uint64_t key = 0;
    GtkStatusIcon* widget = nullptr;
    GtkWidget* menu = nullptr;
    bool menu_on_left_click = true;
    std::function<void(TrayClick)> clicked;
    std::shared_ptr<MenuChosen> chosen;
  };

  void apply(Icon& icon, const TrayState& state) {
    // An image with no pixels counts as no image.
    if (state.icon && !state.icon->rgba.empty()) {
      GdkPixbuf* pixbuf = pixbuf_from_image(*state.icon);
      gtk_status_icon_set_from_pixbuf(icon.widget, pixbuf);
      g_object_unref(pixbuf);
    } else {
      gtk_status_icon_set_from_icon_name(icon.widget, "application-x-executable");
    }
    // Null clears the tooltip.
    gtk_status_icon_set_tooltip_text(icon.widget, state.tooltip.empty() ? nullptr : state.tooltip.c_str());
    gtk_status_icon_set_title(icon.widget, state.title.c_str());
    gtk_status_icon_set_visible(icon.widget, state.visible);
    icon.menu_on_left_click = state.menu_on_left_click;
    if (icon.menu) {
      gtk_widget_destroy(icon.menu);
      icon.menu = nullptr;
    }
    if (state.menu) {
      icon.menu = gtk_menu_new();
      g_object_ref_sink(icon.menu);
      fill_gtk_menu(GTK_MENU_SHELL(icon.menu), *state.menu, icon.chosen, nullptr, nullptr);
      gtk_widget_show_all(icon.menu);
    }
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* icon = static_cast<Icon*>(data);
    // GDK reports a double click as two plain presses and then a 2BUTTON_PRESS, so the callback
    // hears three clicks, the last with double_click set. The triple-press event is dropped here.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_2BUTTON_PRESS) return TRUE;
    TrayClick click;
    // Buttons other than 2 and 3 count as Left, extra mouse buttons included.
    click.button = event->button == 3 ? TrayButton::Right : event->button == 2 ? TrayButton::Middle : TrayButton::Left;
    click.x = static_cast<int>(event->x_root);
    click.y = static_cast<int>(event->y_root);
    click.double_click = event->type == GDK_2BUTTON_PRESS;
    // Right opens the menu, Left only if the state allows it, Middle never. The double-click event
    // is left out because its first press has already had its turn.
    const bool menu =
        icon->menu && !click.double_click &&
        (click.button == TrayButton::Right || (click.button == TrayButton::Left && icon->menu_on_left_click));
    if (menu) gtk_menu_popup_at_pointer(GTK_MENU(icon->menu), reinterpret_cast<GdkEvent*>(event));
    // The page hears of the click after the icon's own handling, and only if
    // the icon is still there.
    struct Later {
      // Holds the key and not the Icon, which may be removed before the idle callback runs.
      GtkTrayHost* host;
      std::uint64_t key;
      TrayClick click;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* later = static_cast<Later*>(p);
          const auto it = later->host->icons_.find(later->key);
          if (it != later->host->icons_.end() && it->second->clicked) it->second->clicked(later->click);
          return G_SOURCE_REMOVE;
        },
        new Later{icon->host, icon->key, click}, [](gpointer p) { delete static_cast<Later*>(p); });
    return TRUE;
  }

  std::map<std::uint64_t, std::unique_ptr<Icon>> icons_;
};

}  // namespace

std::unique_ptr<TrayHost> create_tray_host() { return std::make_unique<GtkTrayHost>(); }

}  // namespace lumo::platform

G_GNUC_END_IGNORE_DEPRECATIONS
