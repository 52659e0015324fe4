// The loop queue: work posted from any thread runs on the queue's own thread
// from its message loop, in order, and work posted while earlier work runs
// waits for a turn of its own (messages in between are handled first).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/base/loop_queue.hpp"

namespace {

using lumo::platform::windows::LoopQueue;

// Runs this thread's loop until `done` holds or `limit` passes.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  MSG msg;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return done();
}

// A window whose messages are recorded, to see where they fall among the queue's work.
std::vector<std::string>* g_seen = nullptr;
LRESULT CALLBACK record_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP + 7 && g_seen) {
    g_seen->push_back("message");
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(LoopQueue, WorkFromOtherThreadsRunsHereInOrder) {
  LoopQueue queue;
  ASSERT_TRUE(queue.ready());
  const DWORD here = ::GetCurrentThreadId();
  std::vector<int> ran;
  bool elsewhere = false;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      queue.post([&, i] {
        if (::GetCurrentThreadId() != here) elsewhere = true;
        ran.push_back(i);
      });
  });
  poster.join();
  ASSERT_TRUE(pump_until([&] { return ran.size() == 50; }));
  EXPECT_FALSE(elsewhere) << "work ran off the queue's thread";
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
}

TEST(LoopQueue, WorkPostedFromWorkWaitsForATurnOfItsOwn) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &record_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LumoLoopQueueTest";
  ::RegisterClassW(&wc);
  const HWND window =
      ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_TRUE(window);
  std::vector<std::string> seen;
  g_seen = &seen;
  LoopQueue queue;
  queue.post([&] {
    seen.push_back("first");
    ::PostMessageW(window, WM_APP + 7, 0, 0);
    queue.post([&] { seen.push_back("from first"); });
  });
  queue.post([&] { seen.push_back("second"); });
  ASSERT_TRUE(pump_until([&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "message", "from first"}));
  g_seen = nullptr;
  ::DestroyWindow(window);
}

TEST(LoopQueue, ClearedOrGoneWorkNeverRuns) {
  bool ran = false;
  {
    LoopQueue queue;
    queue.post([&] { ran = true; });
    queue.clear();
    bool after = false;
    queue.post([&] { after = true; });
    ASSERT_TRUE(pump_until([&] { return after; })) << "the queue stopped after a clear";
    EXPECT_FALSE(ran) << "cleared work ran";
    queue.post([&] { ran = true; });
  }
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(ran) << "work of a queue that went ran";
}

}  // namespace
