// The Windows shell's own logic, with real Win32 windows and message loop and
// a scripted engine: the configured window, run events and exit paths, the
// runtime-missing path, the page bridge (attribution by the engine's Origin
// header, the key, the answers), assets, event batches gated on the page's
// completions, listeners per document, exit clean-up and window queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <regex>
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
  }
  ~Harness() { stop(); }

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
      shell_.reset();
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

// The events one delivery script carries, as (name, payload) in order.
std::vector<std::pair<std::string, std::string>> delivered(const std::string& script) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto open = script.find("__lumoDeliver([");
  if (open == std::string::npos) return out;
  const auto close = script.rfind("]);");
  auto items = nlohmann::json::parse(script.substr(open + 14, close - open - 14 + 1));
  for (const auto& item : items) out.emplace_back(item[0].get<std::string>(), item[1].dump());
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
  const UINT dpi = ::GetDpiForWindow(hwnd);
  RECT client{};
  ::GetClientRect(hwnd, &client);
  EXPECT_EQ(client.right, ::MulDiv(1280, dpi, 96));
  EXPECT_EQ(client.bottom, ::MulDiv(800, dpi, 96));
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
  h.on_ui([&] { v.commit("lumo://localhost/index.html"); });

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
      {"a wrong key", "lumo://localhost", keyed("x" + key.substr(1)), "lumo://localhost", false},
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
    v.commit("http://127.0.0.1:51894/lumo");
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
    EXPECT_EQ(r.body, c.body);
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

TEST(Webview2Shell, EventsAreBatchedInOrderAndWaitForThePage) {
  Harness h({lumo::app::shell_config().window, second_window()});
  h.start();
  auto& main = h.view(0);
  auto& other = h.view(1);
  const std::uint64_t main_id = h.on_ui([&] {
    main.commit("http://127.0.0.1:51894/lumo");
    other.commit("lumo://localhost/index.html");
    main.request(ipc("event.listen", "http://127.0.0.1:51894", keyed(h.shell().key())));
    return h.calls.at(0).view;
  });
  const std::uint64_t other_id = h.on_ui([&] {
    other.request(ipc("event.listen", "lumo://localhost", keyed(h.shell().key())));
    return h.calls.at(1).view;
  });
  h.on_ui([&] {
    h.shell().subscribe(main_id, "http://127.0.0.1:51894", "updater:state", 1);
    h.shell().subscribe(other_id, "lumo://localhost", "updater:state", 2);
  });

  constexpr int kEvents = 2500;
  std::thread sender([&] {
    for (int i = 0; i < kEvents; ++i) h.shell().emit("updater:state", "{\"n\":" + std::to_string(i) + "}");
  });
  sender.join();
  h.shell().emit_to("second", "updater:state", "{\"only\":\"second\"}");

  // One script per page per batch; the next batch waits until the page has run
  // the last one (here: until the test completes it).
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return main.scripts.size() == 1; }); }, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.on_ui([&] { return main.scripts.size(); }), 1u);
  std::vector<std::pair<std::string, std::string>> got_main, got_other;
  for (int rounds = 0; rounds < 50; ++rounds) {
    const bool more = h.on_ui([&] {
      bool any = false;
      for (auto* v : {&main, &other}) {
        auto& sink = v == &main ? got_main : got_other;
        if (!v->scripts.empty()) {
          EXPECT_EQ(v->scripts.size(), 1u);
          const auto batch = delivered(v->scripts.front().text);
          EXPECT_LE(batch.size(), 1000u);
          sink.insert(sink.end(), batch.begin(), batch.end());
          v->complete_one();
          any = true;
        }
      }
      return any;
    });
    if (!more && got_main.size() >= static_cast<std::size_t>(kEvents)) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(got_main.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got_main[i].second, "{\"n\":" + std::to_string(i) + "}") << i;
  ASSERT_EQ(got_other.size(), static_cast<std::size_t>(kEvents + 1));
  EXPECT_EQ(got_other.back().second, R"({"only":"second"})");
  // The script still checks the document's origin in the page.
  EXPECT_NE(h.on_ui([&] { return main.completed.at(0); }).find("location.origin===\"http://127.0.0.1:51894\""),
            std::string::npos);

  // A new document of another origin: the old listeners go.
  h.on_ui([&] { main.commit("lumo://localhost/index.html"); });
  h.shell().emit("updater:state", "{}");
  ASSERT_TRUE(wt::wait_until([&] { return h.on_ui([&] { return other.scripts.size() == 1; }); }, 5s));
  EXPECT_TRUE(h.on_ui([&] { return main.scripts.empty(); }));
  h.on_ui([&] { other.complete_one(); });
  // Unsubscribed: nothing more for that page.
  h.on_ui([&] { h.shell().unsubscribe(other_id, "updater:state", 2); });
  h.shell().emit("updater:state", "{}");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(h.on_ui([&] { return other.scripts.empty(); }));
}

TEST(Webview2Shell, ExitCleanupDeliversWhatWasEmittedThenClosesWithoutRunEvents) {
  Harness h;
  h.start();
  auto& v = h.view();
  h.on_ui([&] {
    v.auto_complete = true;
    v.commit("lumo://localhost/index.html");
    v.request(ipc("event.listen", "lumo://localhost", keyed(h.shell().key())));
    h.shell().subscribe(h.calls.at(0).view, "lumo://localhost", "updater:state", 1);
  });
  const HWND hwnd = h.hwnd();
  h.shell().emit("updater:state", R"({"state":"ready"})");
  std::thread([&] { h.shell().exit_cleanup(); }).join();  // as the installer hand-off calls it
  h.cleaned = true;
  EXPECT_TRUE(h.on_ui([&] { return v.closed; }));
  ASSERT_EQ(h.on_ui([&] { return v.completed.size(); }), 1u);
  EXPECT_NE(h.on_ui([&] { return v.completed[0]; }).find(R"({"state":"ready"})"), std::string::npos);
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
  EXPECT_EQ(q("window.inner_size").value(),
            (nlohmann::json{{"width", ::MulDiv(1280, dpi, 96)}, {"height", ::MulDiv(800, dpi, 96)}}));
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
