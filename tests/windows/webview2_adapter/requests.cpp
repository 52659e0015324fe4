// The WebView2 adapter's resource requests: the calls' origins and answers,
// and large bodies read over turns of the loop.
#include "windows/webview2_adapter/run.hpp"

namespace {

using namespace lumo::wv2test;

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

}  // namespace
