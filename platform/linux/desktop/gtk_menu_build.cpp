/*
 * Turns menu entries into GTK menu items and carries a click back to whoever handles it.
 * fill_gtk_menu() walks the entries, recursing into submenus with the same callback, accelerator
 * group and window, and gives each clickable item an Activation owned by its signal connection. A
 * click copies that Activation and waits for the main loop; ordinary entries and Quit then go to
 * the callback by id, while other predefined actions work on the window or the web view found
 * inside it. gtk_menu_bar_box() readies a window for a menu bar. As with GTK in general, all of
 * this belongs on the GTK main thread.
 */
#include "platform/linux/desktop/gtk_menu_build.hpp"

#include <webkit2/webkit2.h>

#include <cctype>
#include <cstring>

namespace lumo::platform {
namespace {

constexpr std::uint32_t kIconSize = 16;  // menu_icon_side()

// What a click needs once fill_gtk_menu() has returned and the entries may be gone, so the strings
// are copies. Each clickable item has one, and each click makes another for the idle callback.
struct Activation {
  std::shared_ptr<MenuChosen> chosen;
  std::uint64_t id;
  Predefined predefined;
  GtkWindow* window;  // weak: cleared when the window goes
  std::string about_name, about_version;
};

// The GDK key value for a parsed key name, or 0 for an unknown name, which makes the caller leave
// the shortcut out. Letters are lowered because Shift travels in the modifier mask: "A" gives the
// value of a. Function keys have consecutive values, so "F5" is GDK_KEY_F1 + 4.
guint keyval_of(const std::string& key) {
  if (key.size() == 1) return gdk_unicode_to_keyval(std::tolower(static_cast<unsigned char>(key[0])));
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1])))
    return GDK_KEY_F1 + static_cast<guint>(std::stoi(key.substr(1)) - 1);
  static const std::pair<const char*, guint> named[] = {{"Plus", GDK_KEY_plus},
                                                        {"Minus", GDK_KEY_minus},
                                                        {"Space", GDK_KEY_space},
                                                        {"Tab", GDK_KEY_Tab},
                                                        {"Enter", GDK_KEY_Return},
                                                        {"Escape", GDK_KEY_Escape},
                                                        {"Backspace", GDK_KEY_BackSpace},
                                                        {"Delete", GDK_KEY_Delete},
                                                        {"Insert", GDK_KEY_Insert},
                                                        {"Home", GDK_KEY_Home},
                                                        {"End", GDK_KEY_End},
                                                        {"PageUp", GDK_KEY_Page_Up},
                                                        {"PageDown", GDK_KEY_Page_Down},
                                                        {"Up", GDK_KEY_Up},
                                                        {"Down", GDK_KEY_Down},
                                                        {"Left", GDK_KEY_Left},
                                                        {"Right", GDK_KEY_Right},
                                                        {"Comma", GDK_KEY_comma},
                                                        {"Period", GDK_KEY_period},
                                                        {"Slash", GDK_KEY_slash}};
  for (const auto& [name, value] : named)
    if (key == name) return value;
  return 0;
}

GdkModifierType mods_of(const Accelerator& a) {
  int m = 0;
  if (a.ctrl) m |= GDK_CONTROL_MASK;
  if (a.shift) m |= GDK_SHIFT_MASK;
  if (a.alt) m |= GDK_MOD1_MASK;
  if (a.super) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// Depth-first search that stops at the first web view. The result is borrowed from the widget
// tree; g_list_free() frees the list cells, not the widgets.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (!widget) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Carries out an action that needs no callback. The web view is looked up at the time of the
// click, so it may have been added or moved since the menu was built. Without a view the editing
// commands do nothing.
void run_predefined(const Activation& a) {
  GtkWindow* window = a.window;
  WebKitWebView* view = window ? find_web_view(GTK_WIDGET(window)) : nullptr;
  const auto edit = [&](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (a.predefined) {
    case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Predefined::Minimize:
      if (window) gtk_window_iconify(window);
      break;
    case Predefined::Maximize:
      if (window) {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
      }
      break;
    case Predefined::Fullscreen:
      // A window that has not been realized has no GdkWindow, and then there is no state to
      // toggle.
      if (GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr) {
        if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
      }
      break;
    case Predefined::CloseWindow:
      // Takes the same route as the title bar's close button: a delete-event handler can still
      // refuse.
      if (window) gtk_window_close(window);
      break;
    case Predefined::About: {
      // This works without a window as well; the dialog then just has no parent to stay above.
      GtkWidget* dialog = gtk_about_dialog_new();
      gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dialog), a.about_name.c_str());
      gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dialog), a.about_version.c_str());
      if (window) gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
      // Any response, Close or Escape included, destroys the dialog, as nothing else here holds on
      // to it.
      g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dialog);
      break;
    }
    default: break;
  }
}

void on_activate(GtkMenuItem*, gpointer data) {
  // The menu finishes its own work (closing, grabs) before anything runs.
  auto* copy = new Activation(*static_cast<Activation*>(data));
  // The copy is needed because the menu, and the item's own Activation with it, may be destroyed
  // before the idle callback runs. Its shared pointer also keeps the callback alive until then.
  // The last argument frees the copy when the source is removed, whether or not it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* a = static_cast<Activation*>(p);
        // None marks an entry that is not predefined. Quit joins it because ending the program is
        // left to the callback.
        if (a->predefined == Predefined::None || a->predefined == Predefined::Quit) {
          if (*a->chosen) (*a->chosen)(a->id);
        } else {
          run_predefined(*a);
        }
        return G_SOURCE_REMOVE;
      },
      copy, [](gpointer p) { delete static_cast<Activation*>(p); });
}

// Builds the item by hand, since an icon needs a box between item and label. The label goes back
// through label_out because the item's direct child may be that box.
GtkWidget* labelled_item(const std::string& text, const Image* icon, GtkWidget** label_out) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* label = gtk_accel_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  // A label made by hand does not know its item; this link lets it show the accelerators bound to
  // the item.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  if (icon && !icon->rgba.empty()) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The services hand icons over at their drawn size; others are scaled here.
    GdkPixbuf* small = pixbuf_from_image(*icon);
    if (small && (icon->width != kIconSize || icon->height != kIconSize)) {
      GdkPixbuf* full = small;
      small = gdk_pixbuf_scale_simple(full, int(kIconSize), int(kIconSize), GDK_INTERP_BILINEAR);
      g_object_unref(full);
    }
    GtkWidget* image = gtk_image_new_from_pixbuf(small);
    // The image widget holds its own reference, so this one is given up.
    g_object_unref(small);
    gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  *label_out = label;
  return item;
}

// Runs when the window is finalized, before the menu is. The null tells the item's cleanup that no
// weak reference is left to remove.
void clear_window(gpointer data, GObject*) { static_cast<Activation*>(data)->window = nullptr; }

}  // namespace

// The caller owns the returned reference. image.rgba must hold width * height * 4 bytes, 1024 for
// a 16 × 16 picture. Rows are copied one by one because gdk-pixbuf chooses the row stride, while
// the source rows are packed.
GdkPixbuf* pixbuf_from_image(const Image& image) {
  if (image.rgba.empty()) return nullptr;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height));
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y)
    std::memcpy(pixels + std::size_t(y) * stride, image.rgba.data() + std::size_t(y) * image.width * 4,
                std::size_t(image.width) * 4);
  return pixbuf;
}

// `chosen` must point to a function object, though that object may be empty. Items are appended in
// entry order after what `shell` already holds, and are not shown here.
void fill_gtk_menu(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, std::shared_ptr<MenuChosen> chosen,
                   GtkAccelGroup* accel, GtkWindow* window) {
  for (const MenuEntry& e : entries) {
    GtkWidget* item = nullptr;
    GtkWidget* label = nullptr;
    std::string accelerator = e.accelerator;
    if (e.kind == MenuEntry::Kind::Separator ||
        (e.kind == MenuEntry::Kind::Predefined && e.predefined == Predefined::Separator)) {
      item = gtk_separator_menu_item_new();
    } else if (e.kind == MenuEntry::Kind::Check) {
      item = gtk_check_menu_item_new_with_label(e.text.c_str());
      label = gtk_bin_get_child(GTK_BIN(item));
      // Before the handler is connected: setting the state emits "activate".
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
    } else {
      std::string text = e.text;
      if (e.kind == MenuEntry::Kind::Predefined) {
        if (text.empty()) text = predefined_look(e.predefined).label;
        // The entry's own text wins, then "About " with the given name, then the stock label. With
        // about_name "Viewer" and no text the item reads "About Viewer".
        if (e.predefined == Predefined::About && e.text.empty() && !e.about_name.empty())
          text = "About " + e.about_name;
        if (accelerator.empty()) accelerator = predefined_look(e.predefined).accelerator;
      }
      item = labelled_item(text, e.icon.get(), &label);
    }
    // The id is stored in the pointer value itself, so there is nothing to free.
    g_object_set_data(G_OBJECT(item), kEntryIdKey, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(e.id)));
    gtk_widget_set_sensitive(item, e.enabled);
    if (e.kind == MenuEntry::Kind::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      // Passing the same accelerator group down makes shortcuts inside submenus work while those
      // are closed.
      fill_gtk_menu(GTK_MENU_SHELL(sub), e.children, chosen, accel, window);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else if (GTK_IS_MENU_ITEM(item) && !GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      auto* activation =
          new Activation{chosen, e.id,         e.kind == MenuEntry::Kind::Predefined ? e.predefined : Predefined::None,
                         window, e.about_name, e.about_version};
      // Window and menu may go in either order. If the window goes first, clear_window() nulls the
      // field; if the item goes first, the cleanup below removes this reference, or clear_window()
      // would later write to freed memory.
      if (window) g_object_weak_ref(G_OBJECT(window), clear_window, activation);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), activation,
          [](gpointer data, GClosure*) {
            auto* a = static_cast<Activation*>(data);
            if (a->window) g_object_weak_unref(G_OBJECT(a->window), clear_window, a);
            delete a;
          },
          GConnectFlags(0));
      if (!accelerator.empty()) {
        // Text that does not parse costs the item its shortcut only; it can still be clicked.
        if (auto parsed = parse_accelerator(accelerator)) {
          const guint key = keyval_of(parsed->key);
          // Binding to the group makes the key work and shows it. Without a group the text is set
          // on the label alone, so the key is displayed but not handled here.
          if (key && accel)
            gtk_widget_add_accelerator(item, "activate", accel, key, mods_of(*parsed), GTK_ACCEL_VISIBLE);
          else if (key && label && GTK_IS_ACCEL_LABEL(label))
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods_of(*parsed));
        }
      }
    }
    gtk_menu_shell_append(shell, item);
  }
}

// The cast lets null through, so a window without a web view gives nullptr.
GtkWidget* gtk_menu_content_widget(GtkWindow* window) { return GTK_WIDGET(find_web_view(GTK_WIDGET(window))); }

// A child that is already a box is returned as it is, so calling this again does not wrap twice.
// An empty window gives nullptr.
GtkBox* gtk_menu_bar_box(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child && GTK_IS_BOX(child)) return GTK_BOX(child);
  if (!child) return nullptr;
  // The shell puts its web view straight into the window: give it a box.
  g_object_ref(child);
  // Removal drops the container's reference; the one taken just above keeps the web view from
  // being destroyed on its way into the box.
  gtk_container_remove(GTK_CONTAINER(window), child);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed at the end and expanding, the view leaves the top free for a menu bar packed at the
  // start.
  gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
  g_object_unref(child);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);
  return GTK_BOX(box);
}

}  // namespace lumo::platform
