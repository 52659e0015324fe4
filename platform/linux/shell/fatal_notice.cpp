/*
 * Shows an error box kept above other windows and blocks until it is closed; the text goes through
 * "%s", so a percent sign in it prints as it is.
 */
#include "platform/shell/fatal_notice.hpp"

#include <gtk/gtk.h>

namespace lumo::platform {

void show_fatal_notice(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return;  // no display: standard error says it
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace lumo::platform
