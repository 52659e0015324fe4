#pragma once
// A window owned by the calling thread, for threads that only wait for
// messages: the thread's queue, the window with its owner in the user data,
// and the loop.
#include <windows.h>

namespace lumo::platform::windows {

// Makes the calling thread's message queue, so WM_QUIT posted to the thread
// before its window exists is not lost.
inline void make_message_queue() {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
}

// Registering the class again fails harmlessly, so several owners in one
// process may share it. Null when no window can be made.
inline HWND create_thread_window(const wchar_t* window_class, const wchar_t* title, DWORD style, HWND parent,
                                 WNDPROC proc, void* owner) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = window_class;
  ::RegisterClassExW(&wc);
  HWND hwnd = ::CreateWindowExW(0, window_class, title, style, 0, 0, 0, 0, parent, nullptr, wc.hInstance, nullptr);
  if (hwnd) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
  return hwnd;
}

// Runs until WM_QUIT, then destroys the window.
inline void run_thread_window(HWND hwnd) {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::DestroyWindow(hwnd);
}

}  // namespace lumo::platform::windows
