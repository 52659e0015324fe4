// The WebView2 adapter, the shell core and the Win32 host as the product
// runs them, against the runtime double (tests/doubles/windows/webview2_runtime,
// built as the WebView2Loader.dll beside these tests). The double plays the
// runtime's documented contract and records where the adapter breaks it;
// every run ends with nothing of the double's left referenced and no handler
// left registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/shell_config.hpp"
#include "control.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/windows/base/win32_accelerators.hpp"
#include "platform/windows/shell/setup_failure.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#include "platform/windows/shell/win32_host.hpp"

namespace {

using namespace std::chrono_literals;
using lumo::Result;
using lumo::platform::IncomingCall;
using lumo::platform::Reply;
using lumo::platform::ReplyKind;
using lumo::platform::ShellSettings;
using lumo::platform::WindowSettings;
using lumo::platform::shell::ShellCore;
using lumo::wv2double::Answer;
using lumo::wv2double::Config;
using lumo::wv2double::Control;
using lumo::wv2double::Request;
using nlohmann::json;
using testing::HasSubstr;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

Control& runtime() { return *lumo_runtime_double(); }

// A dialog the user would have seen, and whether one of the runtime's
// handlers was running when it was shown.
struct Shown {
  std::string title, text;
  bool inside_handler = false;
};

// The core over the Win32 host and the WebView2 adapter on a UI thread of its
// own, as the program runs them on its main thread.
class ShellRun {
 public:
  explicit ShellRun(Config config = {}, std::vector<WindowSettings> windows = {lumo::app::shell_config().window}) {
    runtime().reset(config);
    settings_.identifier = "ai.orkano.lumo.webview2-test";
    settings_.windows = std::move(windows);
    settings_.assets = lumo::app::splash_assets();
    settings_.bridge_script = "window.__key = \"@LUMO_KEY@\";";
    // The window's own pages: the shell's, and the stand-in backend's origin.
    settings_.page_rules.granted = [](const std::string& label, const std::string& address) {
      return label == "main" && (address.starts_with("lumo:") || address == "http://127.0.0.1:8000" ||
                                 address.starts_with("http://127.0.0.1:8000/"));
    };
    // A call that may post a large body, parsed on the loop like any other:
    // what the adapter does while it reads such a body shows in the calls' order.
    settings_.gate_call = [](const std::string&, const std::string&, const std::string& command) {
      return lumo::platform::CallGate{lumo::platform::CallGate::Verdict::Allow, {},
                                      command == "image.new" ? std::size_t{32} << 20 : lumo::platform::kMaxCallBodyBytes,
                                      false};
    };
    settings_.on_call = [this](IncomingCall call, Reply reply) {
      calls.push_back(call);
      // The services' grant, by the origin the engine gave the call.
      if (call.origin == "http://127.0.0.2:8000") reply(ReplyKind::Err, "not allowed");
      else reply(ReplyKind::Ok, json{{"origin", call.origin}, {"args", call.args}});
    };
  }
  ~ShellRun() { stop(); }

  void start() {
    std::promise<void> up;
    ui_ = std::thread([this, &up] {
      lumo::platform::windows::SetupDialogs dialogs;
      const auto record = [this](const std::string& title, const std::string& text) {
        shown.push_back({title, text, runtime().in_handler()});
      };
      dialogs.runtime_missing = record;
      dialogs.error = record;
      lumo::platform::shell::ShellCoreOptions hooks;
      hooks.setup_failed = [dialogs](const lumo::platform::shell::EngineError& e) {
        lumo::platform::windows::tell_setup_failure(e, dialogs);
      };
      hooks.open_address = [this](const std::string& address) -> Result<void> {
        opened.push_back(address);
        return {};
      };
      shell_ = std::make_unique<ShellCore>(settings_, lumo::platform::windows::make_win32_host(),
                                           lumo::platform::windows::make_webview2_engine(), hooks);
      bool signalled = false;
      const auto result = shell_->run(
          [&]() -> Result<void> {
            up.set_value();
            signalled = true;
            return {};
          },
          [](lumo::platform::RunEvent) {});
      outcome = result.ok() ? "" : result.error();
      // The shell goes on its own thread: the engine's last calls into the
      // runtime and the host's windows belong to it.
      {
        std::lock_guard lock(shell_mutex_);
        shell_.reset();
        finished = true;
      }
      if (!signalled) up.set_value();
    });
    up.get_future().wait();
  }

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
  // The runtime's scripted steps have run and the loop has handled what they led to.
  void settle() {
    ASSERT_TRUE(eventually([&] { return on_ui([] { return runtime().idle(); }); }));
    on_ui([] {});
    ASSERT_TRUE(eventually([&] { return on_ui([] { return runtime().idle(); }); }));
  }
  HWND hwnd() {
    return on_ui([this] { return static_cast<HWND>(shell_->native_window("main")); });
  }
  std::string key() {
    const auto scripts = on_ui([] { return runtime().view(0).scripts; });
    const std::string s = scripts.empty() ? "" : scripts[0];
    const auto at = s.find('"');
    return at == std::string::npos ? "" : s.substr(at + 1, s.find('"', at + 1) - at - 1);
  }
  lumo::wv2double::ViewState view(std::size_t i = 0) {
    return on_ui([i] { return runtime().view(i); });
  }

  void stop() {
    if (!ui_.joinable()) return;
    {
      std::lock_guard lock(shell_mutex_);
      if (!finished) shell_->request_exit();
    }
    ui_.join();
  }
  // Ends the run; what the double found wrong over all of it.
  std::vector<std::string> end() {
    stop();
    return runtime().finish();
  }
  ShellCore& shell() { return *shell_; }

  std::vector<IncomingCall> calls;  // UI thread
  std::vector<std::string> opened;  // UI thread
  std::vector<Shown> shown;         // UI thread
  std::atomic<bool> finished{false};
  std::string outcome;

 private:
  ShellSettings settings_;
  std::thread ui_;
  std::mutex shell_mutex_;
  std::unique_ptr<ShellCore> shell_;
};

std::string header_of(const std::string& headers, const std::string& name) {
  const auto at = headers.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return headers.substr(from, headers.find("\r\n", from) - from);
}

Request call(const std::string& command, const std::string& origin, const std::string& body) {
  Request r;
  r.method = "POST";
  r.uri = "lumo-ipc://localhost/" + command;
  r.headers = {{"Origin", origin}, {"Content-Type", "text/plain;charset=UTF-8"}};
  r.body = body;
  return r;
}

TEST(WebView2Adapter, TheSplashFromTheAssetsInAViewFillingTheWindow) {
  ShellRun run;
  run.start();
  run.settle();
  ASSERT_EQ(run.on_ui([] { return runtime().view_count(); }), 1u);
  const auto v = run.view();
  EXPECT_EQ(v.parent, run.hwnd());
  ASSERT_EQ(v.navigations.size(), 1u);
  EXPECT_THAT(v.navigations[0], testing::StartsWith("lumo://localhost/"));
  // The document came from the embedded assets, through the filter with
  // source kinds, answered through a deferral.
  ASSERT_EQ(v.documents.size(), 1u);
  EXPECT_TRUE(v.documents[0].answered);
  EXPECT_EQ(v.documents[0].status, 200);
  EXPECT_EQ(header_of(v.documents[0].headers, "Content-Type"), "text/html");
  EXPECT_THAT(v.documents[0].body, HasSubstr("<html"));
  EXPECT_EQ(v.top_source, v.navigations[0]);
  EXPECT_TRUE(v.source_kind_filters);
  EXPECT_THAT(v.filters, testing::UnorderedElementsAre("lumo://*", "lumo-ipc://*"));
  EXPECT_EQ(v.scripts.size(), 1u);
  EXPECT_EQ(run.key().size(), 40u);
  // The window's colour under the page, the view shown and filling the client area.
  EXPECT_TRUE(v.background_set);
  EXPECT_EQ(v.background.R, 0x18);
  EXPECT_EQ(v.background.A, 255);
  EXPECT_TRUE(v.visible);
  RECT client{};
  ::GetClientRect(run.hwnd(), &client);
  EXPECT_EQ(v.bounds.right, client.right);
  EXPECT_EQ(v.bounds.bottom, client.bottom);
  EXPECT_TRUE(::IsChild(run.hwnd(), v.child));
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// Runtimes without the newer interfaces: the fallbacks run, and the top page
// is still served and still has its messages.
TEST(WebView2Adapter, AnOlderRuntimeTakesTheFallbacks) {
  Config old;
  old.webview_level = 1;
  old.settings_level = 1;
  old.controller_level = 1;
  old.environment_level = 1;
  old.frame_level = 1;
  ShellRun run(old);
  run.start();
  run.settle();
  const auto v = run.view();
  EXPECT_FALSE(v.source_kind_filters);
  EXPECT_EQ(v.filters.size(), 2u);
  EXPECT_FALSE(v.background_set);
  EXPECT_FALSE(v.settings.count("AreBrowserAcceleratorKeysEnabled"));
  ASSERT_EQ(v.documents.size(), 1u);
  EXPECT_EQ(v.documents[0].status, 200);
  const auto key = run.key();
  run.on_ui([&] {
    runtime().post_message(0, 0, json{{"lumoChannel", true}, {"key", key}, {"request", "r1"}}.dump());
  });
  run.settle();
  const auto posted = run.view().posted;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].second)["request"], "r1");
  // Without ICoreWebView2_4 no frame is reported: a frame's message goes nowhere.
  run.on_ui([] { runtime().add_frame(0, 0, "http://127.0.0.1:8000/frame.html"); });
  run.settle();
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// A page's calls, from the top document and from frames, reach the services
// under the Origin the engine set for each; the answer is allowed to that
// origin only. The body is read through the request's stream.
TEST(WebView2Adapter, CallsAreJudgedByTheirOrigin) {
  ShellRun run;
  run.start();
  run.settle();
  const std::string key = run.key();
  const auto granted = run.on_ui([] { return runtime().add_frame(0, 0, "http://127.0.0.1:8000/frame.html"); });
  const auto refused = run.on_ui([] { return runtime().add_frame(0, 0, "http://127.0.0.2:8000/frame.html"); });
  run.settle();
  const struct {
    std::uint64_t frame;
    std::string origin;
    int status;
    bool ok;
  } cases[] = {
      {0, "lumo://localhost", 200, true},
      {granted, "http://127.0.0.1:8000", 200, true},
      {refused, "http://127.0.0.2:8000", 200, false},
  };
  for (const auto& c : cases) {
    const std::string body = json{{"key", key}, {"args", {{"n", 7}}}}.dump();
    const auto step = run.on_ui([&] { return runtime().request(0, c.frame, call("app.ping", c.origin, body)); });
    run.settle();
    const Answer a = run.on_ui([&] { return runtime().answer(step); });
    SCOPED_TRACE(c.origin);
    EXPECT_TRUE(a.filtered);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header_of(a.headers, "Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(header_of(a.headers, "Content-Type"), "application/json");
    const json answer = json::parse(a.body);
    EXPECT_EQ(answer.dump().find("not allowed") == std::string::npos, c.ok) << a.body;
  }
  const auto calls = run.on_ui([&] { return run.calls; });
  ASSERT_EQ(calls.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].origin, cases[i].origin);
    EXPECT_TRUE(calls[i].key_ok);
    EXPECT_EQ(calls[i].args["n"], 7);
  }
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// Each document asks for its channel over its own message pipe and hears its
// events there: a frame's messages never reach another frame; one without
// this run's key gets nothing.
TEST(WebView2Adapter, EventsGoToEachFramesOwnPipe) {
  ShellRun run;
  run.start();
  run.settle();
  const std::string key = run.key();
  const auto a = run.on_ui([] { return runtime().add_frame(0, 0, "http://127.0.0.1:8000/a.html"); });
  const auto b = run.on_ui([] { return runtime().add_frame(0, 0, "http://127.0.0.1:8001/b.html"); });
  run.settle();
  const auto nested = run.on_ui([&] { return runtime().add_frame(0, a, "http://127.0.0.1:8002/n.html"); });
  run.settle();
  const auto ask = [&](std::uint64_t frame, const std::string& with_key, const std::string& request) {
    run.on_ui([&] {
      runtime().post_message(0, frame, json{{"lumoChannel", true}, {"key", with_key}, {"request", request}}.dump());
    });
  };
  ask(a, key, "ra");
  ask(b, "not-the-key", "rb");
  ask(nested, key, "rn");
  run.settle();
  std::map<std::uint64_t, json> answers;
  for (const auto& [frame, text] : run.view().posted) answers[frame] = json::parse(text);
  ASSERT_TRUE(answers.count(a));
  ASSERT_TRUE(answers.count(nested));
  EXPECT_FALSE(answers.count(b)) << "a message without the key is dropped";
  EXPECT_EQ(answers[a]["request"], "ra");
  EXPECT_EQ(answers[nested]["request"], "rn");
  // Frame a listens; the event is posted to it alone.
  const std::string channel = answers[a]["channel"];
  // The view's number as the services see it, from a call of frame a's.
  run.on_ui([&] { runtime().request(0, a, call("app.ping", "http://127.0.0.1:8000", json{{"key", key}}.dump())); });
  run.settle();
  const auto view_id = run.on_ui([&] { return run.calls.at(0).view; });
  ASSERT_TRUE(
      run.on_ui([&] { return run.shell().subscribe(view_id, "http://127.0.0.1:8000", channel, "tick", 1).ok(); }));
  run.shell().emit("tick", "{\"n\":1}");
  ASSERT_TRUE(eventually([&] {
    for (const auto& [frame, text] : run.view().posted)
      if (text.find("\"batch\"") != std::string::npos) return true;
    return false;
  }));
  for (const auto& [frame, text] : run.view().posted)
    if (text.find("\"batch\"") != std::string::npos) {
      EXPECT_EQ(frame, a) << text;
      EXPECT_THAT(text, HasSubstr("tick"));
    }
  // A destroyed frame lets go of its handlers; posting to it fails quietly.
  run.on_ui([&] { runtime().remove_frame(0, b); });
  run.settle();
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// Once the page has left the splash for a web address, history cannot take
// it back there.
TEST(WebView2Adapter, NoWayBackToTheSplash) {
  ShellRun run;
  run.start();
  run.settle();
  const std::string splash = run.view().top_source;
  const auto out = run.on_ui([] { return runtime().navigate(0, 0, "http://127.0.0.1:8000/", true); });
  run.settle();
  EXPECT_FALSE(run.on_ui([&] { return runtime().navigation_cancelled(out); }));
  const auto back = run.on_ui([&] { return runtime().navigate(0, 0, splash, true); });
  run.settle();
  EXPECT_TRUE(run.on_ui([&] { return runtime().navigation_cancelled(back); }));
  EXPECT_EQ(run.view().top_source, "http://127.0.0.1:8000/");
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// What the runtime reports of its processes reaches the core, which loads the
// page again or makes a new view; a new view after the browser process ended
// waits until that process has let go of the profile.
TEST(WebView2Adapter, ProcessFailures) {
  ShellRun run;
  run.start();
  run.settle();
  run.on_ui([] { runtime().process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED); });
  run.settle();
  EXPECT_EQ(run.view().reloads, 1);
  // Another process of the runtime's (GPU, utility) is its own to bring back.
  run.on_ui([] { runtime().process_failed(0, COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED); });
  run.settle();
  EXPECT_EQ(run.view().reloads, 1);

  run.on_ui([] { runtime().browser_crash(); });
  ASSERT_TRUE(eventually([&] { return run.on_ui([] { return runtime().view_count(); }) == 2u; }));
  run.settle();
  EXPECT_TRUE(run.view(0).closed);
  EXPECT_EQ(run.on_ui([] { return runtime().environments_made(); }), 2);
  EXPECT_EQ(run.on_ui([] { return runtime().browser_exits_raised(); }), 1);
  const auto fresh = run.view(1);
  EXPECT_EQ(fresh.parent, run.hwnd());
  ASSERT_EQ(fresh.documents.size(), 1u);
  EXPECT_EQ(fresh.documents[0].status, 200);
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// A view that cannot be made again ends the run with the error box, shown
// from the loop once the runtime's completion handler has returned.
TEST(WebView2Adapter, AViewThatCannotBeMadeAgainEndsInTheErrorBoxFromTheLoop) {
  ShellRun run;
  run.start();
  run.settle();
  run.on_ui([] {
    runtime().fail_controllers(E_ACCESSDENIED);
    runtime().browser_crash();
  });
  ASSERT_TRUE(eventually([&] { return run.finished.load(); }, 10s));
  ASSERT_EQ(run.shown.size(), 1u);
  EXPECT_EQ(run.shown[0].title, "Orkano Lumo");
  EXPECT_THAT(run.shown[0].text, HasSubstr("the WebView2 controller failed"));
  EXPECT_FALSE(run.shown[0].inside_handler);
  EXPECT_THAT(run.outcome, HasSubstr("window: the WebView2 controller failed"));
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// A large admitted body is read a MiB per turn of the loop, not in one go
// inside the runtime's handler: a small call made just after it is answered
// first. Every deferral is completed once, also for a body still being read
// when the view goes.
TEST(WebView2Adapter, ALargeBodyIsReadOverTurnsOfTheLoop) {
  ShellRun run;
  run.start();
  run.settle();
  const std::string key = run.key();
  const std::string bytes(12u << 20, 'A');
  const std::string big = json{{"key", key}, {"args", {{"bytes", bytes}}}}.dump();
  const std::string small = json{{"key", key}, {"args", {{"n", 1}}}}.dump();
  const auto [large, ping] = run.on_ui([&] {
    const auto a = runtime().request(0, 0, call("image.new", "lumo://localhost", big));
    const auto b = runtime().request(0, 0, call("app.ping", "lumo://localhost", small));
    return std::pair{a, b};
  });
  ASSERT_TRUE(eventually([&] { return run.on_ui([&] { return runtime().answer(large).answered; }); }, 30s));
  run.settle();
  for (const auto step : {large, ping}) {
    const Answer a = run.on_ui([&] { return runtime().answer(step); });
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(json::parse(a.body).at("ok").get<bool>()) << a.body.substr(0, 200);
  }
  const auto calls = run.on_ui([&] { return run.calls; });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, "app.ping") << "the small call waited for the large body";
  EXPECT_EQ(calls[1].command, "image.new");
  EXPECT_EQ(calls[1].args.at("bytes").get_ref<const std::string&>().size(), bytes.size());

  // The window goes while a large body is still coming in.
  run.on_ui([&] { runtime().request(0, 0, call("image.new", "lumo://localhost", big)); });
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// The user presses a key in the window: the host counts the session's raw
// input for the window in front.
void press_key_in(ShellRun& run) {
  const HWND hwnd = run.hwnd();
  run.on_ui([&] { ::SetForegroundWindow(hwnd); });
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = VK_F24;  // a key nothing answers
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(2, in, sizeof(INPUT)), 2u);
  // Input comes after what is posted: the loop takes it while idle.
  std::this_thread::sleep_for(200ms);
  run.on_ui([] {});
}

// No pop-up of the runtime's own either way; an address the user asked for
// (an input of the user's in the window, and the runtime's word) goes to the
// system's handler.
TEST(WebView2Adapter, NewWindows) {
  ShellRun run;
  run.start();
  run.settle();
  press_key_in(run);
  run.on_ui([] {
    runtime().new_window(0, "https://example.org/clicked", true);
    runtime().new_window(0, "about:blank", false);
    // A page's timer is no user's word: nothing opens.
    runtime().new_window(0, "https://example.org/timer", false);
  });
  run.settle();
  const auto asked = run.on_ui([] { return runtime().new_windows(); });
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& [uri, handled] : asked) EXPECT_TRUE(handled) << uri;
  const auto opened = run.on_ui([&] { return run.opened; });
  EXPECT_THAT(opened, testing::Contains("https://example.org/clicked"));
  EXPECT_THAT(opened, testing::Not(testing::Contains("about:blank")));
  EXPECT_THAT(opened, testing::Not(testing::Contains("https://example.org/timer")));
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// A key pressed inside the view reaches the window's menu accelerators.
TEST(WebView2Adapter, AnAcceleratorInsideTheViewRunsItsMenuItem) {
  ShellRun run;
  run.start();
  run.settle();
  const HWND hwnd = run.hwnd();
  constexpr WORD kCommand = 0x4242;
  // F7 on the window's menu bar, as the menus service would set it up.
  ACCEL accel{FVIRTKEY, VK_F7, kCommand};
  HACCEL table = ::CreateAcceleratorTableW(&accel, 1);
  static std::atomic<int> commands{0};
  commands = 0;
  run.on_ui([&] {
    lumo::platform::windows::set_window_accelerators(hwnd, table);
    ::SetWindowSubclass(
        hwnd,
        [](HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) -> LRESULT {
          if (msg == WM_COMMAND && LOWORD(wp) == kCommand) ++commands;
          return ::DefSubclassProc(h, msg, wp, lp);
        },
        1, 0);
  });
  const auto f7 = run.on_ui([] { return runtime().key(0, VK_F7); });
  const auto f8 = run.on_ui([] { return runtime().key(0, VK_F8); });
  run.settle();
  EXPECT_TRUE(run.on_ui([&] { return runtime().key_handled(f7); }));
  EXPECT_FALSE(run.on_ui([&] { return runtime().key_handled(f8); }));
  EXPECT_EQ(commands.load(), 1);
  run.on_ui([&] { lumo::platform::windows::set_window_accelerators(hwnd, nullptr); });
  ::DestroyAcceleratorTable(table);
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// The keyboard focus goes into the view's own window whenever the user comes
// back to the window: after another window had it, and after a restore.
// Minimised, the view is hidden and keeps its size; moved, it is told.
TEST(WebView2Adapter, FocusBoundsAndVisibilityFollowTheWindow) {
  ShellRun run;
  run.start();
  run.settle();
  const HWND hwnd = run.hwnd();
  const HWND child = run.view().child;
  ASSERT_TRUE(child);
  const auto focus = [&] { return run.on_ui([] { return ::GetFocus(); }); };

  // Another window of this thread takes the focus, then the window is activated again.
  const HWND other = run.on_ui([] {
    return ::CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 200, nullptr,
                             nullptr, nullptr, nullptr);
  });
  run.on_ui([&] { ::SetActiveWindow(other); });
  run.on_ui([&] { ::SetForegroundWindow(hwnd); ::SetActiveWindow(hwnd); });
  run.settle();
  EXPECT_EQ(focus(), child);
  // The window itself is given the focus (as the system does after a dialog).
  run.on_ui([&] { ::SetFocus(hwnd); });
  run.settle();
  EXPECT_EQ(focus(), child);

  const auto before = run.view();
  run.on_ui([&] { ::ShowWindow(hwnd, SW_MINIMIZE); });
  run.settle();
  auto v = run.view();
  EXPECT_FALSE(v.visible);
  for (const RECT& r : v.bounds_history) EXPECT_GT(r.right - r.left, 0) << "a 0 x 0 view";
  EXPECT_EQ(v.bounds.right, before.bounds.right);
  run.on_ui([&] { ::ShowWindow(hwnd, SW_RESTORE); ::SetActiveWindow(hwnd); });
  run.settle();
  v = run.view();
  EXPECT_TRUE(v.visible);
  EXPECT_EQ(v.bounds.right, before.bounds.right);
  EXPECT_EQ(focus(), child);

  const int notices = v.position_notices;
  run.on_ui([&] { ::SetWindowPos(hwnd, nullptr, 40, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER); });
  run.settle();
  EXPECT_GT(run.view().position_notices, notices);
  run.on_ui([&] { ::DestroyWindow(other); });
  EXPECT_THAT(run.end(), testing::IsEmpty());
}

// The adapter on its own, with the features a release build gives it: the
// browser's extras off, and a right click that still offers the editing
// entries of the menu (and nothing else).
TEST(WebView2Adapter, TheReleaseSettingsAndTheFilteredMenu) {
  for (const int level : {22, 4}) {
    SCOPED_TRACE(level);
    Config config;
    config.webview_level = level;
    runtime().reset(config);
    std::vector<std::string> left;
    std::map<std::string, BOOL> settings, after_devtools;
    int devtools_opened = 0;
    std::thread ui([&] {
      auto host = lumo::platform::windows::make_win32_host();
      WindowSettings ws = lumo::app::shell_config().window;
      ws.visible = false;
      auto window = host->create_window(ws, {});
      ASSERT_TRUE(window.ok());
      auto engine = lumo::platform::windows::make_webview2_engine();
      lumo::platform::shell::EngineOptions options;
      options.user_data_folder = "profile";
      ASSERT_FALSE(engine->start(options).has_value());
      lumo::platform::shell::ViewSettings vs;
      vs.features = {false, false, false, false, false};
      std::unique_ptr<lumo::platform::shell::EngineView> view;
      engine->create_view(window.value()->native(), vs, {},
                          [&](std::unique_ptr<lumo::platform::shell::EngineView> v, auto) { view = std::move(v); });
      while (!view) host->pump(10ms);
      const auto step = runtime().context_menu(
          0, {"back", "separator", "cut", "copy", "paste", "separator", "selectAll", "separator", "print",
              "inspectElement"});
      while (!runtime().idle()) host->pump(10ms);
      left = runtime().menu_left(step);
      settings = runtime().view(0).settings;
      // The granted call opens them all the same.
      view->toggle_devtools();
      while (!runtime().idle()) host->pump(10ms);
      after_devtools = runtime().view(0).settings;
      devtools_opened = runtime().view(0).devtools_opened;
      view->close();
      engine->wait_for_exit(std::chrono::steady_clock::now() + 2s);
    });
    ui.join();
    EXPECT_FALSE(settings["AreDevToolsEnabled"]);
    EXPECT_FALSE(settings["IsStatusBarEnabled"]);
    EXPECT_FALSE(settings["IsZoomControlEnabled"]);
    if (level >= 11) {
      EXPECT_TRUE(settings["AreDefaultContextMenusEnabled"]);
      EXPECT_THAT(left, testing::ElementsAre("cut", "copy", "paste", "separator", "selectAll"));
    } else {
      // No ContextMenuRequested to filter with: no menu at all.
      EXPECT_FALSE(settings["AreDefaultContextMenusEnabled"]);
      EXPECT_THAT(left, testing::IsEmpty());
    }
    EXPECT_FALSE(settings.count("AreBrowserAcceleratorKeysEnabled") && settings["AreBrowserAcceleratorKeysEnabled"]);
    EXPECT_TRUE(after_devtools["AreDevToolsEnabled"]);
    EXPECT_EQ(devtools_opened, 1);
    EXPECT_THAT(runtime().finish(), testing::IsEmpty());
  }
}

// Before a restart the views close, and the exit waits for the browser
// process's end as the runtime tells it; nothing of the runtime's is left.
TEST(WebView2Adapter, ShutdownWaitsForTheBrowserProcessAndLeavesNothingAlive) {
  ShellRun run;
  run.start();
  run.settle();
  run.on_ui([] { runtime().add_frame(0, 0, "http://127.0.0.1:8000/frame.html"); });
  run.settle();
  const auto started = std::chrono::steady_clock::now();
  run.shell().drain_and_close();
  const auto took = std::chrono::steady_clock::now() - started;
  // A cleaned-up shell leaves the end of its loop to the program.
  run.shell().post([] { ::PostQuitMessage(0); });
  EXPECT_THAT(run.end(), testing::IsEmpty());
  EXPECT_EQ(runtime().browser_exits_raised(), 1);
  EXPECT_LT(took, 2s) << "waited out the time limit instead of the runtime's word";
  EXPECT_TRUE(runtime().view(0).closed);
}

// A runtime that does not tell of its browser process's end: the exit waits
// for the process itself (its id taken when the view was made), which
// lingers a moment after its last view.
TEST(WebView2Adapter, WithoutTheExitEventTheBrowserProcessIsWaitedForByItsId) {
  Config config;
  config.environment_level = 1;
  config.processes = true;
  ShellRun run(config);
  run.start();
  run.settle();
  DWORD browser = 0;
  run.on_ui([&] { browser = runtime().view(0).browser_pid; });
  ASSERT_NE(browser, 0u);
  ASSERT_NE(browser, ::GetCurrentProcessId()) << "the double started no browser process";
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, browser);
  ASSERT_NE(process, nullptr);
  const auto started = std::chrono::steady_clock::now();
  run.shell().drain_and_close();
  const auto took = std::chrono::steady_clock::now() - started;
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  run.shell().post([] { ::PostQuitMessage(0); });
  EXPECT_THAT(run.end(), testing::IsEmpty());
  EXPECT_TRUE(ended) << "the exit went on while the browser process still held the profile";
  EXPECT_LT(took, 2s) << "waited out the time limit instead of the process's end";
}

}  // namespace
