// The shell core's run sequence, driven through a scripted engine and host:
// the windows and views it asks for, run events and exit paths, setup
// failures, keyboard focus, and the window operations table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;
using lumo::platform::EngineFailure;

TEST(ShellCore, TheConfiguredWindowAndWhatTheEngineIsGiven) {
  Harness h;
  h.start();
  auto& w = h.window();
  EXPECT_EQ(w.settings.label, "main");
  EXPECT_EQ(w.settings.title, "Orkano Lumo");
  EXPECT_EQ(w.settings.width, 1280);
  EXPECT_EQ(w.settings.height, 800);

  // The engine: profile under the user's data folder, both schemes.
  const auto& o = *h.engine().options;
  EXPECT_EQ(o.user_data_folder.filename(), "ai.orkano.lumo");
  ASSERT_EQ(o.schemes.size(), 2u);
  EXPECT_EQ(o.schemes[0].scheme, "lumo");
  EXPECT_TRUE(o.schemes[0].allowed_origins.empty());
  EXPECT_EQ(o.schemes[1].scheme, "lumo-ipc");
  EXPECT_EQ(o.schemes[1].allowed_origins, std::vector<std::string>{"*"});
  for (const auto& s : o.schemes) EXPECT_TRUE(s.treat_as_secure && s.has_authority) << s.scheme;

  // The view: in the window, the splash page first, the bridge with this
  // run's key, the filters, the background, bounds that fill the client area.
  auto& v = h.view();
  EXPECT_EQ(v.window, h.on_ui([&] { return h.shell().native_window("main"); }));
  EXPECT_EQ(v.navigations, std::vector<std::string>{"lumo://localhost/index.html"});
  EXPECT_EQ(v.settings.document_script, "window.__key = \"" + h.shell().key() + "\";");
  EXPECT_TRUE(std::regex_match(h.shell().key(), std::regex("[A-Za-z0-9]{40}")));
  EXPECT_EQ(v.settings.request_filters, (std::vector<std::string>{"lumo://*", "lumo-ipc://*"}));
  EXPECT_EQ(std::vector<int>(v.settings.background, v.settings.background + 3), (std::vector<int>{24, 24, 24}));
  ASSERT_TRUE(v.bounds);
  EXPECT_EQ(v.bounds->width, 1280);
  EXPECT_EQ(v.bounds->height, 800);

  // A resize reaches the view.
  h.on_ui([&] { w.events.resized({0, 0, 1000, 700}); });
  EXPECT_EQ(h.on_ui([&] { return v.bounds->height; }), 700);
  // Navigations asked for from any thread reach the view; an unknown window fails at once.
  ASSERT_TRUE(h.shell().navigate("main", "http://127.0.0.1:51894/lumo"));
  EXPECT_EQ(h.on_ui([&] { return v.navigations.back(); }), "http://127.0.0.1:51894/lumo");
  EXPECT_FALSE(h.shell().navigate("nope", "http://127.0.0.1:1/"));
}

// A window goes on screen once its view has been asked for its first page
// where the view comes at once (a WebKitGTK view shown earlier blocks its
// first paint for half a second), and at once where the view comes later
// (WebView2), so the user sees the window while the engine starts.
TEST(ShellCore, AWindowIsShownAfterItsViewHasItsFirstPageOrWhileTheViewIsMade) {
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "view at once" : "view later");
    Harness h;
    h.views_at_once = at_once;
    h.start();
    const auto [shown, navigated] = h.on_ui([&] {
      return std::pair{h.window().shown_at, h.view().navigated_at.at(0)};
    });
    ASSERT_NE(shown, 0u);
    if (at_once) EXPECT_GT(shown, navigated);
    else EXPECT_LT(shown, navigated);
    EXPECT_EQ(h.on_ui([&] { return h.shell().window_call("main", "window.is_visible", {}); }).value(), true);
  }
  // A window configured hidden stays so.
  auto hidden = lumo::app::shell_config().window;
  hidden.visible = false;
  Harness h({hidden});
  h.start();
  EXPECT_EQ(h.on_ui([&] { return h.window().shown_at; }), 0u);
}

TEST(ShellCore, RunEventsAndTheExitPaths) {
  {  // Closing the last window: the exit request, then the end of the loop.
    Harness h;
    h.start([&] {
      EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});  // windows first, then the setup step
      return Result<void>();
    });
    EXPECT_TRUE(h.shell().has_window("main"));
    h.on_ui([&] { h.window().events.close_requested(); });
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "");
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_TRUE(h.view().closed);
    EXPECT_TRUE(h.window().destroyed);
  }
  {  // The system asks the program to end: the same.
    Harness h;
    h.start();
    h.fake_host().end_session();
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  }
  {  // Two windows: closing one is not an exit request; request_exit is, once.
    Harness h({lumo::app::shell_config().window, second_window()});
    h.start();
    ASSERT_EQ(h.engine().views.size(), 2u);
    h.on_ui([&] { h.window(1).events.close_requested(); });
    EXPECT_FALSE(h.shell().has_window("second"));
    EXPECT_TRUE(h.view(1).closed);
    EXPECT_TRUE(h.window(1).destroyed);
    EXPECT_TRUE(h.shell().has_window("main"));
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    h.shell().request_exit();
    h.shell().request_exit();
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.events(), (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
    EXPECT_FALSE(h.shell().has_window("main"));
  }
  {  // The setup step fails: its error is the run's, the loop does not start.
    Harness h;
    h.start([] { return Result<void>(lumo::fail("error encountered during setup hook: no backend")); });
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "error encountered during setup hook: no backend");
    EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
    EXPECT_TRUE(h.view().closed);
  }
  {  // The setup step throws: the same, with what it threw.
    Harness h;
    h.start([]() -> Result<void> { throw std::runtime_error("boom"); });
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_EQ(h.outcome, "boom");
  }
}

// The engine or a window cannot be had: the run fails with "window: …" before
// any run event, and the platform is told the engine's error (to show it).
TEST(ShellCore, SetupFailuresEndTheRunAndAreToldOnce) {
  struct Case {
    const char* what;
    std::optional<EngineError> start_error, view_error;
    std::optional<std::string> window_error;
    std::string outcome;
    bool told;
  };
  const EngineError missing{EngineFailure::RuntimeMissing, "no WebView2 Runtime is installed"};
  const EngineError locked{EngineFailure::Other, "the user data folder is locked"};
  const Case cases[] = {
      {"runtime missing at start", missing, std::nullopt, std::nullopt, "window: no WebView2 Runtime is installed",
       true},
      {"runtime missing at the view", std::nullopt, missing, std::nullopt, "window: no WebView2 Runtime is installed",
       true},
      {"another engine failure", std::nullopt, locked, std::nullopt, "window: the user data folder is locked", true},
      {"no window", std::nullopt, std::nullopt, "window: cannot create window main",
       "window: cannot create window main", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.start_error = c.start_error;
    h.view_error = c.view_error;
    h.window_error = c.window_error;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.finished.load(); }, 10s));
    EXPECT_FALSE(h.ready_ran);
    EXPECT_EQ(h.outcome, c.outcome);
    EXPECT_TRUE(h.events().empty());
    ASSERT_EQ(h.setup_failures.size(), c.told ? 1u : 0u);
    if (c.told) {
      const EngineError& e = c.start_error ? *c.start_error : *c.view_error;
      EXPECT_EQ(h.setup_failures[0].kind, e.kind);
      EXPECT_EQ(h.setup_failures[0].text, e.text);
    }
  }
}

// Typing goes to the page: when the view is ready, whenever the user brings
// the window back, and when a second launch asks this copy to show itself.
TEST(ShellCore, KeyboardFocusFollowsTheWindow) {
  Harness h({lumo::app::shell_config().window, second_window()});
  h.start();
  auto& v = h.view(0);
  EXPECT_EQ(h.on_ui([&] { return v.focused; }), 1) << "focus on ready";
  EXPECT_EQ(h.on_ui([&] { return h.view(1).focused; }), 0) << "a hidden window takes no focus";
  h.on_ui([&] { h.window(0).events.activated(); });
  EXPECT_EQ(h.on_ui([&] { return v.focused; }), 2) << "focus on activation";
  h.on_ui([&] { h.window(0).flags[WindowFlag::Minimized] = true; });
  const auto shown = h.on_ui([&] { return h.shell().bring_forward("main", "x_TIME5"); });
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(h.on_ui([&] { return h.window(0).brought_forward; }), std::vector<std::string>{"x_TIME5"});
  EXPECT_EQ(h.on_ui([&] { return v.focused; }), 3) << "focus after a second launch's show";
  EXPECT_EQ(h.on_ui([&] { return h.shell().bring_forward("nope", ""); }).error(), "window not found");
  // Showing the window is the program's question, not a page's operation.
  EXPECT_EQ(h.on_ui([&] {
               return h.shell().window_call("main", "shell.show", {{"startup_id", "x"}});
             }).error(),
            "unknown window operation shell.show");
  EXPECT_EQ(h.on_ui([&] { return h.window(0).brought_forward.size(); }), 1u);
}

TEST(ShellCore, WindowOperationsAreOneTableOverTheWindow) {
  Harness h({lumo::app::shell_config().window, second_window()});
  h.start();
  const auto q = [&](const std::string& op, const json& args = json::object()) {
    return h.on_ui([&] { return h.shell().window_call("main", op, args); });
  };
  h.on_ui([&] {
    auto& w = h.window();
    w.flags[WindowFlag::Decorated] = true;
    w.flags[WindowFlag::Closable] = true;
    w.dark = true;
  });
  EXPECT_EQ(q("window.title").value(), "Orkano Lumo");
  EXPECT_EQ(q("window.theme").value(), "dark");
  EXPECT_EQ(q("window.outer_position").value(), (json{{"x", 10}, {"y", 20}}));
  EXPECT_EQ(q("window.inner_position").value(), (json{{"x", 12}, {"y", 50}}));
  EXPECT_EQ(q("webview.position").value(), (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(q("window.inner_size").value(), (json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(q("webview.size").value(), q("window.inner_size").value());
  EXPECT_EQ(q("window.outer_size").value(), (json{{"width", 1284}, {"height", 832}}));
  EXPECT_EQ(q("window.scale_factor").value(), 1.0);
  EXPECT_EQ(q("window.cursor_position").value(), (json{{"x", 5}, {"y", 6}}));
  const json one = {{"name", "one"},
                    {"position", {{"x", 0}, {"y", 0}}},
                    {"size", {{"width", 1920}, {"height", 1080}}},
                    {"scaleFactor", 1.0}};
  const json two = {{"name", nullptr},
                    {"position", {{"x", 1920}, {"y", 0}}},
                    {"size", {{"width", 2560}, {"height", 1440}}},
                    {"scaleFactor", 1.5}};
  EXPECT_EQ(q("window.current_monitor").value(), one);
  EXPECT_EQ(q("window.primary_monitor").value(), one);
  EXPECT_EQ(q("window.available_monitors").value(), json::array({one, two}));
  EXPECT_EQ(q("window.monitor_from_point", {{"x", 2000}, {"y", 10}}).value(), two);
  // Whatever the page sends: another type or a number out of range reads as 0.
  EXPECT_EQ(q("window.monitor_from_point", {{"x", "not a number"}, {"y", 1e300}}).value(), one);
  EXPECT_EQ(q("window.monitor_from_point", {{"x", -5}, {"y", -5}}).value(), nullptr);
  EXPECT_EQ(q("window.is_decorated").value(), true);
  EXPECT_EQ(q("window.is_closable").value(), true);
  EXPECT_EQ(q("window.is_visible").value(), true);
  EXPECT_EQ(q("window.is_resizable").value(), true);
  EXPECT_EQ(q("window.is_always_on_top").value(), false);
  EXPECT_EQ(q("window.is_fullscreen").value(), false);
  EXPECT_EQ(q("window.is_maximized").value(), false);
  ASSERT_TRUE(q("window.toggle_maximize").ok());
  EXPECT_EQ(q("window.is_maximized").value(), true);
  EXPECT_EQ(h.on_ui([&] { return h.window().maximize_toggles; }), 1);
  ASSERT_TRUE(q("webview.toggle_devtools").ok());
  EXPECT_EQ(h.on_ui([&] { return h.view().devtools; }), 1);
  EXPECT_EQ(q("window.list").value(), json::array({"main", "second"}));
  EXPECT_EQ(h.on_ui([&] { return h.shell().window_labels(); }), (std::vector<std::string>{"main", "second"}));
  EXPECT_EQ(q("webview.list").value(),
            json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"second","windowLabel":"second"}])"));
  EXPECT_EQ(q("window.activity_name").error(), "this operation is only available on mobile");
  EXPECT_EQ(q("window.scene_identifier").error(), "this operation is only available on mobile");
  EXPECT_EQ(q("window.fly").error(), "unknown window operation window.fly");
  EXPECT_EQ(h.on_ui([&] { return h.shell().window_call("nope", "window.title", {}); }).error(), "window not found");
  // The list needs no window of its own.
  EXPECT_EQ(h.on_ui([&] { return h.shell().window_call("nope", "window.list", {}); }).value(),
            json::array({"main", "second"}));
  EXPECT_EQ(h.on_ui([&] { return h.shell().native_window("nope"); }), nullptr);
}

}  // namespace
