// Event delivery on its own: a hand-run loop and timer, a recorded message
// pipe and fake streams stand in for the shell and its engine.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/event_delivery.hpp"

namespace {

using lumo::platform::DeliveryLinks;
using lumo::platform::EventChannel;
using lumo::platform::EventDelivery;
using lumo::platform::FrameId;
using lumo::platform::StreamPipe;
using nlohmann::json;

constexpr char kOrigin[] = "http://127.0.0.1:51894";
constexpr FrameId kTop = lumo::platform::kTopFrame;
constexpr FrameId kChild = 7;

struct FakeStream : StreamPipe {
  std::vector<std::string>* lines;
  bool* alive;
  bool write(std::string_view bytes) override {
    if (!*alive) return false;
    lines->emplace_back(bytes);
    return true;
  }
};

struct Rig {
  EventChannel channel;
  std::deque<std::function<void()>> posted;
  std::function<void()> tick;  // the running timer's, empty when stopped
  std::set<std::pair<std::uint64_t, FrameId>> held;
  bool engine_refuses = false;
  std::map<std::pair<std::uint64_t, FrameId>, std::vector<std::string>> messages;
  std::vector<std::uint64_t> gone;
  std::unique_ptr<EventDelivery> delivery;

  Rig() {
    DeliveryLinks links;
    links.post = [this](std::function<void()> fn) { posted.push_back(std::move(fn)); };
    links.start_timer = [this](std::chrono::milliseconds, std::function<void()> t) { tick = std::move(t); };
    links.stop_timer = [this] { tick = nullptr; };
    links.label_of = [](std::uint64_t) { return std::string("main"); };
    links.may_post = [this](std::uint64_t view, FrameId frame) { return !held.count({view, frame}); };
    links.post_message = [this](std::uint64_t view, FrameId frame, const std::string& m) {
      if (engine_refuses) return false;
      messages[{view, frame}].push_back(m);
      return true;
    };
    links.document_gone = [this](std::uint64_t document) { gone.push_back(document); };
    delivery = std::make_unique<EventDelivery>(channel, std::move(links));
  }
  // A listening document of view 1 behind the frame's pipe.
  std::uint64_t pipe_document(FrameId frame, const std::string& event = "e") {
    const auto opened = channel.open(1, kOrigin);
    EXPECT_TRUE(channel.subscribe(1, kOrigin, opened.token, event, 1).ok());
    delivery->attach_pipe(opened.document, 1, frame);
    return opened.document;
  }
  void emit(int count, const std::string& event = "e") {
    for (int i = 0; i < count; ++i)
      if (channel.push(event, std::to_string(i))) delivery->schedule();
  }
  void run_loop() {
    while (!posted.empty()) {
      auto fn = std::move(posted.front());
      posted.pop_front();
      fn();
    }
  }
  void turn() {  // the loop, then one tick if the timer runs
    run_loop();
    if (tick) tick();
    run_loop();
  }
  std::size_t sent_to(FrameId frame) { return messages[{1, frame}].size(); }
  std::size_t events_in(const std::string& message) const { return json::parse(message).at("batch").size(); }
};

// One batch is in flight per document until the page acknowledges it; the
// acknowledgement sends the next at once, from the loop, without the timer.
TEST(EventDelivery, OneBatchInFlightUntilAcknowledged) {
  Rig r;
  const auto document = r.pipe_document(kTop);
  r.emit(2500);
  r.turn();
  auto& sent = r.messages[std::pair<std::uint64_t, FrameId>(1, kTop)];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0]).at("document"), document);
  EXPECT_EQ(r.events_in(sent[0]), 1000u);
  for (int i = 0; i < 3; ++i) r.turn();
  EXPECT_EQ(sent.size(), 1u) << "a second batch before the first was acknowledged";
  EXPECT_FALSE(r.delivery->drained());

  r.tick = nullptr;  // the acknowledgement alone moves it on
  r.delivery->acknowledge(document, 1);
  r.run_loop();
  ASSERT_EQ(sent.size(), 2u);
  r.delivery->acknowledge(document, 99);  // more than was sent counts as all of it
  r.run_loop();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(r.events_in(sent[2]), 500u);
  EXPECT_FALSE(r.delivery->drained()) << "the third is unacknowledged";
  r.delivery->acknowledge(document, 3);
  r.run_loop();
  EXPECT_TRUE(r.delivery->drained());
  EXPECT_EQ(sent.size(), 3u);
}

// Each document waits only for its own acknowledgement; a frame (or its top
// page) between documents is sent nothing until the navigation ends.
TEST(EventDelivery, DocumentsWaitApartAndNavigationsHold) {
  Rig r;
  const auto top = r.pipe_document(kTop);
  r.pipe_document(kChild);
  r.emit(1);
  r.turn();
  ASSERT_EQ(r.sent_to(kTop), 1u);
  ASSERT_EQ(r.sent_to(kChild), 1u);
  r.delivery->acknowledge(top, 1);  // the frame never acknowledges
  r.emit(1);
  r.turn();
  EXPECT_EQ(r.sent_to(kTop), 2u);
  EXPECT_EQ(r.sent_to(kChild), 1u);

  r.delivery->acknowledge(top, 2);
  r.held.insert({1, kTop});
  r.emit(1);
  r.turn();
  EXPECT_EQ(r.sent_to(kTop), 2u) << "sent while its frame was between documents";
  EXPECT_FALSE(r.tick) << "a held document does not keep the timer running";
  r.held.clear();
  r.delivery->schedule();  // the navigation ended
  r.turn();
  EXPECT_EQ(r.sent_to(kTop), 3u);
}

// A batch the engine refuses is lost, as one for a document that went is:
// nothing waits on it, and the exit drain is not held.
TEST(EventDelivery, ARefusedMessageWaitsForNothing) {
  Rig r;
  r.pipe_document(kTop);
  r.engine_refuses = true;
  r.emit(1500);
  r.turn();
  r.turn();
  EXPECT_TRUE(r.delivery->drained());
  EXPECT_TRUE(r.messages.empty());
}

TEST(EventDelivery, StreamsCarryLinesAndEndWithTheirReader) {
  Rig r;
  std::vector<std::string> lines;
  bool alive = true;
  const auto opened = r.channel.open(1, kOrigin);
  ASSERT_TRUE(r.channel.subscribe(1, kOrigin, opened.token, "e", 1).ok());
  auto stream = std::make_unique<FakeStream>();
  stream->lines = &lines;
  stream->alive = &alive;
  ASSERT_TRUE(r.delivery->attach_stream(opened.document, 1, std::move(stream), "{\"channel\":\"t\"}\n"));
  const auto pipe = r.pipe_document(kTop);
  r.emit(1);
  r.turn();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"channel\":\"t\"}\n");
  EXPECT_EQ(json::parse(lines[1]).size(), 1u) << "a stream carries the batch itself, one line";
  EXPECT_TRUE(r.delivery->carried_by(pipe, 1, kTop));
  EXPECT_FALSE(r.delivery->carried_by(opened.document, 1, kTop)) << "no frame speaks for a stream";

  // The reader went: the next write closes the document and its listeners.
  r.delivery->acknowledge(opened.document, 1);
  alive = false;
  r.emit(1);
  r.turn();
  EXPECT_FALSE(r.delivery->has(opened.document));
  EXPECT_FALSE(r.channel.has(opened.document));
  EXPECT_EQ(r.gone, std::vector<std::uint64_t>{opened.document});
  EXPECT_TRUE(r.delivery->has(pipe));

  // A stream whose reader is gone before its first line opens nothing.
  const auto late = r.channel.open(1, kOrigin);
  auto dead = std::make_unique<FakeStream>();
  dead->lines = &lines;
  dead->alive = &alive;
  EXPECT_FALSE(r.delivery->attach_stream(late.document, 1, std::move(dead), "x\n"));
  EXPECT_FALSE(r.channel.has(late.document));
}

// What ends a document's transport: its frame's new document, the view's,
// cut streams, the shell's end; each closes exactly those it carried.
TEST(EventDelivery, ClosingTakesOnlyWhatItCarried) {
  Rig r;
  std::vector<std::string> lines;
  bool alive = true;
  const auto top = r.pipe_document(kTop);
  const auto child = r.pipe_document(kChild);
  const auto other = r.pipe_document(kChild);
  const auto opened = r.channel.open(1, kOrigin);
  auto stream = std::make_unique<FakeStream>();
  stream->lines = &lines;
  stream->alive = &alive;
  ASSERT_TRUE(r.delivery->attach_stream(opened.document, 1, std::move(stream), "\n"));
  EXPECT_EQ(r.delivery->documents_in(1, kChild), 2u);
  EXPECT_EQ(r.delivery->transports(), 4u);

  r.delivery->close_frame(1, kChild);
  EXPECT_EQ(r.gone, (std::vector<std::uint64_t>{child, other}));
  r.delivery->close_streams(1);
  EXPECT_EQ(r.gone.back(), opened.document);
  EXPECT_TRUE(r.delivery->has(top));
  r.delivery->close_view(1);
  EXPECT_EQ(r.gone.back(), top);
  EXPECT_EQ(r.delivery->transports(), 0u);
  EXPECT_EQ(r.channel.documents(), 0u);

  // After stop() nothing starts the timer again.
  r.pipe_document(kTop);
  r.emit(1);
  r.run_loop();
  ASSERT_TRUE(r.tick);
  r.delivery->stop();
  EXPECT_FALSE(r.tick);
  r.emit(1);
  r.turn();
  EXPECT_FALSE(r.tick);
}

}  // namespace
