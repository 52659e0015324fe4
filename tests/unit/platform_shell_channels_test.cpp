// The shell core's event channels, driven through a scripted engine and
// host: one channel per document (a frame's message pipe, or a streamed
// answer), batches gated on each page's acknowledgement, listeners per
// document, navigation holds, and the exit drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/shell_harness.hpp"

namespace {

using namespace lumo::shelltest;
// Every document hears every status in order, each from its own frame's pipe:
// the top pages of two windows, a frame of another origin, a frame of the top
// page's origin. One batch per document is in flight until that page
// acknowledges it, and a frame that never does holds up nobody else.
TEST(ShellCore, EveryDocumentHearsItsOwnBatchesInOrder) {
  Harness h({lumo::app::shell_config().window, second_window()});
  h.start();
  auto& main = h.view(0);
  auto& other = h.view(1);
  Page top{&main, kTopFrame, "http://127.0.0.1:51894/lumo"};
  Page granted{&main, 0, "http://localhost:51894/lumo?as=granted"};
  Page same{&main, 0, "http://127.0.0.1:51894/lumo/inner"};
  Page hung{&main, 0, "http://localhost:51894/lumo?as=hung"};
  Page second{&other, kTopFrame, "lumo://localhost/index.html"};
  std::vector<Page*> pages{&top, &granted, &same, &hung, &second};
  h.on_ui([&] {
    main.commit();
    other.commit();
    for (Page* p : {&granted, &same, &hung}) p->frame = main.add_frame();
    const auto main_id = view_id(h, main), other_id = view_id(h, other);
    for (Page* p : pages) {
      ASSERT_TRUE(ask_channel(*p, h.shell().key())) << p->source;
      EXPECT_TRUE(
          h.shell().subscribe(p->view == &main ? main_id : other_id, p->origin(), p->token, "updater:state", 1).ok())
          << p->source;
      p->acknowledges = false;
    }
    play_pages(h.shell(), main, {&top, &granted, &same, &hung});
    play_pages(h.shell(), other, {&second});
  });
  std::set<std::uint64_t> documents;
  for (Page* p : pages) documents.insert(p->document);
  EXPECT_EQ(documents.size(), pages.size()) << "each document has its own channel";

  constexpr int kEvents = 2500;
  std::thread([&] {
    for (int i = 0; i < kEvents; ++i) h.shell().emit("updater:state", status(i));
  }).join();
  h.shell().emit_to("second", "updater:state", R"({"only":"second"})");

  // Nothing acknowledged yet: one batch each, and no second one.
  ASSERT_TRUE(eventually(
      [&] {
        return h.on_ui(
            [&] { return std::all_of(pages.begin(), pages.end(), [](Page* p) { return p->handled == 1; }); });
      },
      5s));
  ASSERT_TRUE(h.quiet());
  EXPECT_EQ(h.on_ui([&] { return main.posted.size() + other.posted.size(); }), 2 * pages.size());

  // Every page but one acknowledges from now on.
  h.on_ui([&] {
    for (Page* p : pages) {
      if (p == &hung) continue;
      p->acknowledges = true;
      p->view->message(p->frame, p->source, acknowledgement(p->document, p->handled));
    }
  });
  const auto heard_all = [&] {
    return h.on_ui([&] {
      return top.payloads.size() == kEvents && granted.payloads.size() == kEvents && same.payloads.size() == kEvents &&
             second.payloads.size() == kEvents + 1;
    });
  };
  ASSERT_TRUE(eventually(heard_all, 10s));
  h.on_ui([&] {
    const auto sent = statuses(0, kEvents);
    for (Page* p : {&top, &granted, &same}) EXPECT_EQ(p->payloads, sent) << p->source;
    EXPECT_EQ(std::vector<std::string>(second.payloads.begin(), second.payloads.end() - 1), sent);
    EXPECT_EQ(second.payloads.back(), R"({"only":"second"})");
    for (Page* p : pages)
      for (const auto n : p->batch_sizes) EXPECT_LE(n, 1000u) << p->source;
    EXPECT_EQ(hung.handled, 1u);
  });
}

// A burst is paced by the page, not by the timer: each acknowledgement sends
// the next batch at once, nothing is lost or reordered, and once the burst is
// through no timer is left running.
TEST(ShellCore, ABurstFollowsThePagesAcknowledgements) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  h.on_ui([&] {
    v.commit();
    ASSERT_TRUE(ask_channel(top, h.shell().key()));
    ASSERT_TRUE(h.shell().subscribe(view_id(h, v), top.origin(), top.token, "updater:state", 1).ok());
    play_pages(h.shell(), v, {&top});
  });
  constexpr int kEvents = 20000;
  const std::size_t ticks_before = h.fake_host().ticks();
  for (int i = 0; i < kEvents; ++i) h.shell().emit("updater:state", status(i));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads.size() == kEvents; }); }, 20s));
  const std::size_t ticks = h.fake_host().ticks() - ticks_before;
  h.on_ui([&] {
    EXPECT_EQ(top.payloads, statuses(0, kEvents));
    EXPECT_GE(top.batch_sizes.size(), static_cast<std::size_t>(kEvents / 1000));
    for (const auto n : top.batch_sizes) EXPECT_LE(n, 1000u);
  });
  // Batches that waited for the timer would need a tick each.
  EXPECT_LT(ticks, top.batch_sizes.size()) << ticks << " ticks for " << top.batch_sizes.size() << " batches";
  EXPECT_TRUE(h.quiet());
}

// The page's listeners go with its channel: no frame can remove them, whatever
// ids it unlistens, even a frame of the top page's own origin that reloads and
// tries again, or one that learned the top page's token.
TEST(ShellCore, AFrameUnlisteningEveryIdCannotSilenceTheTopPage) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  Page guesser{&v, 0, "http://127.0.0.1:51894/lumo?as=guesser"};
  Page stranger{&v, 0, "https://ads.example.test/frame"};
  h.on_ui([&] {
    v.commit();
    guesser.frame = v.add_frame();
    stranger.frame = v.add_frame();
    const auto view = view_id(h, v);
    ASSERT_TRUE(listens(h, view, top));
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {  // the frame reloads: a new document, a new channel
        v.navigation_starting(guesser.frame);
        v.commit(guesser.frame);
      }
      ASSERT_TRUE(ask_channel(guesser, h.shell().key()));
      for (std::uint64_t id = 1; id <= 1000; ++id)
        EXPECT_TRUE(h.shell().unsubscribe(view, guesser.origin(), guesser.token, "updater:state", id).ok());
    }
    // A token is good only from the origin that opened it.
    ASSERT_TRUE(ask_channel(stranger, h.shell().key()));
    EXPECT_FALSE(h.shell().unsubscribe(view, stranger.origin(), top.token, "updater:state", 1).ok());
    play_pages(h.shell(), v, {&top, &guesser, &stranger});
  });
  for (int i = 0; i < 100; ++i) h.shell().emit("updater:state", status(i));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads.size() == 100; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 100));
  EXPECT_EQ(h.on_ui([&] { return guesser.handled + stranger.handled; }), 0u);
}

// 200 frames come, open channels, listen and go (removed, navigated, or
// reloaded): the table is back to the top page's one document and listener.
TEST(ShellCore, FramesAddedAndRemovedLeaveTheListenerTableAsItWas) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  h.on_ui([&] {
    v.commit();
    ASSERT_TRUE(listens(h, view_id(h, v), top));
  });
  const auto baseline = h.on_ui([&] { return h.shell().channel_stats(); });
  EXPECT_EQ(baseline, (ShellCore::ChannelStats{1, 1, 1}));

  // In rounds of ten: an origin holds no more than kMaxChannelsPerOrigin at once.
  std::vector<Page> churned(200);
  h.on_ui([&] {
    const auto view = view_id(h, v);
    for (std::size_t round = 0; round < churned.size(); round += 10) {
      for (std::size_t i = round; i < round + 10; ++i) {
        Page& p = churned[i];
        p = Page{&v, v.add_frame(), "http://localhost:51894/lumo?as=churn&n=" + std::to_string(i)};
        ASSERT_TRUE(ask_channel(p, h.shell().key()));
        EXPECT_TRUE(h.shell().subscribe(view, p.origin(), p.token, "updater:state", 1).ok());
        EXPECT_TRUE(h.shell().subscribe(view, p.origin(), p.token, "menu:click", 2).ok());
      }
      EXPECT_EQ(h.shell().channel_stats(), (ShellCore::ChannelStats{11, 21, 11}));
      for (std::size_t i = round; i < round + 10; ++i) {
        Page& p = churned[i];
        switch (i % 3) {
          case 0: v.remove_frame(p.frame); break;
          case 1:  // to another page, which never asks
            v.navigation_starting(p.frame);
            v.commit(p.frame);
            break;
          default:
            v.navigation_starting(p.frame);
            v.commit(p.frame);
            v.remove_frame(p.frame);
        }
        // Its token counts for nothing any more.
        EXPECT_FALSE(h.shell().subscribe(view, p.origin(), p.token, "updater:state", 3).ok());
      }
    }
  });
  EXPECT_EQ(h.on_ui([&] { return h.shell().channel_stats(); }), baseline);
  EXPECT_EQ(h.on_ui([&] { return h.gone.size(); }), churned.size());
  // A removed frame's late message opens nothing.
  h.on_ui([&] {
    const auto posted = v.posted.size();
    v.message(churned[0].frame, churned[0].source, channel_request(h.shell().key(), "late"));
    EXPECT_EQ(v.posted.size(), posted);
    play_pages(h.shell(), v, {&top});
  });
  h.shell().emit("updater:state", status(1));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads.size() == 1; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return h.shell().channel_stats(); }), baseline);
}

// Who a channel belongs to is the engine's word: the frame the message came
// from and the address it reports, never what the message says.
TEST(ShellCore, ChannelRequestsAreJudgedByWhatTheEngineReports) {
  Harness h;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  h.on_ui([&] { v.commit(); });
  const FrameId frame = h.on_ui([&] { return v.add_frame(); });
  const FrameId removed = h.on_ui([&] {
    const FrameId f = v.add_frame();
    v.remove_frame(f);
    return f;
  });

  // Messages that open nothing and are not answered.
  struct Ignored {
    const char* what;
    FrameId frame;
    std::string json;
  };
  const Ignored ignored[] = {
      {"no key", frame, json{{"lumoChannel", true}, {"request", "x"}}.dump()},
      {"a wrong key", frame, channel_request(std::string(key[0] == 'x' ? "y" : "x") + key.substr(1), "x")},
      {"not asking", frame, json{{"lumoChannel", false}, {"key", key}, {"request", "x"}}.dump()},
      {"not an object", frame, "[\"lumoChannel\"]"},
      {"oversized", frame, channel_request(key, "x", {{"pad", std::string(5000, 'p')}})},
      {"a frame the engine never reported", 99, channel_request(key, "x")},
      {"a removed frame", removed, channel_request(key, "x")},
      {"an acknowledgement of nothing", frame, acknowledgement(1, 5)},
  };
  for (const auto& c : ignored) {
    const auto [posted, stats] = h.on_ui([&] {
      v.message(c.frame, "https://ads.example.test/frame", c.json);
      return std::pair{v.posted.size(), h.shell().channel_stats()};
    });
    EXPECT_EQ(posted, 0u) << c.what;
    EXPECT_EQ(stats.documents, 0u) << c.what;
  }

  // The origin is the source's, whatever the message claims.
  Page framed{&v, frame, "https://ads.example.test/frame?x=1"};
  const auto view = h.on_ui([&] {
    EXPECT_TRUE(ask_channel(framed, key));
    return view_id(h, v);
  });
  EXPECT_EQ(framed.origin(), "https://ads.example.test");
  h.on_ui([&] {
    const FrameId claimer = v.add_frame();
    const auto posted = v.posted.size();
    v.message(claimer, framed.source, channel_request(key, "claim", {{"origin", "http://127.0.0.1:51894"}}));
    EXPECT_EQ(v.posted.at(posted).frame, claimer);
    const auto answer = json::parse(v.posted.at(posted).json);
    const auto token = answer.at("channel").get<std::string>();
    EXPECT_FALSE(h.shell().subscribe(view, "http://127.0.0.1:51894", token, "updater:state", 1).ok());
    EXPECT_TRUE(h.shell().subscribe(view, "https://ads.example.test", token, "updater:state", 1).ok());
    v.remove_frame(claimer);
  });

  // A call names its document by the channel argument, from that document's origin only.
  struct Naming {
    std::string origin, channel;
    std::uint64_t document;
  };
  for (const Naming& n : {Naming{framed.origin(), framed.token, framed.document},
                          Naming{"http://127.0.0.1:51894", framed.token, 0}, Naming{framed.origin(), "nope", 0}}) {
    const auto document = h.on_ui([&] {
      v.request(ipc("menu.new", n.origin, keyed(key, {{"channel", n.channel}})));
      h.settle();
      return h.calls.back().document;
    });
    EXPECT_EQ(document, n.document) << n.origin << " " << n.channel;
  }
  // The streamed channel of other engines is not offered here.
  const auto streamed = h.on_ui([&] { return **v.request(ipc("event.channel", framed.origin(), keyed(key))); });
  EXPECT_EQ(streamed.status, 404);

  // Only the frame holding a channel acknowledges its batches.
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  h.on_ui([&] {
    ASSERT_TRUE(listens(h, view, top));
    play_pages(h.shell(), v, {&top, &framed});
    top.acknowledges = framed.acknowledges = false;
  });
  h.shell().emit("updater:state", status(0));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.handled == 1; }); }, 5s));
  h.shell().emit("updater:state", status(1));
  h.on_ui([&] { v.message(frame, framed.source, acknowledgement(top.document, 1)); });
  ASSERT_TRUE(h.quiet());
  EXPECT_EQ(h.on_ui([&] { return top.handled; }), 1u);
  h.on_ui([&] { v.message(kTopFrame, top.source, acknowledgement(top.document, 1)); });
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.handled == 2; }); }, 5s));
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 2));
}

// UI thread: the top page and a granted frame of `v` each listen to
// "updater:state" with handler 1, and play their batches.
void listen_top_and_frame(Harness& h, FakeViewState& v, Page& top, Page& framed) {
  top = Page{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  framed = Page{&v, 0, "http://localhost:51894/lumo?as=granted"};
  v.commit();
  framed.frame = v.add_frame();
  const auto view = view_id(h, v);
  for (Page* p : {&top, &framed}) ASSERT_TRUE(listens(h, view, *p));
  play_pages(h.shell(), v, {&top, &framed});
}

// A document's channel ends when that document goes, and no other's with it.
TEST(ShellCore, ANavigationEndsTheChannelsOfTheDocumentsItReplaces) {
  struct Case {
    const char* what;
    std::function<void(FakeViewState&, FrameId)> act;
    bool top_goes, frame_goes;
  };
  const Case cases[] = {
      {"the frame navigates to a new document",
       [](FakeViewState& v, FrameId f) {
         v.navigation_starting(f);
         v.commit(f);
       },
       false, true},
      {"the frame commits a new document", [](FakeViewState& v, FrameId f) { v.commit(f); }, false, true},
      {"the frame is removed", [](FakeViewState& v, FrameId f) { v.remove_frame(f); }, false, true},
      {"the top page commits a new document", [](FakeViewState& v, FrameId) { v.commit(); }, true, true},
      {"a second navigation commits after the first was cancelled",
       [](FakeViewState& v, FrameId f) {
         const auto first = v.navigation_starting(f);
         v.navigation_starting(f);
         v.complete(f, first);
         v.commit(f);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.start();
    auto& v = h.view();
    Page top, framed;
    h.on_ui([&] {
      listen_top_and_frame(h, v, top, framed);
      c.act(v, framed.frame);
    });
    std::vector<std::uint64_t> gone;
    if (c.top_goes) gone.push_back(top.document);
    if (c.frame_goes) gone.push_back(framed.document);
    EXPECT_EQ(h.on_ui([&] { return h.gone; }), gone);
    h.shell().emit("updater:state", status(0));
    ASSERT_TRUE(h.quiet());
    h.on_ui([&] {
      EXPECT_EQ(top.handled, c.top_goes ? 0u : 1u);
      EXPECT_EQ(framed.handled, c.frame_goes ? 0u : 1u);
    });
  }
}

// Between a navigation's start and its new document the old one is still
// there: it hears nothing meanwhile (the new one could get it), and if the
// navigation ends without a new document (cancelled, a download) it keeps
// its channel and gets what was held, in order.
TEST(ShellCore, ANavigationThatLeavesTheDocumentHoldsItsEventsAndThenDeliversThem) {
  struct Case {
    const char* what;
    bool top_navigates;
    bool overlapping;  // a second navigation is still under way when the first ends
  };
  const Case cases[] = {
      {"the frame's navigation is cancelled", false, false},
      {"the top page's navigation is cancelled", true, false},
      {"the frame's first of two navigations ends", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.start();
    auto& v = h.view();
    Page top, framed;
    NavigationId first = 0, second = 0;
    h.on_ui([&] {
      listen_top_and_frame(h, v, top, framed);
      const FrameId f = c.top_navigates ? kTopFrame : framed.frame;
      first = v.navigation_starting(f);
      if (c.overlapping) second = v.navigation_starting(f);
    });
    for (int i = 0; i < 3; ++i) h.shell().emit("updater:state", status(i));
    if (c.top_navigates) {
      ASSERT_TRUE(h.quiet());
    } else {
      ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads.size() == 3; }); }, 5s));
    }
    h.on_ui([&] {
      EXPECT_EQ(top.payloads.size(), c.top_navigates ? 0u : 3u);
      EXPECT_EQ(framed.payloads.size(), 0u);
      v.complete(c.top_navigates ? kTopFrame : framed.frame, first);
    });
    if (c.overlapping) {
      // The later navigation still holds the frame.
      ASSERT_TRUE(h.quiet());
      h.on_ui([&] {
        EXPECT_EQ(framed.payloads.size(), 0u);
        v.complete(framed.frame, second);
      });
    }
    ASSERT_TRUE(eventually(
        [&] { return h.on_ui([&] { return top.payloads.size() == 3 && framed.payloads.size() == 3; }); }, 5s));
    h.on_ui([&] {
      EXPECT_EQ(top.payloads, statuses(0, 3));
      EXPECT_EQ(framed.payloads, statuses(0, 3));
      EXPECT_EQ(h.gone, std::vector<std::uint64_t>{});
      // Both channels still stand: their listeners can be changed.
      const auto view = view_id(h, v);
      EXPECT_TRUE(h.shell().subscribe(view, framed.origin(), framed.token, "menu:click", 2).ok());
    });
  }
}

TEST(ShellCore, ExitCleanupDeliversWhatWasEmittedThenClosesWithoutRunEvents) {
  Harness h;
  h.start();
  auto& v = h.view();
  Page top{&v, kTopFrame, "lumo://localhost/index.html"};
  h.on_ui([&] {
    v.commit();
    ASSERT_TRUE(listens(h, view_id(h, v), top));
    play_pages(h.shell(), v, {&top});
  });
  for (int i = 0; i < 1500; ++i) h.shell().emit("updater:state", status(i));
  std::thread([&] { h.shell().drain_and_close(); }).join();  // as the installer hand-off calls it
  h.cleaned = true;
  EXPECT_TRUE(h.on_ui([&] { return v.closed; }));
  // Two batches, the second sent only after the first was acknowledged.
  EXPECT_EQ(h.on_ui([&] { return top.payloads; }), statuses(0, 1500));
  EXPECT_TRUE(h.window().destroyed);
  EXPECT_FALSE(h.shell().has_window("main"));
  EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
  // A close request afterwards raises nothing either.
  h.shell().request_exit();
  h.on_ui([] {});  // the exit request has been handled
  EXPECT_EQ(h.events(), std::vector<RunEvent>{RunEvent::Ready});
}

// Where the engine can keep an answer open (WebKitGTK), a document's channel
// is its own request's answer: the first line its token, then one batch per
// line, the next only after the page acknowledged the last (`event.ack`
// from the same view and origin); it ends when the reader goes.
TEST(ShellCore, AStreamedChannelCarriesItsDocumentsBatchesOneAtATime) {
  Harness h;
  h.can_stream = true;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  const std::string origin = "http://127.0.0.1:51894";

  // Without the key: nothing opened, an empty answer.
  const auto refused = h.on_ui([&] { return **v.request(ipc("event.channel", origin, keyed("nope"))); });
  EXPECT_EQ(refused.status, 204);
  EXPECT_TRUE(h.on_ui([&] { return v.streams.empty(); }));

  const auto [view, token] = h.on_ui([&] {
    const auto answer = **v.request(ipc("event.channel", origin, keyed(key)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(header(answer, "Content-Type"), "application/x-ndjson");
    EXPECT_EQ(header(answer, "Access-Control-Allow-Origin"), origin);
    const auto first = json::parse(v.streams.at(0)->lines().at(0));
    const auto view = view_id(h, v);
    EXPECT_TRUE(h.shell().subscribe(view, origin, first.at("channel"), "updater:state", 1).ok());
    return std::pair{view, first.at("channel").get<std::string>()};
  });
  auto& stream = *h.on_ui([&] { return v.streams.at(0); });
  for (int i = 0; i < 1500; ++i) h.shell().emit("updater:state", status(i));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return stream.lines().size() == 2; }); }));
  ASSERT_TRUE(h.quiet());
  EXPECT_EQ(h.on_ui([&] { return stream.lines().size(); }), 2u) << "a second batch before the first was acknowledged";

  const auto ack = [&](const std::string& from, std::uint64_t count) {
    h.on_ui([&] {
      const auto r = **v.request(ipc("event.ack", from, keyed(key, {{"channel", token}, {"count", count}})));
      EXPECT_EQ(r.status, 204);
    });
  };
  ack("https://ads.example.test", 1);  // another origin cannot acknowledge it
  ASSERT_TRUE(h.quiet());
  EXPECT_EQ(h.on_ui([&] { return stream.lines().size(); }), 2u);
  ack(origin, 1);
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return stream.lines().size() == 3; }); }));
  h.on_ui([&] {
    std::vector<std::string> heard;
    for (std::size_t i = 1; i < stream.lines().size(); ++i)
      for (const auto& item : json::parse(stream.lines()[i])) heard.push_back(item[1].dump());
    EXPECT_EQ(heard, statuses(0, 1500));
  });

  // The reader goes (the document navigated): its channel and listeners go.
  h.on_ui([&] {
    stream.reader_gone = true;
    stream.hang_up();
    EXPECT_TRUE(stream.closed);
    EXPECT_EQ(h.gone.size(), 1u);
    EXPECT_FALSE(h.shell().subscribe(view, origin, token, "updater:state", 2).ok());
    EXPECT_EQ(h.shell().channel_stats(), (ShellCore::ChannelStats{0, 0, 0}));
  });

  // An engine that cannot stream answers the request 404: its channels are web messages.
  Harness plain;
  plain.start();
  const auto no_stream =
      plain.on_ui([&] { return **plain.view().request(ipc("event.channel", origin, keyed(plain.shell().key()))); });
  EXPECT_EQ(no_stream.status, 404);
}

// WebKitGTK stops every request of the page when a top-level navigation
// starts, and a refused one leaves the documents in place: their streams are
// dead. The core closes them (what was queued for them goes, nothing waits on
// an acknowledgement) and tells the page, whose bridges open new ones.
TEST(ShellCore, StoppedRequestsEndTheStreamedChannelsAndThePageIsTold) {
  Harness h;
  h.can_stream = true;
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  const std::vector<std::string> origins{"http://127.0.0.1:51894", "http://localhost:51894"};
  const auto open = [&](const std::string& origin) {
    return h.on_ui([&] {
      EXPECT_EQ((**v.request(ipc("event.channel", origin, keyed(key)))).status, 200);
      const auto token = json::parse(v.streams.back()->lines().at(0)).at("channel").get<std::string>();
      EXPECT_TRUE(h.shell().subscribe(view_id(h, v), origin, token, "updater:state", 1).ok());
      return v.streams.back();
    });
  };
  std::vector<std::shared_ptr<FakeStream>> streams;
  for (const auto& origin : origins) streams.push_back(open(origin));
  // A batch in flight that will never be acknowledged.
  h.shell().emit("updater:state", status(1));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return streams[1]->lines().size() == 2; }); }));
  h.shell().emit("updater:state", status(2));
  ASSERT_TRUE(h.quiet());

  h.on_ui([&] {
    // The streams are dead, but the readers are not gone: no hang-up comes.
    for (auto& s : streams) s->reader_gone = true;
    v.events.requests_stopped();
  });
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return !v.scripts.empty(); }); }));
  h.on_ui([&] {
    for (const auto& s : streams) EXPECT_TRUE(s->closed);
    EXPECT_EQ(h.gone.size(), 2u);
    EXPECT_EQ(h.shell().channel_stats(), (ShellCore::ChannelStats{0, 0, 0}));
    ASSERT_EQ(v.scripts.size(), 1u);
    EXPECT_NE(v.scripts[0].find("lumoChannelLost"), std::string::npos) << v.scripts[0];
  });
  // Nothing is left waiting: an exit's drain finds it empty at once.
  const auto started = std::chrono::steady_clock::now();
  std::thread([&] { h.shell().drain_and_close(); }).join();
  h.cleaned = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));

  // A view without streamed channels is told all the same (its frames may be
  // waiting on channels the core closed when they hung up).
  Harness plain;
  plain.can_stream = true;
  plain.start();
  plain.on_ui([&] { plain.view().events.requests_stopped(); });
  ASSERT_TRUE(eventually([&] { return plain.on_ui([&] { return plain.view().scripts.size() == 1; }); }));
}

// Channels are the event grant's, on both engines: frames of refused origins
// asking for them (by web message or by streamed request) are answered with
// the refusal and take no place, so the granted top page keeps listening and
// a new granted document still gets one; granted frames meet the same caps
// per view and origin on web messages as on streams.
TEST(ShellCore, RefusedFramesGetNoChannelAndTakeNoPlace) {
  Harness h;
  h.can_stream = true;
  h.gate = [](const std::string&, const std::string& origin, const std::string& command) {
    using lumo::platform::CallGate;
    if (origin == "http://127.0.0.1:51894" || origin == "lumo://localhost")
      return CallGate{CallGate::Verdict::Allow, {}, 4096, false};
    return CallGate{CallGate::Verdict::Refuse, "Command " + command + " not allowed by ACL", 0, false};
  };
  h.start();
  auto& v = h.view();
  const std::string key = h.shell().key();
  h.on_ui([&] { v.commit(); });
  Page top{&v, kTopFrame, "http://127.0.0.1:51894/lumo"};
  const auto view = h.on_ui([&] {
    const auto id = view_id(h, v);
    EXPECT_TRUE(listens(h, id, top));
    return id;
  });
  play_pages(h.shell(), v, {&top});
  h.on_ui([&] {
    for (int origin = 0; origin < 4; ++origin)
      for (int i = 0; i < 2 * static_cast<int>(lumo::platform::kMaxChannelsPerOrigin); ++i) {
        Page refused{&v, v.add_frame(), "https://ads" + std::to_string(origin) + ".example.test/f"};
        const std::size_t before = v.posted.size();
        refused.view->message(refused.frame, refused.source, channel_request(key, "r"));
        ASSERT_EQ(v.posted.size(), before + 1);
        const auto answer = json::parse(v.posted.back().json);
        EXPECT_EQ(answer.value("error", ""), "Command event.listen not allowed by ACL");
        EXPECT_TRUE(answer.value("refused", false));
        EXPECT_FALSE(answer.contains("channel"));
        // The streamed road is refused the same way, unread.
        const auto streamed = **v.request(ipc("event.channel", refused.origin(), keyed(key)));
        EXPECT_EQ(streamed.status, 403);
      }
    EXPECT_EQ(h.shell().channel_stats().documents, 1u);
    EXPECT_TRUE(v.streams.empty());
    // Granted frames: as many as the origin may hold in the view, then no more.
    std::size_t opened = 1;
    for (std::size_t i = 0; i < lumo::platform::kMaxChannelsPerOrigin + 2; ++i) {
      Page frame{&v, v.add_frame(), "http://127.0.0.1:51894/inner"};
      if (ask_channel(frame, key)) ++opened;
      else
        EXPECT_EQ(json::parse(v.posted.back().json).value("error", ""),
                  "too many event channels are open in this window");
    }
    EXPECT_EQ(opened, lumo::platform::kMaxChannelsPerOrigin);
    (void)view;
  });
  h.shell().emit("updater:state", status(1));
  ASSERT_TRUE(eventually([&] { return h.on_ui([&] { return top.payloads.size() == 1; }); }));
}

}  // namespace
