// The yardstick for start-up: the least a GTK + WebKitGTK program does to
// show the splash page. One 1280x800 window with the same background, the
// same two files served from memory under a custom scheme, no backend, no
// bridge, no profile folder.
//
//   lumo-bench-reference-splash [--sandbox] [--url ADDRESS]
//
// --sandbox confines the web process as the shell does, to tell the cost of
// the confinement apart from the rest. --url shows that address instead of
// the splash (the idle figure: the same page the shell hands over to).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string_view>

namespace lumo::bench::embedded {
extern const std::string_view index_html;
extern const std::string_view font_woff2;
}  // namespace lumo::bench::embedded

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  using namespace lumo::bench::embedded;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view bytes = index_html;
  const char* mime = "text/html";
  if (path && std::strstr(path, ".woff2")) {
    bytes = font_woff2;
    mime = "font/woff2";
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  bool sandbox = false;
  const char* address = "lumo://localhost/index.html";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sandbox") == 0) sandbox = true;
    else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) address = argv[++i];
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "lumo", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "lumo");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Orkano Lumo");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  const GdkRGBA background{24 / 255.0, 24 / 255.0, 24 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, quit, nullptr);
  webkit_web_view_load_uri(view, address);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
