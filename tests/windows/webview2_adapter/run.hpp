#pragma once
// The WebView2 adapter's tests: the core over the Win32 host and the adapter
// on a UI thread of their own, against the runtime double (built as the
// WebView2Loader.dll beside these tests), and the calls a page makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_config.hpp"
#include "control.hpp"
#include "platform/shell/shell_core.hpp"
#include "platform/windows/base/win32_accelerators.hpp"
#include "platform/windows/shell/setup_failure.hpp"
#include "platform/windows/shell/webview2_engine.hpp"
#include "platform/windows/shell/win32_host.hpp"
#include "support/shell_harness.hpp"

namespace lumo::wv2test {

using namespace std::chrono_literals;
using lumo::Result;
using lumo::platform::IncomingCall;
using lumo::platform::Reply;
using lumo::platform::ReplyKind;
using lumo::platform::ShellCore;
using lumo::platform::ShellSettings;
using lumo::platform::WindowSettings;
using lumo::wv2double::Answer;
using lumo::wv2double::Config;
using lumo::wv2double::Control;
using lumo::wv2double::Request;
using nlohmann::json;
using testing::HasSubstr;

using lumo::shelltest::eventually;

inline Control& runtime() { return *lumo_runtime_double(); }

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
      return lumo::platform::CallGate{
          lumo::platform::CallGate::Verdict::Allow,
          {},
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
      lumo::platform::ShellCoreOptions hooks;
      hooks.setup_failed = [dialogs](const lumo::platform::EngineError& e) {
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
    return lumo::shelltest::on_loop(*shell_, std::move(fn));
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
  std::vector<Shown> shown;  // UI thread
  std::atomic<bool> finished{false};
  std::string outcome;

 private:
  ShellSettings settings_;
  std::thread ui_;
  std::mutex shell_mutex_;
  std::unique_ptr<ShellCore> shell_;
};

inline std::string header_of(const std::string& headers, const std::string& name) {
  const auto at = headers.find(name + ": ");
  if (at == std::string::npos) return {};
  const auto from = at + name.size() + 2;
  return headers.substr(from, headers.find("\r\n", from) - from);
}

inline Request call(const std::string& command, const std::string& origin, const std::string& body) {
  Request r;
  r.method = "POST";
  r.uri = "lumo-ipc://localhost/" + command;
  r.headers = {{"Origin", origin}, {"Content-Type", "text/plain;charset=UTF-8"}};
  r.body = body;
  return r;
}

// The user presses a key in the window: the host counts the session's raw
// input for the window in front.
inline void press_key_in(ShellRun& run) {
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

}  // namespace lumo::wv2test
