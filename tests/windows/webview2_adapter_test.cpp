// The WebView2 adapter, the shell core and the Win32 host as the product
// runs them, against the runtime double (tests/doubles/windows/webview2_runtime,
// built as the WebView2Loader.dll beside these tests). The double plays the
// runtime's documented contract and records where the adapter breaks it;
// every run ends with nothing of the double's left referenced and no handler
// left registered.
// The engine's own tests are here; those of the requests, the frames and the
// view beside it, in webview2_adapter/, built into the same program.
#include "windows/webview2_adapter/run.hpp"

namespace {

using namespace lumo::wv2test;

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
  run.on_ui([&] { runtime().post_message(0, 0, json{{"lumoChannel", true}, {"key", key}, {"request", "r1"}}.dump()); });
  run.settle();
  const auto posted = run.view().posted;
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].second)["request"], "r1");
  // Without ICoreWebView2_4 no frame is reported: a frame's message goes nowhere.
  run.on_ui([] { runtime().add_frame(0, 0, "http://127.0.0.1:8000/frame.html"); });
  run.settle();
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
