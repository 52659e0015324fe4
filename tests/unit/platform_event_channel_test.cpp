#include <gtest/gtest.h>

#include "platform/event_channel.hpp"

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

TEST(ScriptSafety, LineSeparatorsAndClosingTagsAreEscaped) {
  EXPECT_EQ(lumo::platform::script_safe("\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c</script>\""),
            "\"a\\u2028b\\u2029c<\\/script>\"");
  EXPECT_EQ(lumo::platform::script_safe("{\"x\":\"<b>\\\"</\"}"), "{\"x\":\"<b>\\\"<\\/\"}");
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
      {1, kFrame, top.token},                 // another document's token from another origin
      {2, kTop, top.token},                   // same origin, other view
      {1, kTop, "guessed"},                   // a token nobody was given
      {1, kTop, ""},
      {1, kTop, elsewhere.token},             // a token of another view's document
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

}  // namespace
