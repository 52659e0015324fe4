// The user's presses on Windows: the page's clicks and keys go to WebView2's
// own windows, so the Win32 host reads the session's raw input and counts a
// button or key going down for the window in front (and, for a button, under
// the pointer). What a page may do only at the user's word (pop a menu up,
// open an address outside) then waits for such a press, one per press.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/windows/shell/user_input.hpp"
#include "platform/windows/shell/win32_host.hpp"
#include "support/shell_harness.hpp"

namespace {

using lumo::platform::windows::is_press;
using lumo::platform::windows::pressed_window;
using namespace lumo::shelltest;

RAWINPUT mouse(USHORT buttons) {
  RAWINPUT raw{};
  raw.header.dwType = RIM_TYPEMOUSE;
  raw.data.mouse.usButtonFlags = buttons;
  return raw;
}
RAWINPUT key(USHORT vkey, USHORT flags) {
  RAWINPUT raw{};
  raw.header.dwType = RIM_TYPEKEYBOARD;
  raw.data.keyboard.VKey = vkey;
  raw.data.keyboard.Flags = flags;
  return raw;
}

TEST(Win32Input, OnlyAButtonOrAKeyGoingDownIsAPress) {
  RAWINPUT hid{};
  hid.header.dwType = RIM_TYPEHID;
  const struct {
    const char* what;
    RAWINPUT raw;
    bool press;
  } cases[] = {
      {"a move", mouse(0), false},
      {"the left button down", mouse(RI_MOUSE_LEFT_BUTTON_DOWN), true},
      {"the right button down", mouse(RI_MOUSE_RIGHT_BUTTON_DOWN), true},
      {"the middle button down", mouse(RI_MOUSE_MIDDLE_BUTTON_DOWN), true},
      {"a side button down", mouse(RI_MOUSE_BUTTON_4_DOWN), true},
      {"a button up", mouse(RI_MOUSE_LEFT_BUTTON_UP | RI_MOUSE_RIGHT_BUTTON_UP), false},
      {"a wheel turn", mouse(RI_MOUSE_WHEEL), false},
      {"a key down", key('A', RI_KEY_MAKE), true},
      {"an extended key down", key(VK_RIGHT, RI_KEY_MAKE | RI_KEY_E0), true},
      {"a key up", key('A', RI_KEY_BREAK), false},
      {"a keyboard's fake key", key(0xFF, RI_KEY_MAKE), false},
      {"another device", hid, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_press(c.raw), c.press) << c.what;
}

TEST(Win32Input, APressGoesToTheWindowInFrontAndUnderThePointer) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const auto make = [&](DWORD style, HWND parent) {
    return ::CreateWindowExW(0, L"STATIC", L"", style, 0, 0, 100, 100, parent, nullptr, instance, nullptr);
  };
  const HWND ours = make(WS_OVERLAPPEDWINDOW, nullptr);
  const HWND view = make(WS_CHILD, ours);  // as WebView2's window sits in ours
  const HWND inner = make(WS_CHILD, view);
  const HWND other = make(WS_OVERLAPPEDWINDOW, nullptr);
  ASSERT_TRUE(ours && view && inner && other);
  const struct {
    const char* what;
    bool mouse;
    HWND foreground, under;
    HWND expected;
  } cases[] = {
      {"a key, the window in front", false, ours, nullptr, ours},
      {"a key, the window in front with its view focused", false, inner, nullptr, ours},
      {"a key, another window in front", false, other, nullptr, other},
      {"a key, nothing in front", false, nullptr, nullptr, nullptr},
      {"a click in the view of the window in front", true, ours, inner, ours},
      {"a click on the window in front", true, ours, ours, ours},
      {"a click on another window, ours in front", true, ours, other, nullptr},
      {"a click on our window, another in front", true, other, view, nullptr},
      {"a click with the pointer over nothing", true, ours, nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(pressed_window(c.mouse, c.foreground, c.under), c.expected) << c.what;
  ::DestroyWindow(other);
  ::DestroyWindow(ours);
}

// The core over the real Win32 host: a page's call at the user's word needs
// a press in the window, one call per press.
TEST(Win32Input, ThePagesCallAtTheUsersWordWaitsForAPressInTheWindow) {
  Harness h({lumo::app::shell_config().window}, [] { return lumo::platform::windows::make_win32_host(); });
  h.start();
  const HWND hwnd = h.on_ui([&] { return static_cast<HWND>(h.shell().native_window("main")); });
  ASSERT_TRUE(hwnd);
  h.on_ui([&] { ::SetForegroundWindow(hwnd); });
  EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); })) << "allowed without a press";

  const auto press_key = [] {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = VK_F24;  // a key nothing answers
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return ::SendInput(2, in, sizeof(INPUT)) == 2;
  };
  const auto taken = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      if (h.on_ui([&] { return h.shell().take_user_input("main"); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(press_key());
  EXPECT_TRUE(taken()) << "a key pressed in the window in front did not count";
  EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); })) << "one press, two calls";

  // A move of the mouse is nobody's word.
  INPUT move{};
  move.type = INPUT_MOUSE;
  move.mi.dx = 5;
  move.mi.dy = 5;
  move.mi.dwFlags = MOUSEEVENTF_MOVE;
  ASSERT_EQ(::SendInput(1, &move, sizeof(INPUT)), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); })) << "a mouse move counted";
}

// A window of another thread stands for another program: activation moving
// to it makes this program's windows inactive.
class OtherProgram {
 public:
  OtherProgram() {
    thread_ = std::thread([this] {
      hwnd_ = ::CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
      made_ = true;
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
      ::DestroyWindow(hwnd_);
    });
    while (!made_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~OtherProgram() {
    ::PostThreadMessageW(::GetWindowThreadProcessId(hwnd_, nullptr), WM_QUIT, 0, 0);
    thread_.join();
  }
  void to_front() { ::SetForegroundWindow(hwnd_); }

 private:
  std::thread thread_;
  std::atomic<bool> made_{false};
  HWND hwnd_ = nullptr;
};

// The mouse and keyboard devices registered for raw input, and whether each
// is sent here whichever window has the focus.
std::vector<RAWINPUTDEVICE> registered_devices() {
  UINT count = 0;
  ::GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
  std::vector<RAWINPUTDEVICE> devices(count);
  if (count && ::GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE)) == static_cast<UINT>(-1))
    return {};
  devices.resize(count);
  return devices;
}

// In the background the program takes no raw input (every move on the
// desktop would wake it); back in front, a press counts again.
TEST(Win32Input, RawInputIsTakenOnlyWhileTheProgramIsActive) {
  Harness h({lumo::app::shell_config().window}, [] { return lumo::platform::windows::make_win32_host(); });
  h.start();
  const HWND hwnd = h.on_ui([&] { return static_cast<HWND>(h.shell().native_window("main")); });
  ASSERT_TRUE(hwnd);
  const auto sinks = [] {
    const auto devices = registered_devices();
    return devices.size() == 2 && std::all_of(devices.begin(), devices.end(), [](const RAWINPUTDEVICE& d) {
             return (d.dwFlags & RIDEV_INPUTSINK) && d.hwndTarget;
           });
  };
  h.on_ui([&] { ::SetForegroundWindow(hwnd); });
  EXPECT_TRUE(eventually(sinks)) << "active, yet no raw input";

  OtherProgram other;
  other.to_front();
  EXPECT_TRUE(eventually([] { return registered_devices().empty(); })) << "still registered in the background";
  EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); }));

  // Back in front: registered again, and a key pressed there counts.
  h.on_ui([&] { ::SetForegroundWindow(hwnd); });
  EXPECT_TRUE(eventually(sinks)) << "active again, yet no raw input";
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_KEYBOARD;
  in[0].ki.wVk = in[1].ki.wVk = VK_F24;  // a key nothing answers
  in[1].ki.dwFlags = KEYEVENTF_KEYUP;
  ASSERT_EQ(::SendInput(2, in, sizeof(INPUT)), 2u);
  EXPECT_TRUE(eventually([&] { return h.on_ui([&] { return h.shell().take_user_input("main"); }); }, 3s))
      << "a key pressed after coming back did not count";
}

}  // namespace
