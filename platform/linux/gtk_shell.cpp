// The desktop web-view shell on GTK 3 and WebKitGTK 4.1.
#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "platform/system.hpp"

namespace lumo::platform {
namespace {

constexpr char kAssetScheme[] = "lumo";

std::string asset_url(const std::string& page) { return std::string(kAssetScheme) + "://localhost/" + page; }

class GtkShell final : public WebShell {
 public:
  explicit GtkShell(ShellSettings settings) : settings_(std::move(settings)) {}

  Result<void> init() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
    const auto profile = user_data_dir(settings_.identifier);
    const auto data = (profile / "webview").string();
    const auto cache = (profile / "webview-cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Pages from the backend are remote content: keep the web process confined.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_register_uri_scheme(context_, kAssetScheme, &GtkShell::serve_asset, this, nullptr);
    return {};
  }

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override {
    on_event_ = on_event;
    Result<void> outcome;
    post([&] {
      for (const auto& w : settings_.windows) create_window(w);
      on_event_(RunEvent::Ready);
      outcome = on_ready();
      if (!outcome) {
        quit_requested_ = true;
        gtk_main_quit();
      }
    });
    // Ctrl-C in a terminal and SIGTERM at log-out end the shell like a window close.
    const guint sigint = g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);
    gtk_main();
    g_source_remove(sigint);
    g_source_remove(sigterm);
    if (!outcome) return outcome;
    on_event_(RunEvent::Exit);
    return {};
  }

  bool has_window(const std::string& label) override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(label) > 0;
  }

  Result<void> navigate(const std::string& label, const std::string& url) override {
    if (!has_window(label)) return fail("window not found: " + label);
    post([this, label, url] {
      if (WebKitWebView* view = find_view(label)) webkit_web_view_load_uri(view, url.c_str());
    });
    return {};
  }

  void emit(const std::string& event, std::string payload_json) override {
    (void)event;
    (void)payload_json;
  }

  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void request_exit() override {
    post([this] { begin_exit(); });
  }

  void exit_cleanup() override {}

 private:
  struct Window {
    std::string label;
    GtkWidget* window;
    WebKitWebView* view;
  };

  void create_window(const WindowSettings& w) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    if (w.min_width > 0 || w.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = w.min_width;
      hints.min_height = w.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    const GdkRGBA bg{w.background[0] / 255.0, w.background[1] / 255.0, w.background[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);

    windows_.push_back({w.label, window, view});
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(w.label);
    }
    webkit_web_view_load_uri(view, asset_url(w.url).c_str());
    if (w.visible) {
      gtk_widget_show_all(window);
      if (w.focused) gtk_window_present(GTK_WINDOW(window));
    }
  }

  WebKitWebView* find_view(const std::string& label) {
    for (auto& w : windows_)
      if (w.label == label) return w.view;
    return nullptr;
  }

  void forget_window(GtkWidget* window) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if (it->window != window) continue;
      {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(it->label);
      }
      windows_.erase(it);
      gtk_widget_destroy(window);
      return;
    }
  }

  // The exit request: raised once, then every window goes and the loop ends.
  void begin_exit() {
    if (quit_requested_) return;
    quit_requested_ = true;
    on_event_(RunEvent::ExitRequested);
    while (!windows_.empty()) forget_window(windows_.back().window);
    gtk_main_quit();
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->windows_.size() <= 1) {
      shell->begin_exit();
    } else {
      shell->forget_window(window);
    }
    return TRUE;
  }

  static gboolean on_signal(gpointer self) {
    static_cast<GtkShell*>(self)->begin_exit();
    return G_SOURCE_CONTINUE;
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = resolve_asset(shell->settings_.assets, path ? path : "");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  ShellSettings settings_;
  WebKitWebContext* context_ = nullptr;
  std::function<void(RunEvent)> on_event_;
  std::vector<Window> windows_;  // UI thread only
  std::mutex labels_mutex_;
  std::set<std::string> labels_;
  bool quit_requested_ = false;
};

}  // namespace

Result<std::unique_ptr<WebShell>> create_gtk_shell(ShellSettings settings) {
  auto shell = std::make_unique<GtkShell>(std::move(settings));
  if (auto r = shell->init(); !r) return fail(r.error());
  return std::unique_ptr<WebShell>(std::move(shell));
}

}  // namespace lumo::platform
