// The shell core's engine on WebKitGTK 4.1: a thin adapter from the core's
// engine calls to WebKit's. It decides nothing: requests to the registered
// schemes go to the core as they came (headers, body, the view they came
// from), and answers, streams and views are made as the core says.
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/linux/shell/gtk_host.hpp"

namespace lumo::platform::linux_gtk {
namespace {

// The shell's end of one streamed answer: the engine reads the other end as
// the body of the document's own request, so what is written here reaches
// that document and no other; when the document goes, the engine drops the
// request and this end hangs up.
class SocketPipe final : public StreamPipe {
 public:
  SocketPipe(int fd, std::function<void()> hung_up) : fd_(fd), hung_up_(std::move(hung_up)) {
    hangup_watch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR), &SocketPipe::on_hangup, this);
  }
  ~SocketPipe() override {
    if (hangup_watch_) g_source_remove(hangup_watch_);
    if (writable_watch_) g_source_remove(writable_watch_);
    ::close(fd_);
  }
  bool write(std::string_view bytes) override {
    outbox_.append(bytes);
    return flush();
  }

 private:
  // False once the reader is gone.
  bool flush() {
    while (!outbox_.empty()) {
      const ssize_t n = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        outbox_.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!writable_watch_) writable_watch_ = g_unix_fd_add(fd_, G_IO_OUT, &SocketPipe::on_writable, this);
        return true;
      } else {
        return false;
      }
    }
    return true;
  }
  static gboolean on_writable(gint, GIOCondition, gpointer self) {
    auto* me = static_cast<SocketPipe*>(self);
    me->writable_watch_ = 0;  // flush adds a new watch if it must wait again
    if (!me->flush()) me->hang_up();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_hangup(gint, GIOCondition, gpointer self) {
    auto* me = static_cast<SocketPipe*>(self);
    me->hangup_watch_ = 0;  // removed by returning
    me->hang_up();
    return G_SOURCE_REMOVE;
  }
  // The core may end this pipe from here: nothing of it is touched afterwards.
  void hang_up() {
    if (auto fn = std::exchange(hung_up_, nullptr)) fn();
  }

  int fd_;
  std::function<void()> hung_up_;
  std::string outbox_;  // what the socket has not taken yet
  guint hangup_watch_ = 0, writable_watch_ = 0;
};

SoupMessageHeaders* headers_of(const ResourceResponse& r, std::string& content_type) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) content_type = value;
    else soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  return headers;
}

void finish(WebKitURISchemeRequest* request, ResourceResponse r) {
  std::string type;
  SoupMessageHeaders* headers = headers_of(r, type);
  const gsize size = r.body.size();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(r.body.data(), size), static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::unique_ptr<StreamPipe> finish_streaming(WebKitURISchemeRequest* request, const ResourceResponse& head,
                                             std::function<void()> hung_up) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  auto pipe = std::make_unique<SocketPipe>(fds[1], std::move(hung_up));
  std::string type;
  SoupMessageHeaders* headers = headers_of(head, type);
  GInputStream* body = g_unix_input_stream_new(fds[0], TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
  return pipe;
}

// The head of a request: method, address and headers, nothing of the body.
ResourceRequest read_head(WebKitURISchemeRequest* request) {
  ResourceRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  r.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<ResourceRequest*>(out)->headers.emplace_back(name, value);
        },
        &r);
  return r;
}

// A body being read, never past the core's limit: a piece per turn of the
// loop, so a large body does not hold up the other calls while it comes in.
// (WebKit's body stream does not complete GIO's asynchronous reads: it is
// read in pieces on the UI thread instead.)
struct BodyRead {
  std::shared_ptr<bool> alive;  // the engine's
  GInputStream* in = nullptr;
  ResourceRequest request;
  std::size_t limit = 0;
  std::function<void(ResourceRequest)> done;
  ~BodyRead() {
    if (in) g_object_unref(in);
  }
};

constexpr std::size_t kBodyPerTurn = 1u << 20;

gboolean read_turn(gpointer data);

// True when the whole body is in (or over the limit) and handed on.
bool read_some(BodyRead& read) {
  char buf[65536];
  for (std::size_t turn = 0; turn < kBodyPerTurn;) {
    // One byte past the limit is enough to know it is over.
    const std::size_t want = std::min(sizeof buf, read.limit - read.request.body.size() + 1);
    const gssize n = g_input_stream_read(read.in, buf, want, nullptr, nullptr);
    if (n <= 0) {
      read.done(std::move(read.request));
      return true;
    }
    // Longer than the core admits: the rest is not read.
    if (read.request.body.size() + static_cast<std::size_t>(n) > read.limit) {
      read.request.body.clear();
      read.request.body.shrink_to_fit();
      read.request.body_over = true;
      read.done(std::move(read.request));
      return true;
    }
    read.request.body.append(buf, static_cast<std::size_t>(n));
    turn += static_cast<std::size_t>(n);
  }
  return false;
}

void read_body(std::unique_ptr<BodyRead> read) {
  if (!read_some(*read)) g_idle_add(&read_turn, read.release());
}

gboolean read_turn(gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  if (*read->alive && !read_some(*read)) read.release();
  else return G_SOURCE_REMOVE;
  return G_SOURCE_CONTINUE;
}

class WebkitEngine;

// The script world of the shell's own scripts: the page cannot reach into it.
constexpr char kShellWorld[] = "lumo-shell";

class WebkitView final : public EngineView {
 public:
  WebkitView(WebkitEngine* engine, WebKitWebView* view) : engine_(engine), view_(view) {}
  ~WebkitView() override { close(); }
  void navigate(const std::string& url) override;
  // Documents here talk to the shell by requests only.
  bool post_web_message(FrameId, const std::string&) override { return false; }
  void set_bounds(const Bounds&) override {}  // the window's layout places it
  void toggle_devtools() override {
    if (!view_) return;
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
  }
  void focus() override {
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void reload() override {
    if (view_) webkit_web_view_reload(view_);
  }
  void run_script(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kShellWorld,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  void close() override;

 private:
  WebkitEngine* engine_;
  WebKitWebView* view_;
};

class WebkitEngine final : public Engine {
 private:
  // A navigation WebKit asked about, kept until its load starts.
  struct Asked {
    std::string uri;
    bool user_gesture = false;
    std::string top_address;
  };
  // Frames of a page may ask many times without a load of the top document.
  static constexpr std::size_t kAskedKept = 32;
  struct ViewState {
    ViewEvents events;
    std::deque<Asked> asked;
  };

 public:
  ~WebkitEngine() override { *alive_ = false; }

  std::optional<EngineError> start(const EngineOptions& options) override {
    stray_ = options.stray_request;
    const auto data = (options.user_data_folder / "webview").string();
    const auto cache = (options.user_data_folder / "webview-cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Pages from the backend are remote content: keep the web process confined.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    for (const auto& s : options.schemes) {
      own_schemes_.push_back(s.scheme);
      webkit_web_context_register_uri_scheme(context_, s.scheme.c_str(), &WebkitEngine::serve, this, nullptr);
      if (s.treat_as_secure) webkit_security_manager_register_uri_scheme_as_secure(security, s.scheme.c_str());
      // Other origins' requests carry their true Origin, and may read what the answer allows.
      if (!s.allowed_origins.empty())
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.scheme.c_str());
    }
    return std::nullopt;
  }

  void create_view(void* window, const ViewSettings& settings, ViewEvents events, ViewDone done) override {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!settings.document_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(settings.document_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "create", G_CALLBACK(&WebkitEngine::on_create), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&WebkitEngine::on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&WebkitEngine::on_web_process_terminated), this);
    // A document kept alive in the back-forward cache would keep its channel.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
    const GdkRGBA bg{settings.background[0] / 255.0, settings.background[1] / 255.0, settings.background[2] / 255.0,
                     1.0};
    webkit_web_view_set_background_color(view, &bg);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_object_set_data(G_OBJECT(window), kViewKey, view);
    gtk_widget_show(GTK_WIDGET(view));
    views_[view].events = std::move(events);
    done(std::make_unique<WebkitView>(this, view), std::nullopt);
  }

  void forget(WebKitWebView* view) { views_.erase(view); }
  bool has_view(WebKitWebView* view) const { return views_.contains(view); }
  const std::shared_ptr<bool>& alive() const { return alive_; }
  // A page served by one of the shell's own schemes.
  bool own_page(std::string_view uri) const {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string scheme(uri.substr(0, colon));
    return std::any_of(own_schemes_.begin(), own_schemes_.end(),
                       [&](const std::string& s) { return g_ascii_strcasecmp(s.c_str(), scheme.c_str()) == 0; });
  }

  // Its web processes end with the context, as the program does.
  bool wait_for_exit(std::chrono::steady_clock::time_point) override { return true; }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self) {
    auto* engine = static_cast<WebkitEngine*>(self);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const auto it = engine->views_.find(view);
    const auto* handler = it != engine->views_.end() ? &it->second.events.resource_requested : &engine->stray_;
    if (!*handler) return finish(request, ResourceResponse{404, "Not Found", {}, {}});
    g_object_ref(request);
    // Answered once, now or later; the reference keeps the request until then.
    auto answered = std::make_shared<bool>(false);
    Respond respond = [request, answered](ResourceResponse r) {
      if (std::exchange(*answered, true)) return;
      finish(request, std::move(r));
      g_object_unref(request);
    };
    OpenStream stream = [request, answered](ResourceResponse head,
                                            std::function<void()> hung_up) -> std::unique_ptr<StreamPipe> {
      if (*answered) return nullptr;
      auto pipe = finish_streaming(request, head, std::move(hung_up));
      if (!pipe) return nullptr;
      *answered = true;
      g_object_unref(request);
      return pipe;
    };
    ResourceRequest head = read_head(request);
    // The core decides from the head how much of the body to read (nothing
    // for a refused call), and the body is read without holding up the loop.
    BodyAdmission admission;
    if (it != engine->views_.end() && it->second.events.admit_request)
      admission = it->second.events.admit_request(head);
    head.ticket = std::move(admission.ticket);
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return (*handler)(std::move(head), respond, stream);
    if (admission.limit == 0) {
      g_object_unref(in);
      head.body_over = true;
      return (*handler)(std::move(head), respond, stream);
    }
    auto read = std::make_unique<BodyRead>();
    read->alive = engine->alive_;
    read->in = in;
    read->request = std::move(head);
    read->limit = admission.limit;
    // Looked up again when the body is in: the view may have gone meanwhile.
    read->done = [engine, view, respond, stream](ResourceRequest r) {
      const auto now = engine->views_.find(view);
      const auto* h = now != engine->views_.end() ? &now->second.events.resource_requested : &engine->stray_;
      if (!*h) return respond(ResourceResponse{404, "Not Found", {}, {}});
      (*h)(std::move(r), respond, stream);
    };
    read_body(std::move(read));
  }

  // New-window requests (window.open, target="_blank", middle- and
  // modifier-clicks): reported, and no window is made (NULL). WebKitGTK does
  // not say which frame asked; the top document's address stands for it.
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self) {
    auto* engine = static_cast<WebkitEngine*>(self);
    const auto it = engine->views_.find(view);
    if (it == engine->views_.end() || !it->second.events.new_window_requested || !action) return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const char* top = webkit_web_view_get_uri(view);
    it->second.events.new_window_requested(
        {uri ? uri : "", webkit_navigation_action_is_user_gesture(action) != FALSE, top ? top : ""});
    return nullptr;
  }

  // WebKitGTK asks about every navigation's action here, a frame's as well
  // as the top document's, and does not say which: it is put to the core as
  // such (with the Referer WebKit set, which names the document that started
  // it), and what is asked is noted (the address, whether the user's input
  // caused it, the top document's address then). Which frame a load is for
  // is known when its response arrives: a response for the top document is
  // put to the core then, and one refused is ignored, so nothing of it is
  // committed and the page stays.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    auto* engine = static_cast<WebkitEngine*>(self);
    const auto it = engine->views_.find(view);
    if (it == engine->views_.end()) return FALSE;
    ViewState& state = it->second;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      const char* top = webkit_web_view_get_uri(view);
      SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
      const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
      Asked asked{uri ? uri : "", action && webkit_navigation_action_is_user_gesture(action), top ? top : ""};
      if (state.events.navigation_allowed &&
          !state.events.navigation_allowed(
              {kFrameNotKnown, asked.uri, asked.user_gesture, asked.top_address, referer ? referer : ""})) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (state.asked.size() >= kAskedKept) state.asked.pop_front();
      state.asked.push_back(std::move(asked));
      return FALSE;  // WebKit's own handling
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !state.events.navigation_allowed) return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    NavigationRequest asked{kTopFrame, uri ? uri : "", false, {}, {}};
    // What was asked for this address last; a load never asked about (after
    // a redirect, say) has no input of the user's.
    for (auto a = state.asked.rbegin(); a != state.asked.rend(); ++a) {
      if (a->uri != asked.uri) continue;
      asked.user_initiated = a->user_gesture;
      asked.top_address = a->top_address;
      state.asked.erase(std::next(a).base());
      break;
    }
    if (state.events.navigation_allowed(asked)) return FALSE;  // WebKit's own handling
    webkit_policy_decision_ignore(decision);
    // WebKit stopped the page's requests when this load started; the page
    // stays, its streamed answers do not reach it any more.
    if (state.events.requests_stopped) state.events.requests_stopped();
    return TRUE;
  }

  // The page's web process ended without being asked to (a crash, its
  // memory limit): the core decides whether to load the page again.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* engine = static_cast<WebkitEngine*>(self);
    const auto it = engine->views_.find(view);
    if (it != engine->views_.end() && it->second.events.process_failed)
      it->second.events.process_failed(ProcessFailure::Renderer);
  }

  WebKitWebContext* context_ = nullptr;
  std::map<WebKitWebView*, ViewState> views_;
  std::function<void(ResourceRequest, Respond, OpenStream)> stray_;
  std::vector<std::string> own_schemes_;
  // Reads still under way when the engine goes find this false.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The shell's own page (the splash, a notice) gives way to the next one
// instead of staying behind it in the history. With nothing to go back to, a
// page's history.back() does nothing; a step back that the shell refused
// would already have stopped every request of the page, its event channel
// among them, since WebKit stops them before it asks.
void WebkitView::navigate(const std::string& url) {
  if (!view_) return;
  const char* current = webkit_web_view_get_uri(view_);
  if (!current || !engine_->own_page(current)) {
    webkit_web_view_load_uri(view_, url.c_str());
    return;
  }
  struct Replace {
    WebkitEngine* engine;
    std::shared_ptr<bool> alive;
    WebKitWebView* view;
    std::string url;
  };
  const std::string script = "location.replace(" + nlohmann::json(url).dump() + ")";
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), kShellWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Replace> r(static_cast<Replace*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        if (!error) return;
        g_error_free(error);
        // The page could not run it (it was going, say): an ordinary load.
        if (*r->alive && r->engine->has_view(r->view)) webkit_web_view_load_uri(r->view, r->url.c_str());
      },
      new Replace{engine_, engine_->alive(), view_, url});
}

void WebkitView::close() {
  if (!view_) return;
  g_signal_handlers_disconnect_by_data(view_, engine_);
  engine_->forget(view_);
  view_ = nullptr;  // the window it sits in destroys it
}

}  // namespace

std::unique_ptr<Engine> make_webkit_engine() { return std::make_unique<WebkitEngine>(); }

}  // namespace lumo::platform::linux_gtk
