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
      {"a wrong key", "lumo://localhost", keyed(std::string(key[0] == 'x' ? "y" : "x") + key.substr(1)), "lumo://localhost", false},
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

// A body over its command's limit is refused before it is parsed, with an
// answer the bridge reads as an error; the call never reaches the handler.
TEST(ShellCore, ABodyOverItsLimitIsRefusedUnread) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  struct Case {
    const char* what;
    ResourceRequest request;
  };
  ResourceRequest over = ipc("app.name", "http://127.0.0.1:51894", "");
  over.body_over = true;
  const Case cases[] = {
      {"longer than any call", over},
      {"longer than this command's", ipc("app.name", "http://127.0.0.1:51894",
                                         keyed(key, {{"pad", std::string(lumo::platform::kMaxCallBodyBytes, 'p')}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = h.on_ui([&] {
      auto slot = v.request(c.request);
      h.settle();
      return **slot;
    });
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, lumo::platform::too_large_answer("app.name"));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://127.0.0.1:51894");
    EXPECT_TRUE(h.on_ui([&] { return h.calls.empty(); }));
  }
  // The engine reads no more of a body than its command may post, so a
  // small call's request never holds tens of mebibytes.
  const auto& limit = h.engine().options->body_limit;
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit("lumo-ipc://localhost/app.name"), lumo::platform::kMaxCallBodyBytes);
  EXPECT_EQ(limit("lumo-ipc://localhost/image%2Enew?x#y"), lumo::platform::kMaxRawImageCallBodyBytes);
  EXPECT_EQ(limit("lumo-ipc://localhost/image.from_bytes"), lumo::platform::kMaxEncodedImageCallBodyBytes);
}

}  // namespace
