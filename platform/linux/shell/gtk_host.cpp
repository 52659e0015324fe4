// The shell core's host on GTK 3: the main loop, posted work, the flush
// timer, and top-level windows that answer the window queries. It decides
// nothing (platform/shell/shell_core.cpp does).
#include "platform/linux/shell/gtk_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <thread>

namespace lumo::platform::linux_gtk {
namespace {

// Null gives nullopt, so callers can hand over a GDK lookup unchecked, such as a display with no
// primary monitor. Geometry is in application pixels: a panel 3840 pixels wide at scale factor 2
// reads as 1920 wide.
std::optional<Monitor> monitor_of(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const char* model = gdk_monitor_get_model(m);
  return Monitor{model ? std::optional<std::string>(model) : std::nullopt,
                 {r.x, r.y},
                 {r.width, r.height},
                 static_cast<double>(gdk_monitor_get_scale_factor(m))};
}

// Where a window finds its host window object.
constexpr char kHostWindowKey[] = "lumo-host-window";

// Owns one top-level GtkWindow, which stays hidden until show() or bring_forward(). The window
// points back here through kHostWindowKey, which is how GtkHost::on_event gets from a raw event to
// this object.
class GtkHostWindow final : public platform::HostWindow {
 public:
  GtkHostWindow(const WindowSettings& w, WindowEvents events) : events_(std::move(events)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data(G_OBJECT(window_), kHostWindowKey, this);
    GtkWindow* gw = GTK_WINDOW(window_);
    gtk_window_set_title(gw, w.title.c_str());
    gtk_window_set_default_size(gw, w.width, w.height);
    gtk_window_set_resizable(gw, w.resizable);
    // One positive minimum is enough to set the hint, and the other goes along as given: 400 by 0
    // limits the width to 400 and passes 0 for the height.
    if (w.min_width > 0 || w.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = w.min_width;
      hints.min_height = w.min_height;
      gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (w.centered) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkHostWindow*>(self);
                       if (me->events_.close_requested) me->events_.close_requested();
                       // TRUE stops GTK's default answer, which would destroy the window while
                       // this object still holds it. Closing is only a request, and the window
                       // goes when this object does.
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GtkWindow* gw, GParamSpec*, gpointer self) {
                       auto* me = static_cast<GtkHostWindow*>(self);
                       // The property notifies on losing focus as well as on gaining it, so the
                       // check lets only the gain through.
                       if (gtk_window_is_active(gw) && me->events_.activated) me->events_.activated();
                     }),
                     this);
    focused_ = w.focused;
  }
  ~GtkHostWindow() override {
    // The back pointer and the handlers go before the widget, so nothing that runs during or after
    // the destroy can reach this object.
    g_object_set_data(G_OBJECT(window_), kHostWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }

  // The user's key or button press in this window or its view.
  void user_input(GdkEvent* event) {
    // The event belongs to GDK and ends with its dispatch, so a copy is kept; storing the next one
    // frees it. It is stored before the callback runs, so the callback can already read it from
    // the window.
    g_object_set_data_full(G_OBJECT(window_), kInputEventKey, gdk_event_copy(event),
                           reinterpret_cast<GDestroyNotify>(gdk_event_free));
    if (events_.user_input) events_.user_input();
  }

  void* native() override { return window_; }
  Bounds client() override {
    GtkAllocation a;
    gtk_widget_get_allocation(window_, &a);
    return {0, 0, a.width, a.height};
  }
  std::string title() override {
    const char* t = gtk_window_get_title(gw());
    return t ? t : "";
  }
  bool dark_theme() override {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }
  Point outer_position() override {
    int x = 0, y = 0;
    gtk_window_get_position(gw(), &x, &y);
    return {x, y};
  }
  Point inner_position() override {
    int x = 0, y = 0;
    // Without a view, or before the view has a GDK window, the answer stays at 0, 0.
    if (GtkWidget* view = view_widget())
      if (GdkWindow* inner = gtk_widget_get_window(view)) gdk_window_get_origin(inner, &x, &y);
    return {x, y};
  }
  Point view_position() override {
    // Both origins are in screen coordinates, so their difference is the view's offset within the
    // window: a view at 110, 150 in a window at 100, 120 gives 10, 30.
    const Point inner = inner_position();
    int wx = 0, wy = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_get_origin(gdk, &wx, &wy);
    return {inner.x - wx, inner.y - wy};
  }
  Extent inner_size() override {
    GtkWidget* view = view_widget();
    GtkAllocation a{};
    gtk_widget_get_allocation(view ? view : window_, &a);
    return {a.width, a.height};
  }
  Extent outer_size() override {
    int width = 0, height = 0;
    gtk_window_get_size(gw(), &width, &height);
    return {width, height};
  }
  double scale_factor() override { return gtk_widget_get_scale_factor(window_); }
  std::optional<Monitor> current_monitor() override {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return monitor_of(gdk ? gdk_display_get_monitor_at_window(display(), gdk) : nullptr);
  }
  std::optional<Monitor> primary_monitor() override { return monitor_of(gdk_display_get_primary_monitor(display())); }
  std::vector<Monitor> monitors() override {
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display()); ++i)
      if (auto m = monitor_of(gdk_display_get_monitor(display(), i))) out.push_back(*m);
    return out;
  }
  std::optional<Monitor> monitor_at(Point p) override {
    // Fractions are cut towards zero, and a point outside every monitor gets a nearby one from
    // GDK.
    return monitor_of(gdk_display_get_monitor_at_point(display(), static_cast<int>(p.x), static_cast<int>(p.y)));
  }
  Point cursor_position() override {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display()))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x, y};
  }
  bool is(WindowFlag flag) override {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Before the window is realised there is no GDK window. The state then counts as empty, and
    // the flags read from it are false.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    switch (flag) {
      case WindowFlag::AlwaysOnTop: return (state & GDK_WINDOW_STATE_ABOVE) != 0;
      case WindowFlag::Closable: return gtk_window_get_deletable(gw()) != FALSE;
      case WindowFlag::Decorated: return gtk_window_get_decorated(gw()) != FALSE;
      case WindowFlag::Enabled: return gtk_widget_get_sensitive(window_) != FALSE;
      case WindowFlag::Focused: return gtk_window_is_active(gw()) != FALSE;
      case WindowFlag::Fullscreen: return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      case WindowFlag::Maximizable:
      case WindowFlag::Resizable: return gtk_window_get_resizable(gw()) != FALSE;
      case WindowFlag::Maximized: return gtk_window_is_maximized(gw()) != FALSE;
      case WindowFlag::Minimizable: return true;
      case WindowFlag::Minimized: return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      case WindowFlag::Visible: return gtk_widget_get_visible(window_) != FALSE;
    }
    return false;
  }
  void toggle_maximize() override {
    // Maximising is a request to the window manager, so is(WindowFlag::Maximized) may still give
    // the old answer right after this returns.
    if (gtk_window_is_maximized(gw())) gtk_window_unmaximize(gw());
    else gtk_window_maximize(gw());
  }
  // Shown, restored if minimised, raised and focused; the launch's startup
  void show() override {
    gtk_widget_show(window_);
    // Presenting also asks for focus, so a window whose settings turned focus off is only shown.
    if (focused_) gtk_window_present(gw());
  }
  // id carries the user's timestamp.
  void bring_forward(const std::string& startup_id) override {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Read before the show and deiconify calls below, so the X11 branch tests the state the window
    // had on entry.
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    gtk_widget_show(window_);
    gtk_window_deiconify(gw());
#ifdef GDK_WINDOWING_X11
    // Iconic to normal is the client mapping its window again (ICCCM 4.1.4);
    // GDK skips that while it counts the window as mapped, and not every
    // window manager restores a window on activation alone.
    if (gdk && GDK_IS_X11_WINDOW(gdk) && (state & GDK_WINDOW_STATE_ICONIFIED))
      XMapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
#endif
    if (!startup_id.empty()) gtk_window_set_startup_id(gw(), startup_id.c_str());
    // The digits after the last "_TIME" are the timestamp: "app_TIME12345" gives 12345. An id
    // without the marker leaves digits empty and takes the plain present.
    const auto at = startup_id.rfind("_TIME");
    const std::string digits = at == std::string::npos ? "" : startup_id.substr(at + 5);
    // Digits only, and at most ten of them, so std::stoull can neither throw nor overflow. Window
    // managers compare this time with the user's latest activity when deciding whether to grant
    // focus.
    if (!digits.empty() && digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos)
      gtk_window_present_with_time(gw(), static_cast<guint32>(std::stoull(digits)));
    else gtk_window_present(gw());
  }

 private:
  GtkWindow* gw() const { return GTK_WINDOW(window_); }
  // The engine's view, wherever the menu bar's box put it.
  GtkWidget* view_widget() const { return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window_), kViewKey)); }
  GdkDisplay* display() const { return gtk_widget_get_display(window_); }

  GtkWidget* window_;
  // Taken from the settings at construction and read by show() alone; bring_forward() presents the
  // window regardless.
  bool focused_ = true;
  WindowEvents events_;
};

// Drives GTK's default main context. Create it after GTK is initialised, because that step
// installs GTK's own event handler and would replace the one set here. on_event is static and
// finds its window from the event, so the handler keeps no pointer to the host.
class GtkHost final : public platform::Host {
 public:
  // Every event passes here first, whichever widget it is for (the web view
  // takes its own), so the user's input is seen for each window.
  GtkHost() { gdk_event_handler_set(&GtkHost::on_event, nullptr, nullptr); }
  ~GtkHost() override { stop_timer(); }
  bool reports_input() const override { return true; }

  void post(std::function<void()> fn) override {
    // GLib carries only a plain pointer, so the function moves to the heap. The destroy callback
    // deletes it after the run, or without a run if the source is dropped first.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }
  void start_timer(std::chrono::milliseconds interval, std::function<void()> tick) override {
    // There is one timer per host, so starting again replaces the earlier one.
    stop_timer();
    tick_ = std::move(tick);
    timer_ = g_timeout_add(
        static_cast<guint>(interval.count()),
        [](gpointer self) -> gboolean {
          auto* me = static_cast<GtkHost*>(self);
          // The tick may stop the timer, so the id is noted first and compared afterwards. If 7
          // was running and stop_timer() set timer_ to 0, the two differ and this source ends.
          const guint running = me->timer_;
          me->tick_();
          return me->timer_ == running ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
  }
  void stop_timer() override {
    if (timer_ == 0) return;
    // Inside its own tick the source is still being dispatched: it ends by
    // returning G_SOURCE_REMOVE there.
    GSource* source = g_main_context_find_source_by_id(nullptr, timer_);
    if (source && !g_source_is_destroyed(source) && g_main_current_source() != source) g_source_remove(timer_);
    // Zero also tells a tick now running that its source is to end.
    timer_ = 0;
  }
  Result<std::unique_ptr<platform::HostWindow>> create_window(const WindowSettings& settings,
                                                              WindowEvents events) override {
    // The Result holds a window on every return from here.
    return std::unique_ptr<platform::HostWindow>(std::make_unique<GtkHostWindow>(settings, std::move(events)));
  }
  void run_loop(std::function<void()> end_session) override {
    end_session_ = std::move(end_session);
    // Ctrl-C in a terminal and SIGTERM at log-out end the shell like a window close.
    const auto on_signal = [](gpointer self) -> gboolean {
      auto* me = static_cast<GtkHost*>(self);
      if (me->end_session_) me->end_session_();
      // The source stays after a signal, so a second Ctrl-C calls end_session_ again and the ids
      // removed below are still valid. GLib calls this from the main loop, not inside the signal
      // handler, so ordinary code may run here.
      return G_SOURCE_CONTINUE;
    };
    const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
    const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
    // A quit() that came before the loop skips it altogether; otherwise gtk_main would wait for a
    // quit that had already been and gone.
    if (!quit_early_) gtk_main();
    // Both sources hold a pointer to this host, so they must not outlast the run.
    g_source_remove(sigint);
    g_source_remove(sigterm);
    end_session_ = nullptr;
  }
  void quit() override {
    // gtk_main_quit needs a running gtk_main; with none, the wish is remembered for run_loop().
    if (gtk_main_level() > 0) gtk_main_quit();
    else quit_early_ = true;
  }
  bool pump(std::chrono::milliseconds wait) override {
    // Runs at most one round of ready work without blocking. If nothing was ready and wait is
    // above zero, it sleeps 1 ms, however long wait is, which keeps a calling loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE) && wait.count() > 0) g_usleep(1000);
    return true;
  }

 private:
  static void on_event(GdkEvent* event, gpointer) {
    const GdkEventType type = event->type;
    // A double click also sends its plain presses, so its extra event type need not be listed.
    if ((type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS || type == GDK_TOUCH_BEGIN) && event->any.window) {
      gpointer widget = nullptr;
      // The event may be for a child window, so this climbs to the top level, whose user data is
      // the GTK widget owning it. Top levels without kHostWindowKey, such as dialogs, are passed
      // over.
      gdk_window_get_user_data(gdk_window_get_toplevel(event->any.window), &widget);
      if (widget && GTK_IS_WINDOW(widget))
        if (auto* w = static_cast<GtkHostWindow*>(g_object_get_data(G_OBJECT(widget), kHostWindowKey)))
          w->user_input(event);
    }
    // Each event must still reach GTK, or no widget would respond. It goes last, so user_input()
    // has stored the event before the widgets handle it.
    gtk_main_do_event(event);
  }

  // The thread that builds the host counts as the UI thread, so build it on the one that will run
  // the loop.
  std::thread::id ui_thread_ = std::this_thread::get_id();
  // Zero means no timer; GLib's source ids are above zero.
  guint timer_ = 0;
  std::function<void()> tick_;
  std::function<void()> end_session_;
  bool quit_early_ = false;
};

}  // namespace

std::unique_ptr<platform::Host> make_gtk_host() { return std::make_unique<GtkHost>(); }

}  // namespace lumo::platform::linux_gtk
