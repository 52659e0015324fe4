// What the shell core decides when the engine reports a failed process, a
// request for a new window or a navigation, and how it treats the engine at
// an exit: driven through the scripted engine and host.
#include <gtest/gtest.h>

#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;
using lumo::platform::shell::BrowserFeatures;
using lumo::platform::shell::EngineFailure;
using lumo::platform::shell::ProcessFailure;

constexpr char kBackend[] = "http://127.0.0.1:51894/lumo";
constexpr char kSplash[] = "lumo://localhost/index.html";

// UI thread: the splash's load starts, then the backend's page takes over.
void hand_over(Harness& h, FakeViewState& v) {
  ASSERT_TRUE(v.navigation_to(kSplash));
  v.commit();
  ASSERT_TRUE(h.shell().navigate("main", kBackend));
}

// Runs `fn` on the UI thread, then lets what it posted run.
template <class F>
void on_ui_settled(Harness& h, F fn) {
  h.on_ui(fn);
  h.on_ui([&] { h.settle(); });
}

TEST(ShellCoreProcesses, ARendererFailureLoadsThePageAgain) {
  struct Case {
    ProcessFailure kind;
    int reloads;
  };
  for (const auto& c : {Case{ProcessFailure::Renderer, 1}, Case{ProcessFailure::RendererUnresponsive, 1},
                        Case{ProcessFailure::FrameRenderer, 1}, Case{ProcessFailure::Other, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Harness h;
    h.start();
    auto& v = h.view();
    Page top(&v, kTopFrame, kBackend);
    h.on_ui([&] { ASSERT_TRUE(ask_channel(top, h.shell().key())); });
    on_ui_settled(h, [&] { v.events.process_failed(c.kind); });
    EXPECT_EQ(h.on_ui([&] { return v.reloads; }), c.reloads);
    // The same view stays; the documents went with their renderer (and only then).
    EXPECT_EQ(h.on_ui([&] { return h.engine().views.size(); }), 1u);
    EXPECT_FALSE(h.on_ui([&] { return v.closed; }));
    EXPECT_EQ(h.on_ui([&] { return h.gone.size(); }), c.reloads ? 1u : 0u);
  }
}

TEST(ShellCoreProcesses, TheBrowserProcessEndsAndTheViewIsMadeAgainInTheSameWindow) {
  Harness h;
  h.start();
  auto& old = h.view();
  Page top(&old, kTopFrame, kBackend);
  h.on_ui([&] {
    hand_over(h, old);
    ASSERT_TRUE(old.navigation_to(kBackend));
    old.commit();
    old.add_frame();
    ASSERT_TRUE(ask_channel(top, h.shell().key()));
    // What brought the engine down started and never committed: not loaded again.
    ASSERT_TRUE(old.navigation_to("edge://inducebrowsercrashforrealz"));
  });
  const int focused_before = h.on_ui([&] { return old.focused; });
  on_ui_settled(h, [&] { old.events.process_failed(ProcessFailure::Browser); });
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return h.engine().views.size() == 2; }); }));
  h.on_ui([&] { h.settle(); });
  auto& fresh = *h.on_ui([&] { return h.engine().views.at(1); });
  EXPECT_TRUE(h.on_ui([&] { return old.closed; }));
  EXPECT_EQ(fresh.window, old.window);
  EXPECT_EQ(fresh.settings.document_script, old.settings.document_script);
  EXPECT_EQ(fresh.settings.request_filters, old.settings.request_filters);
  // The address the user was at, loaded again; the keys go to it.
  EXPECT_EQ(h.on_ui([&] { return fresh.navigations; }), std::vector<std::string>{kBackend});
  EXPECT_TRUE(h.on_ui([&] { return fresh.bounds.has_value(); }));
  EXPECT_GT(h.on_ui([&] { return fresh.focused; }), 0);
  EXPECT_EQ(h.on_ui([&] { return old.focused; }), focused_before);
  // Nothing of the old documents is left; the new one opens its channel and hears.
  EXPECT_EQ(h.on_ui([&] { return h.gone; }), std::vector<std::uint64_t>{top.document});
  EXPECT_EQ(h.on_ui([&] { return h.shell().channel_stats(); }), (ShellCore::ChannelStats{0, 0, 0}));
  Page again(&fresh, kTopFrame, kBackend);
  play_pages(h.shell(), fresh, {&again});
  const std::uint64_t id = h.on_ui([&] { return view_id(h, fresh); });
  h.on_ui([&] { ASSERT_TRUE(listens(h, id, again)); });
  h.shell().emit("updater:state", status(1));
  EXPECT_TRUE(eventually([&] { return h.on_ui([&] { return again.payloads.size() == 1; }); }));
  // Still no way back to the splash in the new view.
  EXPECT_FALSE(h.on_ui([&] { return fresh.navigation_to(kSplash); }));
  EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
}

TEST(ShellCoreProcesses, AViewThatCannotBeMadeAgainEndsTheRunAsASetupFailureDoes) {
  Harness h;
  h.start();
  auto& v = h.view();
  h.on_ui([&] {
    hand_over(h, v);
    h.engine().view_error = EngineError{EngineFailure::Other, "the WebView2 environment failed: gone"};
  });
  h.on_ui([&] { v.events.process_failed(ProcessFailure::Browser); });
  ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
  EXPECT_EQ(h.outcome, "window: the WebView2 environment failed: gone");
  ASSERT_EQ(h.setup_failures.size(), 1u);  // the user is told, not only the terminal
  EXPECT_EQ(h.setup_failures[0].text, "the WebView2 environment failed: gone");
  // The exit request is what ends the backend; no blank window stays.
  EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested}));
  EXPECT_TRUE(h.window().destroyed);
  EXPECT_FALSE(h.shell().has_window("main"));
}

TEST(ShellCoreNewWindows, WebAndMailAddressesGoToTheSystemAndNothingElseOpens) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://orkano.ai/docs", true},
      {"http://example.com/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:help@orkano.ai", true},
      {"tel:+41441234567", true},
      {kSplash, false},
      {"lumo-ipc://localhost/app.name", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.com/", false},
      {"https", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string uri = c.first;
    const bool opens = c.second;
    SCOPED_TRACE(uri);
    const std::size_t before = h.on_ui([&] { return h.opened.size(); });
    on_ui_settled(h, [&] { v.events.new_window_requested(uri); });
    const auto opened = h.on_ui([&] { return h.opened; });
    if (opens) {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), uri);
    } else {
      EXPECT_EQ(opened.size(), before);
    }
  }
  // No view of the engine's own was asked for.
  EXPECT_EQ(h.on_ui([&] { return h.engine().views.size(); }), 1u);
}

TEST(ShellCoreNavigation, NoWayBackToTheSplashAfterTheHandOver) {
  Harness h;
  h.start();
  auto& v = h.view();
  h.on_ui([&] {
    // Before the hand-over the splash may load again (a reload of the splash).
    EXPECT_TRUE(v.navigation_to(kSplash));
    v.commit();
    EXPECT_TRUE(v.navigation_to(kSplash));
    v.commit();
  });
  ASSERT_TRUE(h.shell().navigate("main", kBackend));
  h.on_ui([&] {
    EXPECT_TRUE(v.navigation_to(kBackend));
    v.commit();
    // Back by key, mouse button or menu: refused, whatever the spelling.
    EXPECT_FALSE(v.navigation_to(kSplash));
    EXPECT_FALSE(v.navigation_to("lumo://localhost/"));
    EXPECT_FALSE(v.navigation_to("LUMO://localhost/index.html"));
    // Other pages, and frames, go where they go.
    EXPECT_TRUE(v.navigation_to("http://127.0.0.1:51894/settings"));
    v.commit();
    const FrameId frame = v.add_frame();
    EXPECT_TRUE(v.navigation_to(kSplash, frame));
  });
  // The shell's own load of the splash still goes, once.
  ASSERT_TRUE(h.shell().navigate("main", kSplash));
  h.on_ui([&] {
    EXPECT_EQ(v.navigations.back(), kSplash);
    EXPECT_TRUE(v.navigation_to(kSplash));
    v.commit();
    EXPECT_TRUE(v.navigation_to(kBackend));
    v.commit();
    EXPECT_FALSE(v.navigation_to(kSplash));
  });
}

TEST(ShellCoreNavigation, ARefusedNavigationHoldsNothingBack) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top(&v, kTopFrame, kBackend);
  play_pages(h.shell(), v, {&top});
  const std::uint64_t id = h.on_ui([&] { return view_id(h, v); });
  h.on_ui([&] {
    hand_over(h, v);
    ASSERT_TRUE(v.navigation_to(kBackend));
    v.commit();
    ASSERT_TRUE(listens(h, id, top));
    EXPECT_FALSE(v.navigation_to(kSplash));
  });
  // The page stays and keeps hearing its events: the refused navigation
  // never started, so its documents are not held for a new one.
  h.shell().emit("updater:state", status(7));
  EXPECT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads; }) == statuses(7, 8); }));
  EXPECT_TRUE(h.on_ui([&] { return h.gone.empty(); }));
}

TEST(ShellCoreFeatures, ReleaseBuildsOfferNoBrowserFeatures) {
  const BrowserFeatures release = lumo::platform::shell::browser_features(true);
  EXPECT_FALSE(release.accelerator_keys || release.zoom || release.status_bar || release.context_menus ||
               release.devtools);
  const BrowserFeatures debug = lumo::platform::shell::browser_features(false);
  EXPECT_TRUE(debug.accelerator_keys && debug.zoom && debug.status_bar && debug.context_menus && debug.devtools);

  // The view is given this build's choice; the developer tools still open on the granted call.
  Harness h;
  h.start();
  auto& v = h.view();
  const auto given = v.settings.features;
  const auto expected = lumo::platform::shell::browser_features(lumo::platform::shell::kReleaseBuild);
  EXPECT_EQ(given.devtools, expected.devtools);
  EXPECT_EQ(given.accelerator_keys, expected.accelerator_keys);
  EXPECT_EQ(given.zoom, expected.zoom);
  EXPECT_EQ(given.status_bar, expected.status_bar);
  EXPECT_EQ(given.context_menus, expected.context_menus);
  ASSERT_TRUE(h.on_ui([&] { return h.shell().window_call("main", "webview.toggle_devtools", json::object()); }));
  EXPECT_EQ(h.on_ui([&] { return v.devtools; }), 1);
}

TEST(ShellCoreExit, TheCleanUpWaitsBoundedForTheEngineAfterClosingItsViews) {
  for (const bool from_ui : {false, true}) {
    SCOPED_TRACE(from_ui ? "on the UI thread" : "from another thread");
    Harness h;
    h.start();
    h.engine().exits_in_time = false;  // the fake does not wait: the bound is what it is given
    if (from_ui) h.on_ui([&] { h.shell().exit_cleanup(); });
    else std::thread([&] { h.shell().exit_cleanup(); }).join();
    h.cleaned = true;
    const auto waits = h.on_ui([&] { return h.engine().exit_waits; });
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(waits[0].views_closed) << "the engine is waited for only once its views are closed";
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(waits[0].deadline - waits[0].asked);
    EXPECT_NEAR(static_cast<double>(bound.count()), 3000.0, 100.0);
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
  }
}

}  // namespace
