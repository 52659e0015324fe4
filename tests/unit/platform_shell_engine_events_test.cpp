// What the shell core decides when the engine reports a failed process, a
// request for a new window or a navigation, and how it treats the engine at
// an exit: driven through the scripted engine and host.
#include <gtest/gtest.h>

#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;
using lumo::platform::BrowserFeatures;
using lumo::platform::EngineFailure;
using lumo::platform::ProcessFailure;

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
  // A renderer that stopped answering is left alone for a while at first.
  for (const auto& c : {Case{ProcessFailure::Renderer, 1}, Case{ProcessFailure::RendererUnresponsive, 0},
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
    ASSERT_TRUE(old.navigation_to("http://127.0.0.1:51894/crash"));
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

TEST(ShellCoreProcesses, FailuresThatRepeatWithinAMinuteEndTheRunInsteadOfALoop) {
  Harness h;
  h.start();
  auto& v = h.view();
  h.on_ui([&] { hand_over(h, v); });
  for (int i = 0; i < lumo::platform::kMaxFailuresPerSpan; ++i)
    on_ui_settled(h, [&] { v.events.process_failed(ProcessFailure::Renderer); });
  EXPECT_EQ(h.on_ui([&] { return v.reloads; }), lumo::platform::kMaxFailuresPerSpan);
  EXPECT_FALSE(h.finished.load());
  h.on_ui([&] { v.events.process_failed(ProcessFailure::Renderer); });
  ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
  EXPECT_EQ(h.engine().views.at(0)->reloads, lumo::platform::kMaxFailuresPerSpan);
  EXPECT_EQ(h.outcome, "window: the page failed 4 times within a minute and was not loaded again");
  ASSERT_EQ(h.setup_failures.size(), 1u);  // shown to the user where the platform shows it
  EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested}));
}

// What a document's request for a new window opens: only what the user
// asked for from the window's own pages, and only web and mail addresses.
TEST(ShellCoreNewWindows, OnlyTheUsersRequestsFromTheWindowsOwnPagesOpenAddresses) {
  struct Case {
    std::string uri;
    bool user;
    std::string source;
    bool opens;
  };
  const std::string frame = "https://ads.example.net/frame";
  const std::vector<Case> cases = {
      {"https://orkano.ai/docs", true, kBackend, true},
      {"http://example.com/", true, "http://localhost:51894/lumo?x=1", true},
      {"mailto:help@orkano.ai", true, kBackend, true},
      {"tel:0441234567", true, kBackend, true},
      {"https://orkano.ai/docs", true, kSplash, true},
      // A script's timer, or a frame of another site, opens nothing.
      {"https://orkano.ai/docs", false, kBackend, false},
      {"https://orkano.ai/docs", true, frame, false},
      {"https://orkano.ai/docs", true, "http://127.0.0.1:51895/lumo", false},
      {"https://orkano.ai/docs", true, "null", false},
      // Where the engine cannot say which document asked, the top one's counts.
      {"https://orkano.ai/docs", true, "", true},
      // Not an address for the system's handler, or not one the open pattern takes.
      {kSplash, true, kBackend, false},
      {"lumo-ipc://localhost/app.name", true, kBackend, false},
      {"javascript:alert(1)", true, kBackend, false},
      {"file:///etc/passwd", true, kBackend, false},
      {"about:blank", true, kBackend, false},
      {"data:text/html,<b>x</b>", true, kBackend, false},
      {"ftp://example.com/", true, kBackend, false},
      {"https://", true, kBackend, false},
      // The bridge's open pattern, as for process.open: as written, a word character first.
      {"HTTPS://EXAMPLE.COM/", true, kBackend, false},
      {"tel:+41441234567", true, kBackend, false},
      {"https", true, kBackend, false},
      {"", true, kBackend, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " from " + c.source + (c.user ? " by the user" : " by a script"));
    Harness h;
    h.start();
    auto& v = h.view();
    h.on_ui([&] {
      hand_over(h, v);
      ASSERT_TRUE(v.navigation_to(kBackend));
      v.commit();
    });
    on_ui_settled(h, [&] { v.new_window(c.uri, c.user, c.source); });
    EXPECT_EQ(h.on_ui([&] { return h.opened; }),
              c.opens ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
    // No view of the engine's own was asked for.
    EXPECT_EQ(h.on_ui([&] { return h.engine().views.size(); }), 1u);
  }
}

TEST(ShellCoreNewWindows, OneOpensPerInputOfTheUsersAndOpensAreSpacedOut) {
  // Where the system reports the user's input, each input opens one address.
  {
    Harness h;
    h.input_reported = true;
    h.start();
    auto& v = h.view();
    const auto ask = [&](const std::string& uri) { on_ui_settled(h, [&] { v.new_window(uri, true, kBackend); }); };
    ask("https://orkano.ai/1");  // the engine says "user", but the window saw no input
    h.on_ui([&] { h.window().user_input(); });
    ask("https://orkano.ai/2");
    ask("https://orkano.ai/3");  // the same click, a second window.open
    EXPECT_EQ(h.on_ui([&] { return h.opened; }), std::vector<std::string>{"https://orkano.ai/2"});
    // The pop-up of a menu needs input of its own as well.
    EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); }));
    h.on_ui([&] { h.window().user_input(); });
    EXPECT_TRUE(h.on_ui([&] { return h.shell().take_user_input("main"); }));
    EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("main"); }));
    EXPECT_FALSE(h.on_ui([&] { return h.shell().take_user_input("second"); }));
  }
  // Wherever the input is not reported, one address a kOpenSpacing at most.
  {
    Harness h;
    h.start();
    auto& v = h.view();
    for (int i = 0; i < 5; ++i)
      on_ui_settled(h, [&] { v.new_window("https://orkano.ai/" + std::to_string(i), true, kBackend); });
    EXPECT_EQ(h.on_ui([&] { return h.opened; }), std::vector<std::string>{"https://orkano.ai/0"});
    EXPECT_TRUE(h.on_ui([&] { return h.shell().take_user_input("main"); }));
  }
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

// The top document stays with the window's own pages; frames go where they
// go. What the user asked for goes to the system's handler instead.
TEST(ShellCoreNavigation, TheTopDocumentStaysWithTheWindowsOwnPages) {
  struct Case {
    std::string uri;
    FrameId frame;  // 0: the top document; 1: a child frame
    bool user;
    bool allowed;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:51894/settings?tab=2#x", 0, false, true, false},
      {"http://localhost:51894/lumo", 0, true, true, false},
      // A frame's script moving the top window, without the user: nothing moves, nothing opens.
      {"https://evil.example/", 0, false, false, false},
      // A plain link to another site: the system's browser shows it.
      {"https://orkano.ai/docs", 0, true, false, true},
      {"mailto:help@orkano.ai", 0, true, false, true},
      // A dropped file, and addresses no handler gets.
      {"file:///home/user/notes.txt", 0, true, false, false},
      {"http://127.0.0.1:51895/lumo", 0, false, false, false},
      {"https://127.0.0.1:51894/lumo", 0, false, false, false},
      {"http://[::1]:51894/lumo", 0, false, false, false},
      {"about:blank", 0, false, false, false},
      {"data:text/html,<b>x</b>", 0, true, false, false},
      // Frames are the page's business.
      {"https://evil.example/", 1, false, true, false},
      {"file:///home/user/notes.txt", 1, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + (c.frame ? " in a frame" : " at the top") + (c.user ? " by the user" : ""));
    Harness h;
    h.start();
    auto& v = h.view();
    h.on_ui([&] {
      hand_over(h, v);
      ASSERT_TRUE(v.navigation_to(kBackend));
      v.commit();
      v.top_address = kBackend;
    });
    const FrameId frame = c.frame ? h.on_ui([&] { return v.add_frame(); }) : kTopFrame;
    EXPECT_EQ(h.on_ui([&] { return v.navigation_to(c.uri, frame, c.user); }), c.allowed);
    h.on_ui([&] { h.settle(); });
    EXPECT_EQ(h.on_ui([&] { return h.opened; }),
              c.opens ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
  }
}

// An engine that asks before it knows the frame: a link the user followed
// from the window's own pages to another site is settled at once (the
// system's handler gets it); everything else waits to be asked for the top.
TEST(ShellCoreNavigation, ALinkTheUserFollowedAwayFromTheAppIsSettledBeforeTheFrameIsKnown) {
  using lumo::platform::kFrameNotKnown;
  using lumo::platform::NavigationRequest;
  struct Case {
    std::string uri;
    bool user;
    std::string initiator;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://orkano.ai/docs", true, "http://127.0.0.1:51894/lumo", false},
      {"https://orkano.ai/docs", true, "http://localhost:51894/", false},
      // A frame's own links, a script's navigations, and addresses of the app's go on.
      {"https://orkano.ai/docs", true, "https://ads.example.net/frame", true},
      {"https://orkano.ai/docs", false, "http://127.0.0.1:51894/lumo", true},
      {"https://orkano.ai/docs", true, "", true},
      {"http://127.0.0.1:51894/settings", true, "http://127.0.0.1:51894/lumo", true},
      {kSplash, true, "http://127.0.0.1:51894/lumo", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " from " + c.initiator + (c.user ? " by the user" : ""));
    Harness h;
    h.start();
    auto& v = h.view();
    h.on_ui([&] { hand_over(h, v); });
    h.on_ui([&] {
      ASSERT_TRUE(v.navigation_to(kBackend));
      v.commit();
    });
    const NavigationRequest asked{kFrameNotKnown, c.uri, c.user, kBackend, c.initiator};
    EXPECT_EQ(h.on_ui([&] { return v.events.navigation_allowed(asked); }), c.allowed);
    h.on_ui([&] { h.settle(); });
    EXPECT_EQ(h.on_ui([&] { return h.opened; }),
              c.allowed ? std::vector<std::string>{} : std::vector<std::string>{c.uri});
    // Nothing of the top document's state moved: the splash is still refused after the hand-over.
    EXPECT_FALSE(h.on_ui([&] { return v.navigation_to(kSplash); }));
  }
}

TEST(ShellCoreNavigation, TheSplashGoesOnlyToTheShellsOwnLoads) {
  Harness h;
  h.start();
  auto& v = h.view();
  h.on_ui([&] {
    ASSERT_TRUE(v.navigation_to(kSplash));
    v.commit();
    // A page of another site does not replace the splash either.
    EXPECT_FALSE(v.navigation_to("https://evil.example/"));
  });
  ASSERT_TRUE(h.shell().navigate("main", "http://127.0.0.1:51894/lumo"));
  h.on_ui([&] { EXPECT_TRUE(v.navigation_to("http://127.0.0.1:51894/lumo")); });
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
  const BrowserFeatures release = lumo::platform::browser_features(true);
  EXPECT_FALSE(release.accelerator_keys || release.zoom || release.status_bar || release.context_menus ||
               release.devtools);
  const BrowserFeatures debug = lumo::platform::browser_features(false);
  EXPECT_TRUE(debug.accelerator_keys && debug.zoom && debug.status_bar && debug.context_menus && debug.devtools);

  // The view is given this build's choice; the developer tools still open on the granted call.
  Harness h;
  h.start();
  auto& v = h.view();
  const auto given = v.settings.features;
  const auto expected = lumo::platform::browser_features(lumo::platform::kReleaseBuild);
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
    if (from_ui) h.on_ui([&] { h.shell().drain_and_close(); });
    else std::thread([&] { h.shell().drain_and_close(); }).join();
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
