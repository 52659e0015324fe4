// The shell core's page bridge, driven through a scripted engine and host:
// calls attributed by the engine's Origin header, the key, the answers and
// when they are given, what a failing call or request leaves behind, assets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/shell/call_body.hpp"
#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;
TEST(ShellCore, CallsAreAttributedByTheEnginesOriginHeader) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  h.on_ui([&] { v.commit(); });

  struct Case {
    const char* what;
    std::optional<std::string> origin;
    std::string body;
    std::string expect_origin;
    bool key_ok;
  };
  const Case cases[] = {
      {"the splash page", "lumo://localhost", keyed(key, {{"a", 1}}), "lumo://localhost", true},
      {"the backend's page", "http://127.0.0.1:51894", keyed(key), "http://127.0.0.1:51894", true},
      {"no Origin header", std::nullopt, keyed(key), "null", true},
      {"a wrong key", "lumo://localhost", keyed(std::string(key[0] == 'x' ? "y" : "x") + key.substr(1)),
       "lumo://localhost", false},
      {"no body", "lumo://localhost", "", "lumo://localhost", false},
      // The body cannot name the caller.
      {"an origin in the body", "https://evil.test",
       nlohmann::json{{"key", key}, {"args", nlohmann::json::object()}, {"origin", "lumo://localhost"}}.dump(),
       "https://evil.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = h.on_ui([&] {
      h.calls.clear();
      v.request(ipc("app.name", c.origin, c.body));
      h.settle();
      return h.calls.at(0);
    });
    EXPECT_EQ(call.origin, c.expect_origin);
    EXPECT_EQ(call.key_ok, c.key_ok);
    EXPECT_EQ(call.window, "main");
    EXPECT_EQ(call.command, "app.name");
  }
  auto args = h.on_ui([&] {
    h.calls.clear();
    v.request(ipc("event%2Elisten", "lumo://localhost", keyed(key, {{"event", "updater:state"}, {"handler", 7}})));
    h.settle();
    return h.calls.at(0);
  });
  EXPECT_EQ(args.command, "event.listen");
  EXPECT_EQ(args.args, (nlohmann::json{{"event", "updater:state"}, {"handler", 7}}));
  EXPECT_NE(args.view, 0u);

  // Trap 1: the shell starts a navigation while the old page still calls; the
  // view's address is not the caller.
  ASSERT_TRUE(h.shell().navigate("main", "http://127.0.0.1:51894/lumo"));
  auto late = h.on_ui([&] {
    h.calls.clear();
    EXPECT_EQ(v.navigations.back(), "http://127.0.0.1:51894/lumo");
    v.request(ipc("app.name", "lumo://localhost", keyed(key)));
    h.settle();
    return h.calls.at(0);
  });
  EXPECT_EQ(late.origin, "lumo://localhost");
  // Trap 2: a frame of another origin inside the backend's page.
  auto framed = h.on_ui([&] {
    h.calls.clear();
    v.commit();
    v.request(ipc("app.name", "https://ads.example.test", keyed(key)));
    h.settle();
    return h.calls.at(0);
  });
  EXPECT_EQ(framed.origin, "https://ads.example.test");
}

TEST(ShellCore, TheReplyProtocol) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();

  // Only POST reaches the handler.
  auto refused = h.on_ui([&] {
    auto slot = v.request(ipc("app.name", "lumo://localhost", keyed(key), "GET"));
    EXPECT_TRUE(h.calls.empty());
    return *slot;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);

  struct Case {
    ReplyKind kind;
    nlohmann::json value;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {ReplyKind::Ok, "Orkano Lumo", 200, R"({"ok":true,"value":"Orkano Lumo"})"},
      {ReplyKind::Ok, nullptr, 200, R"({"ok":true,"value":null})"},
      {ReplyKind::Err, "command x not found", 200, R"({"ok":false,"error":"command x not found"})"},
      {ReplyKind::Dropped, nullptr, 204, ""},
  };
  for (const auto& c : cases) {
    // Answered later, from another thread, twice: the first answer counts.
    auto slot = h.on_ui([&] {
      h.replies.clear();
      return v.request(ipc("app.name", "http://127.0.0.1:51894", keyed(key)));
    });
    EXPECT_FALSE(h.on_ui([&] { return slot->has_value(); }));
    Reply reply = h.on_ui([&] { return h.replies.at(0); });
    std::thread([&] {
      reply(c.kind, c.value);
      reply(ReplyKind::Err, "again");
    }).join();
    ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return slot->has_value(); }); }, 5s));
    const auto r = h.on_ui([&] { return **slot; });
    EXPECT_EQ(r.status, c.status);
    if (c.body.empty()) EXPECT_EQ(r.body, "");
    else EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(c.body)) << r.body;
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:51894");
  }
}

TEST(ShellCore, AssetsAreAnsweredFromTheEmbeddedSet) {
  Harness h;
  h.start();
  auto& v = h.view();
  const auto ask = [&](const std::string& uri) {
    return h.on_ui([&] {
      ResourceRequest r;
      r.method = "GET";
      r.uri = uri;
      return **v.request(r);
    });
  };
  const auto index = ask("lumo://localhost/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(header(index, "Content-Type"), "text/html");
  EXPECT_EQ(index.body, std::string(lumo::app::splash_assets()[0].bytes));
  EXPECT_FALSE(header(index, "Content-Security-Policy"));
  const auto font = ask("lumo://localhost/bricolage-grotesque.woff2?v=2#x");
  EXPECT_EQ(header(font, "Content-Type"), "font/woff2");
  EXPECT_EQ(font.body.size(), lumo::app::splash_assets()[1].bytes.size());
  // Unknown paths fall back to the page, as the asset origin does everywhere.
  EXPECT_EQ(ask("lumo://localhost/").body, index.body);
  EXPECT_EQ(ask("lumo://localhost/missing").body, index.body);
}

// The engine's handler returns before the call runs: a call may wait or open
// modal UI (a menu, a restart), which no engine allows inside its handlers.
// What a call lets out answers it as a failure; nothing leaves through the
// engine's callbacks.
TEST(ShellCore, CallsRunAfterTheEnginesHandlerReturnedAndNothingEscapesThem) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  const auto [during, after] = h.on_ui([&] {
    v.request(ipc("menu.popup", "http://127.0.0.1:51894", keyed(key)));
    const auto during = h.calls.size();
    h.settle();
    return std::pair{during, h.calls.size()};
  });
  EXPECT_EQ(during, 0u) << "the call ran inside the engine's handler";
  EXPECT_EQ(after, 1u);

  struct Case {
    const char* what;
    std::function<void()> act;
    std::string error;
  };
  const Case cases[] = {
      {"an exception", [] { throw std::runtime_error("path.resolve: no such folder"); },
       "the call failed: path.resolve: no such folder"},
      {"out of memory", [] { throw std::bad_alloc(); }, "the call failed: std::bad_alloc"},
      {"something else", [] { throw 42; }, "the call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.answer = [&c](const IncomingCall&, Reply&) { c.act(); };
    auto slot = h.on_ui([&] { return v.request(ipc("path.resolve", "http://127.0.0.1:51894", keyed(key))); });
    ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return slot->has_value(); }); }));
    const auto r = h.on_ui([&] { return **slot; });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"ok", false}, {"error", c.error}}));
  }
  h.answer = nullptr;

  // The services' clean-up throws when a document goes: the engine's
  // callback returns, the channel is gone all the same, and the next call is answered.
  h.throw_when_gone = true;
  Page framed{&v, 0, "http://localhost:51894/lumo?as=granted"};
  h.on_ui([&] {
    framed.frame = v.add_frame();
    ASSERT_TRUE(ask_channel(framed, key));
    EXPECT_NO_THROW(v.remove_frame(framed.frame));
    EXPECT_EQ(h.gone, std::vector<std::uint64_t>{framed.document});
    EXPECT_EQ(h.shell().channel_stats().documents, 0u);
  });
  auto next = h.on_ui([&] {
    h.answer = [](const IncomingCall&, Reply& reply) { reply(ReplyKind::Ok, "Orkano Lumo"); };
    return v.request(ipc("app.name", "http://127.0.0.1:51894", keyed(key)));
  });
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return next->has_value(); }); }));
  EXPECT_EQ(h.on_ui([&] { return (*next)->status; }), 200);
}

using lumo::platform::CallGate;

// A gate as the program's: refused origins, one unknown name, an image call
// with a large body, everything else ordinary.
CallGate test_gate(const std::string&, const std::string& origin, const std::string& command) {
  if (origin != "http://127.0.0.1:51894" && origin != "lumo://localhost")
    return {CallGate::Verdict::Refuse, "Command " + command + " not allowed by ACL", 0, false};
  if (command == "x.nope") return {CallGate::Verdict::NotFound, "Command x.nope not found", 0, false};
  if (command == "image.new") return {CallGate::Verdict::Allow, {}, lumo::platform::kMaxRawImageCallBodyBytes, true};
  return {CallGate::Verdict::Allow, {}, lumo::platform::kMaxCallBodyBytes, false};
}

json answer_of(const ResourceResponse& r) { return json::parse(r.body); }

// Who may call what is decided from the head: a refused or unknown call, and
// one over its limit, is answered without a byte of its body being read (a
// refused frame's keyless call too: it is refused, not dropped), and never
// reaches the dispatcher. Channels are the event grant's.
TEST(ShellCore, TheGrantIsDecidedBeforeTheBodyIsRead) {
  Harness h;
  h.can_stream = true;
  h.gate = test_gate;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  const std::string granted = "http://127.0.0.1:51894", refused = "https://evil.example";
  ResourceRequest over = ipc("app.name", granted, "");
  over.body_over = true;
  struct Case {
    const char* what;
    ResourceRequest request;
    int status;
    std::string body;
  };
  const auto err = [](const std::string& text) { return json{{"ok", false}, {"error", text}}.dump(); };
  const Case cases[] = {
      {"a refused frame's large body", ipc("image.new", refused, std::string(88u << 20, '[')), 200,
       err("Command image.new not allowed by ACL")},
      {"a refused frame without the key", ipc("app.name", refused, keyed("nope")), 200,
       err("Command app.name not allowed by ACL")},
      {"an unknown command", ipc("x.nope", granted, keyed(key)), 200, err("Command x.nope not found")},
      {"a refused frame's channel", ipc("event.channel", refused, keyed(key)), 403,
       err("Command event.listen not allowed by ACL")},
      {"a refused frame's acknowledgement", ipc("event.ack", refused, keyed(key)), 204, ""},
      {"over any call's limit", over, 413,
       lumo::platform::too_large_answer("app.name", lumo::platform::kMaxCallBodyBytes)},
      {"over this command's limit", ipc("app.name", granted, keyed(key, {{"pad", std::string(4u << 20, 'p')}})), 413,
       lumo::platform::too_large_answer("app.name", lumo::platform::kMaxCallBodyBytes)},
      {"a GET", ipc("app.name", granted, keyed(key), "GET"), 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [r, read] = h.on_ui([&] {
      const std::size_t before = v.body_bytes_read;
      auto slot = v.request(c.request);
      h.settle();
      return std::pair{**slot, v.body_bytes_read - before};
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.request.header("Origin"));
    EXPECT_TRUE(h.on_ui([&] { return h.calls.empty() && v.streams.empty(); }));
  }
  // A granted call reads its body, up to its own limit.
  h.on_ui([&] {
    v.request(ipc("image.new", granted, keyed(key)));
    EXPECT_EQ(v.last_admitted, lumo::platform::kMaxRawImageCallBodyBytes);
    v.request(ipc("event.channel", granted, keyed(key)));
    EXPECT_EQ(v.streams.size(), 1u);
  });
}

// A page's calls in flight are bounded before their bodies are read: beyond
// kMaxCallsInFlight the answer is 429, and one large body at a time, which is
// parsed off the UI thread while the page's other calls go on. A call whose
// document ended before it ran is refused; nothing is made for it.
TEST(ShellCore, CallsInFlightAreBoundedAndEndWithTheirDocument) {
  using lumo::platform::kMaxCallsInFlight;
  Harness h;
  h.can_stream = true;
  h.gate = test_gate;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  const std::string page = "http://127.0.0.1:51894";
  std::vector<std::shared_ptr<std::optional<ResourceResponse>>> waiting;
  h.on_ui([&] {
    for (std::size_t i = 0; i < kMaxCallsInFlight; ++i) waiting.push_back(v.request(ipc("app.name", page, keyed(key))));
    h.settle();
    EXPECT_EQ(h.calls.size(), kMaxCallsInFlight);
    const std::size_t before = v.body_bytes_read;
    const auto busy = **v.request(ipc("app.name", page, keyed(key)));
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(v.body_bytes_read, before);
    EXPECT_FALSE(answer_of(busy).at("ok").get<bool>());
    // Another page of the view is not held up.
    v.request(ipc("app.name", "lumo://localhost", keyed(key)));
    h.settle();
    EXPECT_EQ(h.calls.size(), kMaxCallsInFlight + 1);
    // An answer frees a place.
    h.replies.front()(ReplyKind::Ok, "Orkano Lumo");
  });
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return waiting.front()->has_value(); }); }));
  EXPECT_EQ(h.on_ui([&] {
    auto slot = v.request(ipc("app.name", page, keyed(key)));
    h.settle();
    return slot->has_value() ? (*slot)->status : 0;
  }),
            0);  // taken in, waiting for its answer
  h.on_ui([&] {
    for (auto& reply : h.replies) reply(ReplyKind::Ok, nullptr);
    h.replies.clear();
    h.calls.clear();
  });
  ASSERT_TRUE(h.quiet());

  // A large body: parsed off the UI thread, one at a time for the page.
  const std::string big = keyed(key, {{"rgba", std::string(6u << 20, 'A')}, {"width", 1}, {"height", 1}});
  h.on_ui([&] {
    v.request(ipc("image.new", page, big));
    const auto second = **v.request(ipc("image.new", page, keyed(key)));
    EXPECT_EQ(second.status, 429);
    v.request(ipc("app.name", page, keyed(key)));
    h.settle();
  });
  // The parse of 6 MiB takes its time in a sanitizer build.
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return h.calls.size() == 2; }); }, 60s));
  h.on_ui([&] {
    EXPECT_EQ(h.calls[0].command, "app.name");  // not held up by the parse
    EXPECT_EQ(h.calls[1].command, "image.new");
    EXPECT_EQ(h.calls[1].args.at("rgba").get_ref<const std::string&>().size(), 6u << 20);
    for (auto& reply : h.replies) reply(ReplyKind::Ok, nullptr);
    h.replies.clear();
    h.calls.clear();
  });

  // The document ends between its call's arrival and its run.
  const auto refused = h.on_ui([&] {
    v.request(ipc("event.channel", page, keyed(key)));
    auto& stream = *v.streams.back();
    const std::string token = json::parse(stream.lines().at(0)).at("channel");
    auto slot = v.request(ipc("menu.new", page, keyed(key, {{"channel", token}})));
    stream.reader_gone = true;
    stream.hang_up();
    h.settle();
    return **slot;
  });
  EXPECT_EQ(answer_of(refused), (json{{"ok", false}, {"error", "the document that made this call is gone"}}));
  EXPECT_TRUE(h.on_ui([&] { return h.calls.empty() && h.gone.size() == 1; }));
}

}  // namespace
