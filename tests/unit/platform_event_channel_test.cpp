#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/shell/event_channel.hpp"

namespace {

using lumo::platform::EventChannel;

constexpr char kTop[] = "http://127.0.0.1:51894";
constexpr char kFrame[] = "http://localhost:51894";

std::string label(std::uint64_t view) { return view == 1 ? "main" : "other"; }

std::map<std::uint64_t, std::string> by_document(const std::vector<EventChannel::Delivery>& deliveries) {
  std::map<std::uint64_t, std::string> out;
  for (const auto& d : deliveries) out[d.document] = d.batch;
  return out;
}

// Every document numbers its handlers from 1: the top page's handler 1 and a
// frame's handler 1 are two listeners, each delivered to its own document.
TEST(EventChannel, DocumentsOfOneViewKeepTheirOwnListeners) {
  EventChannel ch;
  const auto top = ch.open(1, kTop);
  const auto frame = ch.open(1, kFrame);
  const auto quiet = ch.open(1, "http://127.0.0.1:47461");  // opened, never listens
  ASSERT_NE(top.token, frame.token);
  ASSERT_TRUE(ch.subscribe(1, kTop, top.token, "updater:state", 1));
  ASSERT_TRUE(ch.subscribe(1, kFrame, frame.token, "updater:state", 1));
  ASSERT_TRUE(ch.subscribe(1, kFrame, frame.token, "updater:state", 2));
  EXPECT_TRUE(ch.push("updater:state", R"({"state":"idle"})"));
  EXPECT_FALSE(ch.push("updater:state", R"({"state":"available","version":"2.0.0","current":"1.44.30"})"));
  ch.push("other:event", "1");
  const auto d = by_document(ch.take(100, label));
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(top.document),
            "[[\"updater:state\",{\"state\":\"idle\"},[1]],"
            "[\"updater:state\",{\"state\":\"available\",\"version\":\"2.0.0\",\"current\":\"1.44.30\"},[1]]]\n");
  EXPECT_EQ(d.at(frame.document),
            "[[\"updater:state\",{\"state\":\"idle\"},[1,2]],"
            "[\"updater:state\",{\"state\":\"available\",\"version\":\"2.0.0\",\"current\":\"1.44.30\"},[1,2]]]\n");
  EXPECT_EQ(d.count(quiet.document), 0u);
  EXPECT_FALSE(ch.pending());
}

TEST(EventChannel, NoDocumentReachesAnothersListeners) {
  EventChannel ch;
  const auto top = ch.open(1, kTop);
  const auto frame = ch.open(1, kFrame);
  const auto elsewhere = ch.open(2, kTop);
  ASSERT_TRUE(ch.subscribe(1, kTop, top.token, "updater:state", 1));

  // The frame removes every id it can think of, on its own channel and with
  // the top page's token; a page of another view tries the same token.
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    EXPECT_TRUE(ch.unsubscribe(1, kFrame, frame.token, "updater:state", id));
    EXPECT_FALSE(ch.unsubscribe(1, kFrame, top.token, "updater:state", id));
    EXPECT_FALSE(ch.unsubscribe(2, kTop, top.token, "updater:state", id));
  }
  struct Case {
    std::uint64_t view;
    std::string origin, token;
  };
  const Case refused[] = {
      {1, kFrame, top.token},  // another document's token from another origin
      {2, kTop, top.token},  // same origin, other view
      {1, kTop, "guessed"},  // a token nobody was given
      {1, kTop, ""},          {1, kTop, elsewhere.token},  // a token of another view's document
  };
  for (const auto& c : refused)
    EXPECT_FALSE(ch.subscribe(c.view, c.origin, c.token, "updater:state", 9)) << c.origin << " " << c.token;
  EXPECT_EQ(ch.listeners(), 1u);

  ch.push("updater:state", "{}");
  const auto d = by_document(ch.take(10, label));
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d.at(top.document), "[[\"updater:state\",{},[1]]]\n");
}

TEST(EventChannel, ClosedDocumentsTakeTheirListenersAlong) {
  EventChannel ch;
  const auto top = ch.open(1, kTop);
  ASSERT_TRUE(ch.subscribe(1, kTop, top.token, "updater:state", 1));
  const auto before = std::make_pair(ch.documents(), ch.listeners());
  for (int i = 0; i < 200; ++i) {
    const auto frame = ch.open(1, kFrame);
    for (std::uint64_t h = 1; h <= 3; ++h) ASSERT_TRUE(ch.subscribe(1, kFrame, frame.token, "updater:state", h));
    ch.close(frame.document);
    // A closed document's token is dead: its late calls change nothing.
    EXPECT_FALSE(ch.subscribe(1, kFrame, frame.token, "updater:state", 1));
  }
  EXPECT_EQ(std::make_pair(ch.documents(), ch.listeners()), before);

  // A reload is a new document: the old one's listeners are gone, the other's stay.
  const auto frame = ch.open(1, kFrame);
  ASSERT_TRUE(ch.subscribe(1, kFrame, frame.token, "updater:state", 1));
  ch.close(top.document);
  const auto reloaded = ch.open(1, kTop);
  ch.push("updater:state", "{}");
  const auto d = by_document(ch.take(10, label));
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.count(frame.document), 1u);
  EXPECT_EQ(d.count(reloaded.document), 0u);

  const auto gone = ch.forget_view(1);
  EXPECT_EQ(gone.size(), 2u);
  EXPECT_EQ(ch.documents(), 0u);
  EXPECT_EQ(ch.listeners(), 0u);
}

TEST(EventChannel, BatchesAreBoundedAndTargetsRespected) {
  EventChannel ch;
  const auto a = ch.open(1, "lumo://localhost");
  const auto b = ch.open(2, "lumo://localhost");
  ASSERT_TRUE(ch.subscribe(1, "lumo://localhost", a.token, "e", 1));
  ASSERT_TRUE(ch.subscribe(2, "lumo://localhost", b.token, "e", 1));
  for (int i = 0; i < 5; ++i) ch.push("e", std::to_string(i));
  ch.push("e", "99", std::string("other"));
  auto first = by_document(ch.take(3, label));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.at(a.document), "[[\"e\",0,[1]],[\"e\",1,[1]],[\"e\",2,[1]]]\n");
  auto rest = by_document(ch.take(10, label));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.at(a.document), "[[\"e\",3,[1]],[\"e\",4,[1]]]\n");  // view 1 is "main"
  EXPECT_EQ(rest.at(b.document), "[[\"e\",3,[1]],[\"e\",4,[1]],[\"e\",99,[1]]]\n");
  ASSERT_TRUE(ch.unsubscribe(2, "lumo://localhost", b.token, "e", 1));
  ch.push("e", "5");
  EXPECT_EQ(ch.take(10, label).size(), 1u);
}

// What one document is sent stays bounded: a flush takes no more than
// kMaxTakeBytes of payload (but always one event), and a batch that would
// take a document past its backlog is refused for it, not its channel.
TEST(EventChannel, WhatOneDocumentIsSentIsBounded) {
  using lumo::platform::kMaxDocumentBacklog;
  using lumo::platform::kMaxEventPayloadBytes;
  using lumo::platform::kMaxTakeBytes;
  EventChannel ch;
  const auto a = ch.open(1, kTop);
  ASSERT_TRUE(ch.subscribe(1, kTop, a.token, "e", 1));
  const std::string payload = "\"" + std::string(kMaxEventPayloadBytes - 2, 'x') + "\"";
  const std::size_t per_take = kMaxTakeBytes / payload.size();
  for (std::size_t i = 0; i < per_take + 2; ++i) ch.push("e", payload);
  const auto first = ch.take(1000, label);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LE(first[0].batch.size(), kMaxTakeBytes + 1024);
  // The bound counts the names, ids and framing too: one event fewer than
  // the payloads alone would allow.
  EXPECT_GE(first[0].batch.size(), (per_take - 1) * payload.size());
  EXPECT_LT(first[0].batch.size(), kMaxDocumentBacklog);
  EXPECT_EQ(ch.take(1000, label).size(), 1u);
  EXPECT_FALSE(ch.pending());
  // One event larger than the bound still goes, alone.
  ch.push("e", std::string(kMaxTakeBytes + 10, '1'));
  ch.push("e", "2");
  const auto alone = ch.take(1000, label);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].batch.find("[\"e\",2,"), std::string::npos);
  EXPECT_TRUE(ch.pending());

  EXPECT_TRUE(lumo::platform::admit_batch(a.document, 0, kMaxDocumentBacklog));
  EXPECT_TRUE(lumo::platform::admit_batch(a.document, kMaxDocumentBacklog - 10, 10));
  EXPECT_FALSE(lumo::platform::admit_batch(a.document, kMaxDocumentBacklog - 10, 11));
  EXPECT_EQ(ch.documents(), 1u);  // the decision closes nothing
}

// A view holds a bounded number of channels, and one origin in it fewer.
TEST(EventChannel, ChannelsPerViewAndOriginAreBounded) {
  using lumo::platform::kMaxChannelsPerOrigin;
  using lumo::platform::kMaxChannelsPerView;
  EventChannel ch;
  std::vector<std::uint64_t> opened;
  while (ch.may_open(1, kTop)) opened.push_back(ch.open(1, kTop).document);
  EXPECT_EQ(opened.size(), kMaxChannelsPerOrigin);
  EXPECT_TRUE(ch.may_open(2, kTop));  // another view is not held up
  std::size_t in_view = opened.size();
  for (int origin = 0; ch.may_open(1, "http://f" + std::to_string(origin)); ++origin)
    while (ch.may_open(1, "http://f" + std::to_string(origin))) {
      ch.open(1, "http://f" + std::to_string(origin));
      ++in_view;
    }
  EXPECT_EQ(in_view, kMaxChannelsPerView);
  ch.close(opened.front());
  EXPECT_TRUE(ch.may_open(1, kTop));
}

// Budgets across documents: listeners per document and per view, event-name
// length, the queue's bytes (pages are refused first, the shell's own events
// still go), and a batch's bound counts everything it carries.
TEST(EventChannel, BudgetsHoldPerDocumentViewAndShell) {
  using namespace lumo::platform;
  EventChannel ch;
  const auto a = ch.open(1, kTop);
  for (std::uint64_t id = 1; id <= kMaxListenersPerDocument; ++id)
    ASSERT_TRUE(ch.subscribe(1, kTop, a.token, "e", id)) << id;
  EXPECT_TRUE(ch.subscribe(1, kTop, a.token, "e", 1));  // the same listener again costs nothing
  EXPECT_FALSE(ch.subscribe(1, kTop, a.token, "f", kMaxListenersPerDocument + 1));
  ASSERT_TRUE(ch.unsubscribe(1, kTop, a.token, "e", 1));
  EXPECT_TRUE(ch.subscribe(1, kTop, a.token, "f", 1));
  const auto b = ch.open(1, kFrame);
  EXPECT_FALSE(ch.subscribe(1, kFrame, b.token, std::string(kMaxEventNameBytes + 1, 'n'), 1));
  EXPECT_TRUE(ch.subscribe(1, kFrame, b.token, std::string(kMaxEventNameBytes, 'n'), 1));
  // Per view: documents together hold no more than kMaxListenersPerView.
  std::size_t in_view = ch.listeners();
  for (int d = 0; in_view < kMaxListenersPerView; ++d) {
    const auto doc = ch.open(1, "http://f" + std::to_string(d));
    for (std::uint64_t id = 1; id <= kMaxListenersPerDocument && in_view < kMaxListenersPerView; ++id, ++in_view)
      ASSERT_TRUE(ch.subscribe(1, "http://f" + std::to_string(d), doc.token, "e", id));
  }
  const auto late = ch.open(1, "http://late");
  EXPECT_FALSE(ch.subscribe(1, "http://late", late.token, "e", 1));
  const auto other_view = ch.open(2, kTop);
  EXPECT_TRUE(ch.subscribe(2, kTop, other_view.token, "e", 1));

  // A batch's bound counts names, handler ids and framing, not payloads
  // alone: events to a thousand listeners each stop the batch at the bound,
  // and what is left goes with the next take, in order.
  EventChannel wide;
  const auto w = wide.open(1, kTop);
  for (std::uint64_t id = 1; id <= kMaxListenersPerDocument; ++id)
    ASSERT_TRUE(wide.subscribe(1, kTop, w.token, "e", 1000000000000 + id));
  for (int i = 0; i < 1000; ++i) wide.push("e", std::to_string(i));
  std::size_t events = 0, takes = 0;
  while (wide.pending()) {
    const auto d = wide.take(1000, label);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_LE(d[0].batch.size(), kMaxTakeBytes);
    const auto batch = nlohmann::json::parse(d[0].batch);
    for (const auto& item : batch) EXPECT_EQ(item[1], events++);
    ++takes;
  }
  EXPECT_EQ(events, 1000u);
  EXPECT_GT(takes, 1u);
  // A document without room has its events dropped, not the others'.
  wide.push("e", "1");
  EXPECT_TRUE(wide.take(10, label, [](std::uint64_t) { return std::size_t{0}; }).empty());
  EXPECT_FALSE(wide.pending());

  // The queue: pages fill it to their share, the shell's own events still go.
  EventChannel q;
  const std::string payload(kMaxEventPayloadBytes - 10, 'x');
  std::size_t pushed = 0;
  while (q.push_from_page("e", payload, std::nullopt) != EventChannel::Pushed::Full) ++pushed;
  EXPECT_EQ(pushed, kMaxPageQueueBytes / (payload.size() + 1));
  EXPECT_LE(q.queued_bytes(), kMaxPageQueueBytes);
  q.push("updater:state", "{}");
  EXPECT_GT(q.queued_bytes(), pushed * (payload.size() + 1));
  for (int i = 0; i < 100; ++i) q.push("x", payload);
  EXPECT_LE(q.queued_bytes(), kMaxQueueBytes);

  // Backlogs: a document's, its view's and the shell's.
  EXPECT_EQ(backlog_room({0, 0, 0}), kMaxDocumentBacklog);
  EXPECT_EQ(backlog_room({0, kMaxViewBacklog - 5, 0}), 5u);
  EXPECT_EQ(backlog_room({0, 0, kMaxShellBacklog}), 0u);
  EXPECT_FALSE(admit_batch(1, Backlog{0, kMaxViewBacklog, 0}, 1));
}

}  // namespace
