// The desktop web-view shell on GTK 3 and WebKitGTK 4.1.
#include "platform/web_shell.hpp"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/call_body.hpp"
#include "platform/event_channel.hpp"
#include "platform/system.hpp"

namespace lumo::platform {
namespace {

constexpr char kAssetScheme[] = "lumo";
constexpr char kIpcScheme[] = "lumo-ipc";
// The request a document makes to open its event channel; its answer stays
// open and carries that document's events, one batch per line.
constexpr char kChannelCommand[] = "event.channel";
// A document tells how many batches its listeners have been handed.
constexpr char kAckCommand[] = "event.ack";
// Events per script: large enough for throughput, small enough that one
// evaluation never holds the page's frames up.
constexpr std::size_t kEventsPerFlush = 1000;
constexpr guint kFlushIntervalMs = 8;
// After a large batch, the page's own work (its frames) gets this long before
// the next: a fast sender otherwise keeps the web process busy from one batch
// to the next and the page stops painting until the burst is over. Small
// batches (by script size, about a hundred statuses) are cheap and go out at once.
constexpr gint64 kPageTurnUs = 16000;
constexpr std::size_t kPacedBatchBytes = 8 * 1024;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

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
    // Calls arrive as cross-origin POSTs, so the engine attaches the caller's
    // true Origin; CORS must be enabled for the page to read the answer.
    webkit_web_context_register_uri_scheme(context_, kIpcScheme, &GtkShell::serve_ipc, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);

    key_ = random_alnum(40);
    if (!settings_.bridge_script.empty()) {
      const std::string script = replace_all(settings_.bridge_script, "@LUMO_KEY@", key_);
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      content_ = webkit_user_content_manager_new();
      webkit_user_content_manager_add_script(content_, user_script);
      webkit_user_script_unref(user_script);
    }
    return {};
  }

  Result<void> run(const std::function<Result<void>()>& on_ready,
                   const std::function<void(RunEvent)>& on_event) override {
    on_event_ = on_event;
    Result<void> outcome;
    post([&] {
      try {
        for (const auto& w : settings_.windows) create_window(w);
      } catch (const std::exception& e) {
        outcome = fail(std::string("window: ") + e.what());
      }
      if (outcome) {
        try {
          on_event_(RunEvent::Ready);
          outcome = on_ready();
        } catch (const std::exception& e) {
          outcome = fail(e.what());
        }
      }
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
    if (channel_.push(event, std::move(payload_json))) schedule_flush();
  }

  void emit_to(const std::string& label, const std::string& event, std::string payload_json) override {
    if (channel_.push(event, std::move(payload_json), label)) schedule_flush();
  }

  Result<void> subscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                         const std::string& event, std::uint64_t handler) override {
    return channel_.subscribe(view, origin, channel, event, handler);
  }

  Result<void> unsubscribe(std::uint64_t view, const std::string& origin, const std::string& channel,
                           const std::string& event, std::uint64_t handler) override {
    return channel_.unsubscribe(view, origin, channel, event, handler);
  }

  void emit_to_document(std::uint64_t document, const std::string& event, std::string payload_json) override {
    if (!streams_.count(document)) return;
    if (channel_.push_to_document(document, event, std::move(payload_json))) schedule_flush();
  }

  void* native_window(const std::string& label) override {
    for (auto& w : windows_)
      if (w.label == label) return w.window;
    return nullptr;
  }

  Result<nlohmann::json> window_call(const std::string& label, const std::string& op,
                                     const nlohmann::json& args) override;

  void post(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          // Nothing may unwind through the main loop; work that fails is dropped.
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (...) {
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void request_exit() override {
    post([this] { begin_exit(); });
  }

  // Before the process is replaced or ended without the loop: statuses already
  // emitted still reach the pages (bounded, so a hung page cannot hold the exit).
  void exit_cleanup() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    const auto drained = [this] { return !channel_.pending() && !unsent(); };
    post([this] { exiting_ = true; });  // nothing is painted any more: no pauses
    if (g_main_context_is_owner(g_main_context_default())) {
      while (!drained() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
      return;
    }
    // Shared with the UI thread, which may still look after this thread gave up.
    struct Wait {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      std::function<void()> check;
    };
    auto wait = std::make_shared<Wait>();
    wait->check = [this, deadline, drained, weak = std::weak_ptr<Wait>(wait)] {
      auto w = weak.lock();
      if (!w) return;
      if (drained() || std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(w->m);
        w->done = true;
        w->cv.notify_all();
        return;
      }
      auto* again = new std::shared_ptr<Wait>(w);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 5,
          [](gpointer p) {
            try {
              (*static_cast<std::shared_ptr<Wait>*>(p))->check();
            } catch (...) {
              // The waiting thread gives up at its deadline.
            }
            return G_SOURCE_REMOVE;
          },
          again, [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
    };
    post([wait] { wait->check(); });
    std::unique_lock lock(wait->m);
    wait->cv.wait_until(lock, deadline + std::chrono::milliseconds(100), [&] { return wait->done; });
  }

 private:
  struct Window {
    std::string label;
    GtkWidget* window;
    WebKitWebView* view;
  };

  // The shell's end of one document's event stream. The engine reads the
  // other end as the body of that document's own request, so what is written
  // here reaches that document and no other; when the document goes, the
  // engine drops the request and this end hangs up.
  struct Stream {
    int fd = -1;
    std::string outbox;  // written when the socket takes it
    std::uint64_t sent = 0, acked = 0;  // batches queued for the document, and handled by it
    guint hangup_watch = 0, writable_watch = 0;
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

    auto* view = WEBKIT_WEB_VIEW(content_ ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                         "user-content-manager", content_, nullptr)
                                          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    g_signal_connect(view, "create", G_CALLBACK(&GtkShell::on_create), this);
    // A document kept alive in the back-forward cache would keep its channel.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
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
      for (const auto document : channel_.forget_view(view_id(it->view))) close_stream(document);
      windows_.erase(it);
      gtk_widget_destroy(window);
      return;
    }
  }

  // The exit request: raised once, then every window goes and the loop ends.
  void begin_exit() {
    if (quit_requested_) return;
    quit_requested_ = true;
#ifdef LUMO_TEST_BUILD
    if (std::getenv("LUMO_TEST_CHANNEL_STATS"))
      std::fprintf(stderr, "orkano-lumo: event channel at exit: %zu documents, %zu listeners\n",
                   channel_.documents(), channel_.listeners());
#endif
    try {
      on_event_(RunEvent::ExitRequested);
    } catch (...) {
      // The exit goes on whatever the handler let out.
    }
    while (!popups_.empty()) gtk_widget_destroy(popups_.back());  // each removes itself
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

  static std::uint64_t view_id(WebKitWebView* view) { return reinterpret_cast<std::uintptr_t>(view); }

  std::string label_of(std::uint64_t id) const {
    for (const auto& w : windows_)
      if (view_id(w.view) == id) return w.label;
    return {};
  }

  const Window* window_of(WebKitWebView* view) const {
    for (const auto& w : windows_)
      if (w.view == view) return &w;
    return nullptr;
  }

  // Any thread.
  void schedule_flush() {
    post([this] {
      if (flush_timer_ == 0) flush_timer_ = g_timeout_add(kFlushIntervalMs, &GtkShell::on_flush, this);
    });
  }

  static gboolean on_flush(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // No waiting on any one document here: a page that stops reading its
    // stream must not hold up the others' events.
    if (shell->last_batch_ >= kPacedBatchBytes && !shell->exiting_ &&
        g_get_monotonic_time() - shell->last_delivered_ < kPageTurnUs)
      return G_SOURCE_CONTINUE;
    std::vector<EventChannel::Delivery> deliveries;
    try {
      deliveries = shell->channel_.take(kEventsPerFlush, [shell](std::uint64_t v) { return shell->label_of(v); });
    } catch (...) {
      // The batch taken is lost, as a failed delivery is; the rest goes next time.
      return G_SOURCE_CONTINUE;
    }
    shell->last_batch_ = 0;
    for (auto& d : deliveries) {
      const auto it = shell->streams_.find(d.document);
      if (it == shell->streams_.end()) continue;
      // A document that reads nothing loses these events, not its channel.
      if (!admit_batch(d.document, it->second.outbox.size(), d.batch.size())) continue;
      shell->last_batch_ = std::max(shell->last_batch_, d.batch.size());
      it->second.outbox += d.batch;
      ++it->second.sent;
      shell->write_stream(d.document);
    }
    if (!deliveries.empty()) shell->last_delivered_ = g_get_monotonic_time();
    if (shell->channel_.pending()) return G_SOURCE_CONTINUE;
    shell->flush_timer_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Batches not yet written, or written but not yet handed to the listeners.
  bool unsent() const {
    for (const auto& [document, stream] : streams_)
      if (!stream.outbox.empty() || stream.acked < stream.sent) return true;
    return false;
  }

  void acknowledge(std::uint64_t view, const std::string& origin, const nlohmann::json& args) {
    if (!args.is_object()) return;
    const auto token = args.find("channel");
    const auto count = args.find("count");
    if (token == args.end() || !token->is_string() || count == args.end() || !count->is_number_unsigned()) return;
    const auto document = channel_.document_of(view, origin, token->get<std::string>());
    if (!document) return;
    const auto it = streams_.find(*document);
    if (it == streams_.end()) return;
    it->second.acked = std::max(it->second.acked, std::min(count->get<std::uint64_t>(), it->second.sent));
  }

  // A document asked for its event channel: its request is answered with a
  // stream that stays open for as long as the document lives.
  void open_stream(WebKitURISchemeRequest* request, WebKitWebView* view, const std::string& origin) {
    int fds[2];
    if (!channel_.may_open(view_id(view), origin)) {
      finish_ipc(request, origin, 429, "");
      return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      finish_ipc(request, origin, 503, "");
      return;
    }
    const auto opened = channel_.open(view_id(view), origin);
    Stream& stream = streams_[opened.document];
    stream.fd = fds[1];
    // The first line hands the document its token.
    stream.outbox = nlohmann::json{{"channel", opened.token}}.dump() + "\n";
    stream.hangup_watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fds[1], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                             &GtkShell::on_stream_hangup, new StreamRef{this, opened.document},
                                             [](gpointer p) { delete static_cast<StreamRef*>(p); });
    write_stream(opened.document);

    GInputStream* body = g_unix_input_stream_new(fds[0], TRUE);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
    webkit_uri_scheme_response_set_content_type(response, "application/x-ndjson");
    webkit_uri_scheme_response_set_http_headers(response, answer_headers(origin));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
  }

  struct StreamRef {
    GtkShell* shell;
    std::uint64_t document;
  };

  void write_stream(std::uint64_t document) {
    const auto it = streams_.find(document);
    if (it == streams_.end()) return;
    Stream& stream = it->second;
    while (!stream.outbox.empty()) {
      const ssize_t n = ::send(stream.fd, stream.outbox.data(), stream.outbox.size(), MSG_NOSIGNAL);
      if (n > 0) {
        stream.outbox.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stream.writable_watch == 0)
          stream.writable_watch =
              g_unix_fd_add_full(G_PRIORITY_DEFAULT, stream.fd, G_IO_OUT, &GtkShell::on_stream_writable,
                                 new StreamRef{this, document}, [](gpointer p) { delete static_cast<StreamRef*>(p); });
        return;
      } else {
        return close_stream(document);  // the reader is gone
      }
    }
    if (stream.writable_watch != 0) {
      g_source_remove(stream.writable_watch);
      stream.writable_watch = 0;
    }
  }

  static gboolean on_stream_writable(gint, GIOCondition, gpointer data) {
    auto* ref = static_cast<StreamRef*>(data);
    const auto it = ref->shell->streams_.find(ref->document);
    if (it == ref->shell->streams_.end()) return G_SOURCE_REMOVE;
    it->second.writable_watch = 0;  // write_stream adds a new watch if it must wait again
    ref->shell->write_stream(ref->document);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_stream_hangup(gint, GIOCondition, gpointer data) {
    auto* ref = static_cast<StreamRef*>(data);
    const auto it = ref->shell->streams_.find(ref->document);
    if (it != ref->shell->streams_.end()) it->second.hangup_watch = 0;  // removed by returning
    ref->shell->channel_.close(ref->document);
    ref->shell->close_stream(ref->document);
    return G_SOURCE_REMOVE;
  }

  // The document is gone (or its window): its listeners and its stream go.
  void close_stream(std::uint64_t document) {
    channel_.close(document);
    const auto it = streams_.find(document);
    if (it == streams_.end()) return;
    if (it->second.hangup_watch) g_source_remove(it->second.hangup_watch);
    if (it->second.writable_watch) g_source_remove(it->second.writable_watch);
    ::close(it->second.fd);
    streams_.erase(it);
    // What the document made (menus, tray icons, images) goes with it.
    if (settings_.on_document_gone) settings_.on_document_gone(document);
  }

  // New-window requests (target="_blank" and the like that the bridge does not
  // hand to the system's handler, window.open): a plain window of their own,
  // as a browser would open. It is no window of the shell's, so the bridge's
  // calls from it are turned away.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 720);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
    shell->popups_.push_back(window);
    g_signal_connect(popup, "create", G_CALLBACK(&GtkShell::on_create), shell);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }), nullptr);
    g_signal_connect(popup, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }), nullptr);
    g_signal_connect(popup, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                       const char* title = webkit_web_view_get_title(v);
                       gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(v))), title ? title : "");
                     }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                       auto& popups = static_cast<GtkShell*>(self)->popups_;
                       std::erase(popups, w);
                     }), shell);
    return GTK_WIDGET(popup);
  }

  static SoupMessageHeaders* answer_headers(const std::string& origin) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only the document that asked may read its answer.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    return headers;
  }

  static void finish_ipc(WebKitURISchemeRequest* request, const std::string& origin, guint status,
                         const std::string& body) {
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    webkit_uri_scheme_response_set_http_headers(response, answer_headers(origin));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // At most `limit` bytes of the body; nullopt when it is longer (the rest is not read).
  static std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    char buf[16384];
    bool over = false;
    for (;;) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      if (body.size() + static_cast<std::size_t>(n) > limit) {
        over = true;
        break;
      }
      body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    if (over) return std::nullopt;
    return body;
  }

  static void serve_ipc(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::string origin = origin_header ? origin_header : "null";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const Window* window = view ? shell->window_of(view) : nullptr;
    if (!method || std::string(method) != "POST" || !window || !shell->settings_.on_call) {
      finish_ipc(request, origin, 405, "");
      return;
    }

    IncomingCall call;
    call.window = window->label;
    call.view = view_id(view);
    call.origin = origin;
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* command = g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr);
    try {
      call.command = command ? command : "";
      g_free(command);
      command = nullptr;
      const auto text = read_body(request, body_limit(call.command));
      if (!text) {
        finish_ipc(request, origin, 413, too_large_answer(call.command));
        return;
      }
      auto body = read_call_body(*text, shell->key_);
      if (call.command == kAckCommand) {
        if (body.key_ok) shell->acknowledge(view_id(view), origin, body.args);
        finish_ipc(request, origin, 204, "");
        return;
      }
      if (call.command == kChannelCommand) {
        // Transport, not an operation: it only needs the run's key. What the
        // channel may carry is decided when the document subscribes.
        if (!body.key_ok) {
          const std::string line = "orkano-lumo: dropped a page call without this run's key: " + call.command +
                                   " from " + log_safe(origin) + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
          finish_ipc(request, origin, 204, "");
        } else {
          shell->open_stream(request, view, origin);
        }
        return;
      }
      call.key_ok = body.key_ok;
      call.args_too_deep = body.too_deep;
      call.args = std::move(body.args);
      // The calling document, when it names its channel from its own view and origin.
      if (const auto t = call.args.find("channel"); t != call.args.end() && t->is_string())
        if (const auto document = shell->channel_.document_of(call.view, origin, t->get<std::string>()))
          call.document = *document;
    } catch (...) {
      // A body too large to hold: refused without an answer the page can read.
      g_free(command);
      finish_ipc(request, origin, 413, "");
      return;
    }

    g_object_ref(request);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    Reply reply = [shell, request, origin, answered](ReplyKind kind, nlohmann::json value) {
      if (answered->exchange(true)) return;
      std::string text;
      if (kind != ReplyKind::Dropped) {
        nlohmann::json answer = {{"ok", kind == ReplyKind::Ok}};
        answer[kind == ReplyKind::Ok ? "value" : "error"] = std::move(value);
        text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      shell->post([request, origin, kind, text = std::move(text)] {
        finish_ipc(request, origin, kind == ReplyKind::Dropped ? 204 : 200, text);
        g_object_unref(request);
      });
    };
    // Whatever the handler lets out answers the call as a failure.
    try {
      shell->settings_.on_call(std::move(call), reply);
    } catch (const std::exception& e) {
      reply(ReplyKind::Err, std::string("the call failed: ") + e.what());
    } catch (...) {
      reply(ReplyKind::Err, "the call failed");
    }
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
  WebKitUserContentManager* content_ = nullptr;
  std::string key_;
  EventChannel channel_;
  std::map<std::uint64_t, Stream> streams_;  // by document, UI thread only
  std::vector<GtkWidget*> popups_;
  guint flush_timer_ = 0;
  gint64 last_delivered_ = 0;  // monotonic µs
  std::size_t last_batch_ = 0;  // bytes of the largest script of the last flush
  bool exiting_ = false;
  std::function<void(RunEvent)> on_event_;
  std::vector<Window> windows_;  // UI thread only
  std::mutex labels_mutex_;
  std::set<std::string> labels_;
  bool quit_requested_ = false;
};

Result<nlohmann::json> GtkShell::window_call(const std::string& label, const std::string& op,
                                             const nlohmann::json& args) {
  using nlohmann::json;
  const Window* w = nullptr;
  for (const auto& candidate : windows_)
    if (candidate.label == label) w = &candidate;
  if (op == "window.list") {
    json labels = json::array();
    for (const auto& candidate : windows_) labels.push_back(candidate.label);
    return labels;
  }
  if (op == "webview.list") {
    json views = json::array();
    for (const auto& candidate : windows_) views.push_back({{"label", candidate.label}, {"windowLabel", candidate.label}});
    return views;
  }
  if (!w) return fail("window not found");
  GtkWindow* gw = GTK_WINDOW(w->window);
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const auto position = [](int x, int y) { return json{{"x", x}, {"y", y}}; };
  const auto size = [](int width, int height) { return json{{"width", width}, {"height", height}}; };
  const auto monitor_json = [](GdkMonitor* m) -> json {
    if (!m) return nullptr;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? json(model) : json(nullptr)},
            {"position", {{"x", r.x}, {"y", r.y}}},
            {"size", {{"width", r.width}, {"height", r.height}}},
            {"scaleFactor", gdk_monitor_get_scale_factor(m)}};
  };
  GdkDisplay* display = gtk_widget_get_display(w->window);

  // Shell-internal, never a page's: a second launch asked the running copy to
  // show itself (platform/single_instance.hpp). Shown, restored if minimised,
  // raised and focused; the launch's startup id carries the user's timestamp.
  if (op == "shell.show") {
    const auto it = args.find("startup_id");
    const std::string startup_id = it != args.end() && it->is_string() ? it->get<std::string>() : "";
    gtk_widget_show(w->window);
    gtk_window_deiconify(gw);
#ifdef GDK_WINDOWING_X11
    // Iconic to normal is the client mapping its window again (ICCCM 4.1.4);
    // GDK skips that while it counts the window as mapped, and not every
    // window manager restores a window on activation alone.
    if (gdk && GDK_IS_X11_WINDOW(gdk) && (state & GDK_WINDOW_STATE_ICONIFIED))
      XMapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
#endif
    if (!startup_id.empty()) gtk_window_set_startup_id(gw, startup_id.c_str());
    const auto at = startup_id.rfind("_TIME");
    const std::string digits = at == std::string::npos ? "" : startup_id.substr(at + 5);
    if (!digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos)
      gtk_window_present_with_time(gw, static_cast<guint32>(std::stoull(digits)));
    else
      gtk_window_present(gw);
    return json(nullptr);
  }
  if (op == "window.title") return json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (op == "window.theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json(dark ? "dark" : "light");
  }
  if (op == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return position(x, y);
  }
  if (op == "window.inner_position" || op == "webview.position") {
    int x = 0, y = 0;
    if (GdkWindow* inner = gtk_widget_get_window(GTK_WIDGET(w->view))) gdk_window_get_origin(inner, &x, &y);
    if (op == "webview.position") {
      int wx = 0, wy = 0;
      if (gdk) gdk_window_get_origin(gdk, &wx, &wy);
      return position(x - wx, y - wy);
    }
    return position(x, y);
  }
  if (op == "window.inner_size" || op == "webview.size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return size(a.width, a.height);
  }
  if (op == "window.outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return size(width, height);
  }
  if (op == "window.scale_factor") return json(gtk_widget_get_scale_factor(w->window));
  if (op == "window.current_monitor")
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr);
  if (op == "window.primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (op == "window.available_monitors") {
    json list = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  if (op == "window.monitor_from_point") {
    // Whatever the page sends: json::value would throw on another type, and a
    // number out of int's range must not be cast as it is.
    const auto coordinate = [&](const char* name) {
      const auto it = args.find(name);
      if (it == args.end() || !it->is_number()) return 0;
      const double v = it->get<double>();
      return v >= -1e9 && v <= 1e9 ? static_cast<int>(v) : 0;
    };
    const int x = coordinate("x"), y = coordinate("y");
    return monitor_json(gdk_display_get_monitor_at_point(display, x, y));
  }
  if (op == "window.cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return position(x, y);
  }
  if (op == "window.is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (op == "window.is_closable") return json(gtk_window_get_deletable(gw) != FALSE);
  if (op == "window.is_decorated") return json(gtk_window_get_decorated(gw) != FALSE);
  if (op == "window.is_enabled") return json(gtk_widget_get_sensitive(w->window) != FALSE);
  if (op == "window.is_focused") return json(gtk_window_is_active(gw) != FALSE);
  if (op == "window.is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "window.is_maximizable" || op == "window.is_resizable") return json(gtk_window_get_resizable(gw) != FALSE);
  if (op == "window.is_maximized") return json(gtk_window_is_maximized(gw) != FALSE);
  if (op == "window.is_minimizable") return json(true);
  if (op == "window.is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "window.is_visible") return json(gtk_widget_get_visible(w->window) != FALSE);
  if (op == "window.toggle_maximize") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
    return json(nullptr);
  }
  if (op == "window.activity_name" || op == "window.scene_identifier")
    return fail("this operation is only available on mobile");
  if (op == "webview.toggle_devtools") {
    WebKitSettings* ws = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(ws, TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return json(nullptr);
  }
  return fail("unknown window operation " + op);
}

}  // namespace

Result<std::unique_ptr<WebShell>> create_web_shell(ShellSettings settings) {
  auto shell = std::make_unique<GtkShell>(std::move(settings));
  if (auto r = shell->init(); !r) return fail(r.error());
  return std::unique_ptr<WebShell>(std::move(shell));
}

}  // namespace lumo::platform
