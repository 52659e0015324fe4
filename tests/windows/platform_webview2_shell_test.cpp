// The Windows shell's own logic, with real Win32 windows and message loop and
// a scripted engine: the configured window, run events and exit paths, the
// runtime-missing path, the page bridge (attribution by the engine's Origin
// header, the key, the answers), assets, event channels per frame document
// over web messages (batches gated on each page's acknowledgement), listeners
// per document, exit clean-up and window queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/shell_config.hpp"
#include "fake_engine.hpp"
#include "platform/windows/webview2_shell.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using lumo::Result;
using lumo::platform::IncomingCall;
using lumo::platform::Reply;
using lumo::platform::ReplyKind;
using lumo::platform::RunEvent;
using lumo::platform::ShellSettings;
using lumo::platform::WindowSettings;
using lumo::platform::windows::EngineFailure;
using lumo::platform::windows::ResourceRequest;
using lumo::platform::windows::ResourceResponse;
using lumo::platform::windows::Webview2Shell;
using lumo::wintest::FakeEngine;
using lumo::wintest::FakeViewState;
namespace wt = lumo::wintest;

WindowSettings second_window() {
  WindowSettings w = lumo::app::shell_config().window;
  w.label = "second";
  w.title = "Second";
  w.visible = false;
  return w;
}

// The shell on a UI thread of its own, as the program runs it on its main thread.
class Harness {
 public:
  using EngineError = lumo::platform::windows::EngineError;
  explicit Harness(std::vector<WindowSettings> windows = {lumo::app::shell_config().window}) {
    settings_.identifier = "ai.orkano.lumo";
    settings_.windows = std::move(windows);
    settings_.assets = lumo::app::splash_assets();
    settings_.bridge_script = "window.__key = \"@LUMO_KEY@\";";
    settings_.on_call = [this](IncomingCall call, Reply reply) {
      calls.push_back(call);
      if (answer) answer(call, reply);
      else replies.push_back(std::move(reply));
    };
    settings_.on_document_gone = [this](std::uint64_t document) { gone.push_back(document); };
  }
  // The shell (and the engine with it) goes after its thread has ended, so
  // tests can still look at what the engine saw.
  ~Harness() {
    stop();
    shell_.reset();
  }

  // Starts the loop; returns once the views exist and the setup step ran (or run ended).
  void start(std::function<Result<void>()> on_ready = [] { return Result<void>(); }) {
    std::promise<void> up;
    auto up_future = up.get_future();
    ui_ = std::thread([this, on_ready, &up] {
      auto engine = std::make_unique<FakeEngine>();
      engine_ = engine.get();
      engine_->start_error = start_error;
      engine_->view_error = view_error;
      lumo::platform::windows::ShellHooks hooks;
      hooks.runtime_missing = [this](const std::string& title, const std::string& text) {
        dialogs.emplace_back(title, text);
      };
      shell_ = std::make_unique<Webview2Shell>(settings_, std::move(engine), hooks);
      engine_->post = [this](std::function<void()> fn) { shell_->post(std::move(fn)); };
      thread_id_ = ::GetCurrentThreadId();
      bool signalled = false;
      auto result = shell_->run(
          [&]() -> Result<void> {
            ready_ran = true;
            auto r = on_ready();
            up.set_value();
            signalled = true;
            return r;
          },
          [this](RunEvent e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e);
          });
      outcome = result.ok() ? "" : result.error();
      if (!signalled) up.set_value();
      finished = true;
    });
    up_future.wait();
  }

  // Runs `fn` on the UI thread and returns its value.
  template <class F>
  auto on_ui(F fn) {
    using R = decltype(fn());
    auto p = std::make_shared<std::promise<R>>();
    auto f = p->get_future();
    shell_->post([p, fn]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    });
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("the UI thread did not answer");
    return f.get();
  }

  void stop() {
    if (!ui_.joinable()) return;
    if (!finished) {
      if (cleaned) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
      else shell_->request_exit();
    }
    ui_.join();
  }

  std::vector<RunEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  Webview2Shell& shell() { return *shell_; }
  FakeEngine& engine() { return *engine_; }
  FakeViewState& view(std::size_t i = 0) { return *engine_->views.at(i); }
  HWND hwnd(const std::string& label = "main") {
    return on_ui([this, label] { return shell_->window_handle(label); });
  }

  std::optional<EngineError> start_error, view_error;
  std::function<void(const IncomingCall&, Reply&)> answer;
  std::vector<IncomingCall> calls;  // UI thread
  std::vector<Reply> replies;       // UI thread
  std::vector<std::uint64_t> gone;  // UI thread: documents whose channel closed
  std::vector<std::pair<std::string, std::string>> dialogs;
  std::atomic<bool> ready_ran{false}, finished{false};
  bool cleaned = false;
  std::string outcome;

 private:
  ShellSettings settings_;
  std::thread ui_;
  DWORD thread_id_ = 0;
  std::unique_ptr<Webview2Shell> shell_;
  FakeEngine* engine_ = nullptr;
  std::mutex events_mutex_;
  std::vector<RunEvent> events_;
};

ResourceRequest ipc(const std::string& command, std::optional<std::string> origin, const std::string& body,
                    const std::string& method = "POST") {
  ResourceRequest r;
  r.method = method;
  r.uri = "lumo-ipc://localhost/" + command;
  if (origin) r.headers.emplace_back("Origin", *origin);
  r.headers.emplace_back("Content-Type", "text/plain;charset=UTF-8");
  r.body = body;
  return r;
}

std::string keyed(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"key", key}, {"args", args}}.dump();
}

std::optional<std::string> header(const ResourceResponse& r, const std::string& name) {
  for (const auto& [n, v] : r.headers)
    if (_stricmp(n.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

using lumo::platform::windows::FrameId;
using lumo::platform::windows::kTopFrame;
using lumo::platform::windows::NavigationId;
using nlohmann::json;

// One document as its bridge plays it: the frame it is in, its address as the
// engine reports it, its channel, and what it heard.
struct Page {
  Page() = default;
  Page(FakeViewState* v, FrameId f, std::string address) : view(v), frame(f), source(std::move(address)) {}
  FakeViewState* view = nullptr;
  FrameId frame = kTopFrame;
  std::string source;
  std::uint64_t document = 0;
  std::string token;
  bool acknowledges = true;
  std::size_t handled = 0;              // batches taken, as the bridge counts them
  std::vector<std::string> payloads;    // in the order heard
  std::vector<std::size_t> batch_sizes;
  std::string origin() const { return lumo::platform::origin_of(source); }
};

std::string channel_request(const std::string& key, const std::string& request, json extra = json::object()) {
  extra["lumoChannel"] = true;
  extra["key"] = key;
  extra["request"] = request;
  return extra.dump();
}

std::string acknowledgement(std::uint64_t document, std::uint64_t count) {
  return json{{"lumoAck", count}, {"document", document}}.dump();
}

// UI thread. Asks for the page's channel as the bridge does; the answer must
// come at once, to the page's own frame. False when none came.
bool ask_channel(Page& page, const std::string& key) {
  static int asked = 0;
  const std::string request = "r" + std::to_string(++asked);
  FakeViewState& v = *page.view;
  const std::size_t before = v.posted.size();
  v.message(page.frame, page.source, channel_request(key, request));
  for (std::size_t i = before; i < v.posted.size(); ++i) {
    const auto answer = json::parse(v.posted[i].json);
    if (answer.value("request", "") != request) continue;
    EXPECT_EQ(v.posted[i].frame, page.frame) << "a channel answer went to another frame";
    if (!answer.contains("channel")) return false;
    page.document = answer.at("document").get<std::uint64_t>();
    page.token = answer.at("channel").get<std::string>();
    return true;
  }
  return false;
}

// UI thread. The page opens its channel and listens to "updater:state" with handler 1.
::testing::AssertionResult listens(Harness& h, std::uint64_t view, Page& page) {
  if (!ask_channel(page, h.shell().key())) return ::testing::AssertionFailure() << "no channel for " << page.source;
  const auto listened = h.shell().subscribe(view, page.origin(), page.token, "updater:state", 1);
  if (!listened.ok()) return ::testing::AssertionFailure() << page.source << ": " << listened.error();
  return ::testing::AssertionSuccess();
}

// UI thread. The view's pages take their batches: each batch must be for the
// document in the frame it was posted to; a page acknowledges it later, as
// the bridge does after handing it to its listeners.
void play_pages(Webview2Shell& shell, FakeViewState& v, std::vector<Page*> pages) {
  v.on_post = [&shell, &v, pages](const FakeViewState::Posted& p) {
    const auto message = json::parse(p.json);
    if (!message.contains("batch")) return;
    Page* page = nullptr;
    for (Page* candidate : pages)
      if (candidate->frame == p.frame) page = candidate;
    ASSERT_TRUE(page) << "a batch for a frame without a page: " << p.json;
    ASSERT_EQ(message.at("document").get<std::uint64_t>(), page->document) << "a batch reached another document";
    page->batch_sizes.push_back(message.at("batch").size());
    for (const auto& item : message.at("batch")) {
      EXPECT_EQ(item[2], json::array({1})) << "handler ids of another document";
      page->payloads.push_back(item[1].dump());
    }
    ++page->handled;
    if (!page->acknowledges) return;
    shell.post([&v, page] { v.message(page->frame, page->source, acknowledgement(page->document, page->handled)); });
  };
}

// UI thread: the id the shell gives `v` (its calls carry it).
std::uint64_t view_id(Harness& h, FakeViewState& v) {
  v.request(ipc("app.name", "lumo://localhost", keyed(h.shell().key())));
  return h.calls.back().view;
}

std::string status(int i) { return "{\"n\":" + std::to_string(i) + "}"; }
std::vector<std::string> statuses(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(status(i));
  return out;
}

TEST(Webview2Shell, TheConfiguredWindowAndWhatTheEngineIsGiven) {
  Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  ASSERT_TRUE(hwnd);

  wchar_t title[64] = {};
  ::GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"Orkano Lumo");
  // The size asked for (the null display driver's screen may be smaller than
  // the window, so the real size is checked by the X11 test).
  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  RECT asked{0, 0, ::MulDiv(1280, dpi, 96), ::MulDiv(800, dpi, 96)};
  ::AdjustWindowRectExForDpi(&asked, static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE)), FALSE, 0, dpi);
  const RECT desk{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  if (asked.right - asked.left <= desk.right && asked.bottom - asked.top <= desk.bottom) {
    EXPECT_EQ(client.right, ::MulDiv(1280, dpi, 96));
    EXPECT_EQ(client.bottom, ::MulDiv(800, dpi, 96));
  }
  const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_TRUE(::IsWindowVisible(hwnd));

  // The smallest the user can drag it to is an 800 x 600 client area.
  MINMAXINFO info{};
  ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  RECT min{0, 0, ::MulDiv(800, dpi, 96), ::MulDiv(600, dpi, 96)};
  ::AdjustWindowRectExForDpi(&min, static_cast<DWORD>(style), FALSE, 0, dpi);
  EXPECT_EQ(info.ptMinTrackSize.x, min.right - min.left);
  EXPECT_EQ(info.ptMinTrackSize.y, min.bottom - min.top);

  // The window paints #181818 where the page has not painted yet.
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, client.right, client.bottom);
  ::SelectObject(dc, bitmap);
  ::SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  EXPECT_EQ(::GetPixel(dc, 10, 10), RGB(24, 24, 24));
  ::DeleteDC(dc);
  ::DeleteObject(bitmap);
  ::ReleaseDC(nullptr, screen);

  // Per-monitor DPI awareness, set at run time.
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);

  // The engine: profile under LocalAppData, the browser arguments, both schemes.
  const auto& o = *h.engine().options;
  const auto folder = lumo::platform::windows::from_wide(o.user_data_folder);
  EXPECT_THAT(folder, testing::EndsWith("ai.orkano.lumo"));
  EXPECT_NE(folder.find("AppData\\Local"), std::string::npos) << folder;
  EXPECT_EQ(lumo::platform::windows::from_wide(o.browser_arguments),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection");
  ASSERT_EQ(o.schemes.size(), 2u);
  EXPECT_EQ(o.schemes[0].scheme, "lumo");
  EXPECT_TRUE(o.schemes[0].allowed_origins.empty());
  EXPECT_EQ(o.schemes[1].scheme, "lumo-ipc");
  EXPECT_EQ(o.schemes[1].allowed_origins, std::vector<std::string>{"*"});
  for (const auto& s : o.schemes) EXPECT_TRUE(s.treat_as_secure && s.has_authority) << s.scheme;

  // The view: the splash page first, the bridge with this run's key, the filters,
  // the background, bounds that fill the client area.
  auto& v = h.view();
  EXPECT_EQ(v.window, hwnd);
  EXPECT_EQ(v.navigations, std::vector<std::string>{"lumo://localhost/index.html"});
  EXPECT_EQ(v.settings.document_script, "window.__key = \"" + h.shell().key() + "\";");
  EXPECT_TRUE(std::regex_match(h.shell().key(), std::regex("[A-Za-z0-9]{40}")));
  EXPECT_EQ(v.settings.request_filters, (std::vector<std::string>{"lumo://*", "lumo-ipc://*"}));
  EXPECT_EQ(std::vector<int>(v.settings.background, v.settings.background + 3), (std::vector<int>{24, 24, 24}));
  ASSERT_TRUE(v.bounds);
  EXPECT_EQ(v.bounds->right, client.right);
  EXPECT_EQ(v.bounds->bottom, client.bottom);

  // A resize reaches the view.
  h.on_ui([&] { ::SetWindowPos(hwnd, nullptr, 0, 0, 1000, 900, SWP_NOMOVE | SWP_NOZORDER); });
  RECT resized{};
  ::GetClientRect(hwnd, &resized);
  EXPECT_EQ(h.on_ui([&] { return v.bounds->bottom; }), resized.bottom);
}

TEST(Webview2Shell, RunEventsAndTheExitPaths) {
  {  // Closing the last window: the exit request, then the end of the loop.
    Harness h;
    h.start([&] {
      EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});  // windows first, then the setup step
      return Result<void>();
    });
    EXPECT_TRUE(h.shell().has_window("main"));
    ::PostMessageW(h.hwnd(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "");
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_TRUE(h.view().closed);
  }
  {  // The session ends: the same; a cancelled end of session changes nothing.
    Harness h;
    h.start();
    const HWND hwnd = h.hwnd();
    EXPECT_TRUE(h.on_ui([&] { return ::SendMessageW(hwnd, WM_QUERYENDSESSION, 0, 0); }));
    h.on_ui([&] { ::SendMessageW(hwnd, WM_ENDSESSION, FALSE, 0); });
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    ::PostMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  }
  {  // Two windows: closing one is not an exit request; request_exit is, once.
    Harness h({lumo::app::shell_config().window, second_window()});
    h.start();
    ASSERT_EQ(h.engine().views.size(), 2u);
    ::PostMessageW(h.hwnd("second"), WM_CLOSE, 0, 0);
    ASSERT_TRUE(wt::wait_until([&] { return !h.shell().has_window("second"); }, 10s));
    EXPECT_TRUE(h.view(1).closed);
    EXPECT_TRUE(h.shell().has_window("main"));
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    h.shell().request_exit();
    h.shell().request_exit();
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_FALSE(h.shell().has_window("main"));
  }
  {  // The setup step fails: its error is the run's, the loop does not start.
    Harness h;
    h.start([] { return Result<void>(lumo::fail("error encountered during setup hook: no backend")); });
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "error encountered during setup hook: no backend");
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    EXPECT_TRUE(h.view().closed);
  }
}

TEST(Webview2Shell, NoRuntimeShowsTheDialogAndFailsWindowCreation) {
  using lumo::platform::windows::kRuntimeMissingText;
  // Found missing when the engine starts, or only when the view is made.
  for (int at_view = 0; at_view < 2; ++at_view) {
    SCOPED_TRACE(at_view ? "at the view" : "at start");
    Harness h;
    const lumo::platform::windows::EngineError missing{EngineFailure::RuntimeMissing, "no WebView2 Runtime is installed"};
    (at_view ? h.view_error : h.start_error) = missing;
    h.start();
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_FALSE(h.ready_ran);
    EXPECT_EQ(h.outcome, "window: no WebView2 Runtime is installed");
    ASSERT_EQ(h.dialogs.size(), 1u);
    EXPECT_EQ(h.dialogs[0].first, "Error");
    EXPECT_EQ(h.dialogs[0].second,
              "Could not find the WebView2 Runtime.\n\nMake sure it is installed or download it from <A "
              "HREF=\"https://developer.microsoft.com/en-us/microsoft-edge/webview2/\">https://"
              "developer.microsoft.com/en-us/microsoft-edge/webview2/</A>\n\nYou may have it installed on another user "
              "account, but it is not available for this one.");
    EXPECT_EQ(h.dialogs[0].second, kRuntimeMissingText);
    EXPECT_TRUE(h.events().empty());
  }
  {  // Another engine failure: no dialog, still no window.
    Harness h;
    h.view_error = lumo::platform::windows::EngineError{EngineFailure::Other, "the WebView2 controller failed"};
    h.start();
    ASSERT_TRUE(wt::wait_until([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "window: the WebView2 controller failed");
    EXPECT_TRUE(h.dialogs.empty());
  }
}

TEST(Webview2Shell, CallsAreAttributedByTheEnginesOriginHeader) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  h.on_ui([&] { v.commit(); });

  struct Case {
    const char* what;
    std::optional<std::string> origin;
    std::string body;
    std::string expect_origin;
    bool key_ok;
  };
  const Case cases[] = {
      {"the splash page", "lumo://localhost", keyed(key, {{"a", 1}}), "lumo://localhost", true},
      {"the backend's page", "http://127.0.0.1:51894", keyed(key), "http://127.0.0.1:51894", true},
      {"no Origin header", std::nullopt, keyed(key), "null", true},
      {"a wrong key", "lumo://localhost", keyed(std::string(key[0] == 'x' ? "y" : "x") + key.substr(1)), "lumo://localhost", false},
      {"no body", "lumo://localhost", "", "lumo://localhost", false},
      // The body cannot name the caller.
      {"an origin in the body", "https://evil.test",
       nlohmann::json{{"key", key}, {"args", nlohmann::json::object()}, {"origin", "lumo://localhost"}}.dump(),
       "https://evil.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = h.on_ui([&] {
      h.calls.clear();
      v.request(ipc("app.name", c.origin, c.body));
      return h.calls.at(0);
    });
    EXPECT_EQ(call.origin, c.expect_origin);
    EXPECT_EQ(call.key_ok, c.key_ok);
    EXPECT_EQ(call.window, "main");
    EXPECT_EQ(call.command, "app.name");
  }
  auto args = h.on_ui([&] {
    h.calls.clear();
    v.request(ipc("event%2Elisten", "lumo://localhost", keyed(key, {{"event", "updater:state"}, {"handler", 7}})));
    return h.calls.at(0);
  });
  EXPECT_EQ(args.command, "event.listen");
  EXPECT_EQ(args.args, (nlohmann::json{{"event", "updater:state"}, {"handler", 7}}));
  EXPECT_NE(args.view, 0u);

  // Trap 1: the shell starts a navigation while the old page still calls; the
  // view's address is not the caller.
  ASSERT_TRUE(h.shell().navigate("main", "http://127.0.0.1:51894/lumo"));
  auto late = h.on_ui([&] {
    h.calls.clear();
    EXPECT_EQ(v.navigations.back(), "http://127.0.0.1:51894/lumo");
    v.request(ipc("app.name", "lumo://localhost", keyed(key)));
    return h.calls.at(0);
  });
  EXPECT_EQ(late.origin, "lumo://localhost");
  // Trap 2: a frame of another origin inside the backend's page.
  auto framed = h.on_ui([&] {
    h.calls.clear();
    v.commit();
    v.request(ipc("app.name", "https://ads.example.test", keyed(key)));
    return h.calls.at(0);
  });
  EXPECT_EQ(framed.origin, "https://ads.example.test");
}

TEST(Webview2Shell, TheReplyProtocol) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();

  // Only POST reaches the handler.
  auto refused = h.on_ui([&] {
    auto slot = v.request(ipc("app.name", "lumo://localhost", keyed(key), "GET"));
    EXPECT_TRUE(h.calls.empty());
    return *slot;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);

  struct Case {
    ReplyKind kind;
    nlohmann::json value;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {ReplyKind::Ok, "Orkano Lumo", 200, R"({"ok":true,"value":"Orkano Lumo"})"},
      {ReplyKind::Ok, nullptr, 200, R"({"ok":true,"value":null})"},
      {ReplyKind::Err, "command x not found", 200, R"({"ok":false,"error":"command x not found"})"},
      {ReplyKind::Dropped, nullptr, 204, ""},
  };
  for (const auto& c : cases) {
    // Answered later, from another thread, twice: the first answer counts.
    auto slot = h.on_ui([&] {
      h.replies.clear();
      return v.request(ipc("app.name", "http://127.0.0.1:51894", keyed(key)));
    });
    EXPECT_FALSE(h.on_ui([&] { return slot->has_value(); }));
    Reply reply = h.on_ui([&] { return h.replies.at(0); });
    std::thread([&] {
      reply(c.kind, c.value);
      reply(ReplyKind::Err, "again");
    }).join();
    ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return slot->has_value(); }); }, 5s));
    const auto r = h.on_ui([&] { return **slot; });
    EXPECT_EQ(r.status, c.status);
    if (c.body.empty()) EXPECT_EQ(r.body, "");
    else EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(c.body)) << r.body;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:51894");
  }
}

TEST(Webview2Shell, AssetsAreAnsweredFromTheEmbeddedSet) {
  Harness h;
  h.start();
  auto& v = h.view();
  const auto ask = [&](const std::string& uri) {
    return h.on_ui([&] {
      ResourceRequest r;
      r.method = "GET";
      r.uri = uri;
      return **v.request(r);
    });
  };
  const auto index = ask("lumo://localhost/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header(index, "Content-Type"), "text/html");
  EXPECT_EQ(index.body, std::string(lumo::app::splash_assets()[0].bytes));
  EXPECT_FALSE(header(index, "Content-Security-Policy"));
  const auto font = ask("lumo://localhost/bricolage-grotesque.woff2?v=2#x");
  EXPECT_EQ(header(font, "Content-Type"), "font/woff2");
  EXPECT_EQ(font.body.size(), lumo::app::splash_assets()[1].bytes.size());
  // Unknown paths fall back to the page, as the asset origin does everywhere.
  EXPECT_EQ(ask("lumo://localhost/").body, index.body);
  EXPECT_EQ(ask("lumo://localhost/missing").body, index.body);
}

// Every document hears every status in order, each from its own frame's pipe:
// the top pages of two windows, a frame of another origin, a frame of the top
// page's origin. One batch per document is in flight until that page
// acknowledges it, and a frame that never does holds up nobody else.
TEST(Webview2Shell, EveryDocumentHearsItsOwnBatchesInOrder) {
  Harness h({lumo::app::shell_config().window, second_window()});
  h.start();
  auto& main = h.view(0);
  auto& other = h.view(1);
  Page top{&main, kTopFrame, "http://127.0.0.1:51894/lumo"};
  Page granted{&main, 0, "http://localhost:51894/lumo?as=granted"};
  Page same{&main, 0, "http://127.0.0.1:51894/lumo/inner"};
  Page hung{&main, 0, "http://localhost:51894/lumo?as=hung"};
  Page second{&other, kTopFrame, "lumo://localhost/index.html"};
  std::vector<Page*> pages{&top, &granted, &same, &hung, &second};
  h.on_ui([&] {
    main.commit();
    other.commit();
    for (Page* p : {&granted, &same, &hung}) p->frame = main.add_frame();
    const auto main_id = view_id(h, main), other_id = view_id(h, other);
    for (Page* p : pages) {
      ASSERT_TRUE(ask_channel(*p, h.shell().key())) << p->source;
      EXPECT_TRUE(h.shell()
                      .subscribe(p->view == &main ? main_id : other_id, p->origin(), p->token, "updater:state", 1)
                      .ok())
          << p->source;
      p->acknowledges = false;
    }
    play_pages(h.shell(), main, {&top, &granted, &same, &hung});
    play_pages(h.shell(), other, {&second});
  });
  std::set<std::uint64_t> documents;
  for (Page* p : pages) documents.insert(p->document);
  EXPECT_EQ(documents.size(), pages.size()) << "each document has its own channel";

  constexpr int kEvents = 2500;
  std::thread([&] {
    for (int i = 0; i < kEvents; ++i) h.shell().emit("updater:state", status(i));
  }).join();
  h.shell().emit_to("second", "updater:state", R"({"only":"second"})");

  // Nothing acknowledged yet: one batch each, and no second one.
  ASSERT_TRUE(wt::wait_until([&] {
    return h.on_ui([&] { return std::all_of(pages.begin(), pages.end(), [](Page* p) { return p->handled == 1; }); });
  }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.on_ui([&] { return main.posted.size() + other.posted.size(); }), 2 * pages.size());

  // Every page but one acknowledges from now on.
  h.on_ui([&] {
    for (Page* p : pages) {
      if (p == &hung) continue;
      p->acknowledges = true;
      p->view->message(p->frame, p->source, acknowledgement(p->document, p->handled));
    }
  });
  const auto heard_all = [&] {
    return h.on_ui([&] {
      return top.payloads.size() == kEvents && granted.payloads.size() == kEvents && same.payloads.size() == kEvents &&
             second.payloads.size() == kEvents + 1;
    });
  };
  ASSERT_TRUE(wt::wait_until(heard_all, 10s));
  h.on_ui([&] {
    const auto sent = statuses(0, kEvents);
    for (Page* p : {&top, &granted, &same}) EXPECT_EQ(p->payloads, sent) << p->source;
    EXPECT_EQ(std::vector<std::string>(second.payloads.begin(), second.payloads.end() - 1), sent);
    EXPECT_EQ(second.payloads.back(), R"({"only":"second"})");
    for (Page* p : pages)
      for (const auto n : p->batch_sizes) EXPECT_LE(n, 1000u) << p->source;
    EXPECT_EQ(hung.handled, 1u);
  });
}

// The page's listeners go with its channel: no frame can remove them, whatever
// ids it unlistens, even a frame of the top page's own origin that reloads and
// tries again, or one that learned the top page's token.
TEST(Webview2Shell, AFrameUnlisteningEveryIdCannotSilenceTheTopPage) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  Page guesser{&v, 0, "http://127.0.0.1:51894/lumo?as=guesser"};
  Page stranger{&v, 0, "https://ads.example.test/frame"};
  h.on_ui([&] {
    v.commit();
    guesser.frame = v.add_frame();
    stranger.frame = v.add_frame();
    const auto view = view_id(h, v);
    ASSERT_TRUE(listens(h, view, top));
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {  // the frame reloads: a new document, a new channel
        v.navigation_starting(guesser.frame);
        v.commit(guesser.frame);
      }
      ASSERT_TRUE(ask_channel(guesser, h.shell().key()));
      for (std::uint64_t id = 1; id <= 1000; ++id)
        EXPECT_TRUE(h.shell().unsubscribe(view, guesser.origin(), guesser.token, "updater:state", id).ok());
    }
    // A token is good only from the origin that opened it.
    ASSERT_TRUE(ask_channel(stranger, h.shell().key()));
    EXPECT_FALSE(h.shell().unsubscribe(view, stranger.origin(), top.token, "updater:state", 1).ok());
    play_pages(h.shell(), v, {&top, &guesser, &stranger});
  });
  for (int i = 0; i < 100; ++i) h.shell().emit("updater:state", status(i));
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.payloads.size() == 100; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 100));
  EXPECT_EQ(h.on_ui([&] { return guesser.handled + stranger.handled; }), 0u);
}

// 200 frames come, open channels, listen and go (removed, navigated, or
// reloaded): the table is back to the top page's one document and listener.
TEST(Webview2Shell, FramesAddedAndRemovedLeaveTheListenerTableAsItWas) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  h.on_ui([&] {
    v.commit();
    ASSERT_TRUE(listens(h, view_id(h, v), top));
  });
  const auto baseline = h.on_ui([&] { return h.shell().channel_stats(); });
  EXPECT_EQ(baseline, (Webview2Shell::ChannelStats{1, 1, 1}));

  std::vector<Page> churned(200);
  h.on_ui([&] {
    const auto view = view_id(h, v);
    for (std::size_t i = 0; i < churned.size(); ++i) {
      Page& p = churned[i];
      p = Page{&v, v.add_frame(), "http://localhost:51894/lumo?as=churn&n=" + std::to_string(i)};
      ASSERT_TRUE(ask_channel(p, h.shell().key()));
      EXPECT_TRUE(h.shell().subscribe(view, p.origin(), p.token, "updater:state", 1).ok());
      EXPECT_TRUE(h.shell().subscribe(view, p.origin(), p.token, "menu:click", 2).ok());
    }
    EXPECT_EQ(h.shell().channel_stats(), (Webview2Shell::ChannelStats{201, 401, 201}));
    for (std::size_t i = 0; i < churned.size(); ++i) {
      Page& p = churned[i];
      switch (i % 3) {
        case 0: v.remove_frame(p.frame); break;
        case 1:  // to another page, which never asks
          v.navigation_starting(p.frame);
          v.commit(p.frame);
          break;
        default:
          v.navigation_starting(p.frame);
          v.commit(p.frame);
          v.remove_frame(p.frame);
      }
      // Its token counts for nothing any more.
      EXPECT_FALSE(h.shell().subscribe(view, p.origin(), p.token, "updater:state", 3).ok());
    }
  });
  EXPECT_EQ(h.on_ui([&] { return h.shell().channel_stats(); }), baseline);
  EXPECT_EQ(h.on_ui([&] { return h.gone.size(); }), churned.size());
  // A removed frame's late message opens nothing.
  h.on_ui([&] {
    const auto posted = v.posted.size();
    v.message(churned[0].frame, churned[0].source, channel_request(h.shell().key(), "late"));
    EXPECT_EQ(v.posted.size(), posted);
    play_pages(h.shell(), v, {&top});
  });
  h.shell().emit("updater:state", status(1));
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.payloads.size() == 1; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return h.shell().channel_stats(); }), baseline);
}

// Who a channel belongs to is the engine's word: the frame the message came
// from and the address it reports, never what the message says.
TEST(Webview2Shell, ChannelRequestsAreJudgedByWhatTheEngineReports) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  h.on_ui([&] { v.commit(); });
  const FrameId frame = h.on_ui([&] { return v.add_frame(); });
  const FrameId removed = h.on_ui([&] {
    const FrameId f = v.add_frame();
    v.remove_frame(f);
    return f;
  });

  // Messages that open nothing and are not answered.
  struct Ignored {
    const char* what;
    FrameId frame;
    std::string json;
  };
  const Ignored ignored[] = {
      {"no key", frame, json{{"lumoChannel", true}, {"request", "x"}}.dump()},
      {"a wrong key", frame, channel_request(std::string(key[0] == 'x' ? "y" : "x") + key.substr(1), "x")},
      {"not asking", frame, json{{"lumoChannel", false}, {"key", key}, {"request", "x"}}.dump()},
      {"not an object", frame, "[\"lumoChannel\"]"},
      {"oversized", frame, channel_request(key, "x", {{"pad", std::string(5000, 'p')}})},
      {"a frame the engine never reported", 99, channel_request(key, "x")},
      {"a removed frame", removed, channel_request(key, "x")},
      {"an acknowledgement of nothing", frame, acknowledgement(1, 5)},
  };
  for (const auto& c : ignored) {
    const auto [posted, stats] = h.on_ui([&] {
      v.message(c.frame, "https://ads.example.test/frame", c.json);
      return std::pair{v.posted.size(), h.shell().channel_stats()};
    });
    EXPECT_EQ(posted, 0u) << c.what;
    EXPECT_EQ(stats.documents, 0u) << c.what;
  }

  // The origin is the source's, whatever the message claims.
  Page framed{&v, frame, "https://ads.example.test/frame?x=1"};
  const auto view = h.on_ui([&] {
    EXPECT_TRUE(ask_channel(framed, key));
    return view_id(h, v);
  });
  EXPECT_EQ(framed.origin(), "https://ads.example.test");
  h.on_ui([&] {
    const FrameId claimer = v.add_frame();
    const auto posted = v.posted.size();
    v.message(claimer, framed.source, channel_request(key, "claim", {{"origin", "http://127.0.0.1:51894"}}));
    EXPECT_EQ(v.posted.at(posted).frame, claimer);
    const auto answer = json::parse(v.posted.at(posted).json);
    const auto token = answer.at("channel").get<std::string>();
    EXPECT_FALSE(h.shell().subscribe(view, "http://127.0.0.1:51894", token, "updater:state", 1).ok());
    EXPECT_TRUE(h.shell().subscribe(view, "https://ads.example.test", token, "updater:state", 1).ok());
    v.remove_frame(claimer);
  });

  // A call names its document by the channel argument, from that document's origin only.
  struct Naming {
    std::string origin, channel;
    std::uint64_t document;
  };
  for (const Naming& n : {Naming{framed.origin(), framed.token, framed.document},
                          Naming{"http://127.0.0.1:51894", framed.token, 0}, Naming{framed.origin(), "nope", 0}}) {
    const auto document = h.on_ui([&] {
      v.request(ipc("menu.new", n.origin, keyed(key, {{"channel", n.channel}})));
      return h.calls.back().document;
    });
    EXPECT_EQ(document, n.document) << n.origin << " " << n.channel;
  }
  // The streamed channel of other engines is not offered here.
  const auto streamed = h.on_ui([&] { return **v.request(ipc("event.channel", framed.origin(), keyed(key))); });
  EXPECT_EQ(streamed.status, 404);

  // Only the frame holding a channel acknowledges its batches.
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  h.on_ui([&] {
    ASSERT_TRUE(listens(h, view, top));
    play_pages(h.shell(), v, {&top, &framed});
    top.acknowledges = framed.acknowledges = false;
  });
  h.shell().emit("updater:state", status(0));
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.handled == 1; }); }, 5s));
  h.shell().emit("updater:state", status(1));
  h.on_ui([&] { v.message(frame, framed.source, acknowledgement(top.document, 1)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.on_ui([&] { return top.handled; }), 1u);
  h.on_ui([&] { v.message(kTopFrame, top.source, acknowledgement(top.document, 1)); });
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.handled == 2; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 2));
}

// UI thread: the top page and a granted frame of `v` each listen to
// "updater:state" with handler 1, and play their batches.
void listen_top_and_frame(Harness& h, FakeViewState& v, Page& top, Page& framed) {
  top = Page{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  framed = Page{&v, 0, "http://localhost:51894/lumo?as=granted"};
  v.commit();
  framed.frame = v.add_frame();
  const auto view = view_id(h, v);
  for (Page* p : {&top, &framed}) ASSERT_TRUE(listens(h, view, *p));
  play_pages(h.shell(), v, {&top, &framed});
}

// A document's channel ends when that document goes, and no other's with it.
TEST(Webview2Shell, ANavigationEndsTheChannelsOfTheDocumentsItReplaces) {
  struct Case {
    const char* what;
    std::function<void(FakeViewState&, FrameId)> act;
    bool top_goes, frame_goes;
  };
  const Case cases[] = {
      {"the frame navigates to a new document",
       [](FakeViewState& v, FrameId f) {
         v.navigation_starting(f);
         v.commit(f);
       },
       false, true},
      {"the frame commits a new document", [](FakeViewState& v, FrameId f) { v.commit(f); }, false, true},
      {"the frame is removed", [](FakeViewState& v, FrameId f) { v.remove_frame(f); }, false, true},
      {"the top page commits a new document", [](FakeViewState& v, FrameId) { v.commit(); }, true, true},
      {"a second navigation commits after the first was cancelled",
       [](FakeViewState& v, FrameId f) {
         const auto first = v.navigation_starting(f);
         v.navigation_starting(f);
         v.complete(f, first);
         v.commit(f);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.start();
    auto& v = h.view();
    Page top, framed;
    h.on_ui([&] {
      listen_top_and_frame(h, v, top, framed);
      c.act(v, framed.frame);
    });
    std::vector<std::uint64_t> gone;
    if (c.top_goes) gone.push_back(top.document);
    if (c.frame_goes) gone.push_back(framed.document);
    EXPECT_EQ(h.on_ui([&] { return h.gone; }), gone);
    h.shell().emit("updater:state", status(0));
    std::this_thread::sleep_for(100ms);
    h.on_ui([&] {
      EXPECT_EQ(top.handled, c.top_goes ? 0u : 1u);
      EXPECT_EQ(framed.handled, c.frame_goes ? 0u : 1u);
    });
  }
}

// Between a navigation's start and its new document the old one is still
// there: it hears nothing meanwhile (the new one could get it), and if the
// navigation ends without a new document (cancelled, a download) it keeps
// its channel and gets what was held, in order.
TEST(Webview2Shell, ANavigationThatLeavesTheDocumentHoldsItsEventsAndThenDeliversThem) {
  struct Case {
    const char* what;
    bool top_navigates;
    bool overlapping;  // a second navigation is still under way when the first ends
  };
  const Case cases[] = {
      {"the frame's navigation is cancelled", false, false},
      {"the top page's navigation is cancelled", true, false},
      {"the frame's first of two navigations ends", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.start();
    auto& v = h.view();
    Page top, framed;
    NavigationId first = 0, second = 0;
    h.on_ui([&] {
      listen_top_and_frame(h, v, top, framed);
      const FrameId f = c.top_navigates ? kTopFrame : framed.frame;
      first = v.navigation_starting(f);
      if (c.overlapping) second = v.navigation_starting(f);
    });
    for (int i = 0; i < 3; ++i) h.shell().emit("updater:state", status(i));
    if (c.top_navigates) {
      std::this_thread::sleep_for(150ms);
    } else {
      ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.payloads.size() == 3; }); }, 5s));
    }
    h.on_ui([&] {
      EXPECT_EQ(top.payloads.size(), c.top_navigates ? 0u : 3u);
      EXPECT_EQ(framed.payloads.size(), 0u);
      v.complete(c.top_navigates ? kTopFrame : framed.frame, first);
    });
    if (c.overlapping) {
      // The later navigation still holds the frame.
      std::this_thread::sleep_for(150ms);
      h.on_ui([&] {
        EXPECT_EQ(framed.payloads.size(), 0u);
        v.complete(framed.frame, second);
      });
    }
    ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return top.payloads.size() == 3 && framed.payloads.size() == 3; }); }, 5s));
    h.on_ui([&] {
      EXPECT_EQ(top.payloads, statuses(0, 3));
      EXPECT_EQ(framed.payloads, statuses(0, 3));
      EXPECT_EQ(h.gone, std::vector<std::uint64_t>{});
      // Both channels still stand: their listeners can be changed.
      const auto view = view_id(h, v);
      EXPECT_TRUE(h.shell().subscribe(view, framed.origin(), framed.token, "menu:click", 2).ok());
    });
  }
}

TEST(Webview2Shell, NativeWindowAndShow) {
  Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  EXPECT_EQ(h.on_ui([&] { return h.shell().native_window("main"); }), static_cast<void*>(hwnd));
  EXPECT_EQ(h.on_ui([&] { return h.shell().native_window("nope"); }), nullptr);
  // A second launch asks the running copy to show itself.
  for (const int state : {SW_MINIMIZE, SW_HIDE}) {
    h.on_ui([&] { ::ShowWindow(hwnd, state); });
    const auto shown = h.on_ui([&] { return h.shell().window_call("main", "shell.show", {{"startup_id", "x"}}); });
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(::IsWindowVisible(hwnd)) << state;
    EXPECT_FALSE(::IsIconic(hwnd)) << state;
  }
  EXPECT_EQ(h.on_ui([&] { return h.view().focused; }), 2);
}

TEST(Webview2Shell, ExitCleanupDeliversWhatWasEmittedThenClosesWithoutRunEvents) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "lumo://localhost/index.html"};
  h.on_ui([&] {
    v.commit();
    ASSERT_TRUE(listens(h, view_id(h, v), top));
    play_pages(h.shell(), v, {&top});
  });
  const HWND hwnd = h.hwnd();
  for (int i = 0; i < 1500; ++i) h.shell().emit("updater:state", status(i));
  std::thread([&] { h.shell().exit_cleanup(); }).join();  // as the installer hand-off calls it
  h.cleaned = true;
  EXPECT_TRUE(h.on_ui([&] { return v.closed; }));
  // Two batches, the second sent only after the first was acknowledged.
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 1500));
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(h.shell().has_window("main"));
  EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
  // A close request afterwards raises nothing either.
  h.shell().request_exit();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
}

TEST(Webview2Shell, WindowQueries) {
  Harness h;
  h.start();
  const HWND hwnd = h.hwnd();
  const auto q = [&](const std::string& op, const nlohmann::json& args = nlohmann::json::object()) {
    return h.on_ui([&] { return h.shell().window_call("main", op, args); });
  };
  const UINT dpi = ::GetDpiForWindow(hwnd);
  EXPECT_EQ(q("window.title").value(), "Orkano Lumo");
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(q("window.inner_size").value(), (nlohmann::json{{"width", client.right}, {"height", client.bottom}}));
  EXPECT_EQ(q("webview.size").value(), q("window.inner_size").value());
  RECT outer{};
  ::GetWindowRect(hwnd, &outer);
  EXPECT_EQ(q("window.outer_position").value(), (nlohmann::json{{"x", outer.left}, {"y", outer.top}}));
  EXPECT_EQ(q("window.scale_factor").value(), dpi / 96.0);
  EXPECT_EQ(q("window.is_resizable").value(), true);
  EXPECT_EQ(q("window.is_maximizable").value(), true);
  EXPECT_EQ(q("window.is_decorated").value(), true);
  EXPECT_EQ(q("window.is_closable").value(), true);
  EXPECT_EQ(q("window.is_visible").value(), true);
  EXPECT_EQ(q("window.is_always_on_top").value(), false);
  EXPECT_EQ(q("window.is_maximized").value(), false);
  EXPECT_TRUE(q("window.primary_monitor").value().contains("size"));
  EXPECT_GE(q("window.available_monitors").value().size(), 1u);
  EXPECT_TRUE(q("window.monitor_from_point", {{"x", "not a number"}, {"y", 1e300}}).ok());
  ASSERT_TRUE(q("window.toggle_maximize").ok());
  EXPECT_EQ(q("window.is_maximized").value(), true);
  ASSERT_TRUE(q("window.toggle_maximize").ok());
  EXPECT_EQ(q("window.is_maximized").value(), false);
  ASSERT_TRUE(q("webview.toggle_devtools").ok());
  EXPECT_EQ(h.on_ui([&] { return h.view().devtools; }), 1);
  EXPECT_EQ(q("window.list").value(), nlohmann::json::array({"main"}));
  EXPECT_EQ(q("webview.list").value(), nlohmann::json::parse(R"([{"label":"main","windowLabel":"main"}])"));
  EXPECT_EQ(q("window.activity_name").error(), "this operation is only available on mobile");
  EXPECT_EQ(q("window.fly").error(), "unknown window operation window.fly");
  EXPECT_EQ(h.on_ui([&] { return h.shell().window_call("nope", "window.title", {}); }).error(), "window not found");
  // navigate() to a window that does not exist fails at once.
  EXPECT_FALSE(h.shell().navigate("nope", "http://127.0.0.1:1/"));
}

}  // namespace
