// The WebView2 adapter's frames and navigation: each frame's own message
// pipe, history kept off the splash, and new windows.
#include "windows/webview2_adapter/run.hpp"

namespace {

using namespace lumo::wv2test;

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

}  // namespace
