#include <gtest/gtest.h>

#include "platform/event_channel.hpp"

namespace {

using lumo::platform::EventChannel;

std::string label(std::uint64_t view) { return view == 1 ? "main" : "other"; }

TEST(ScriptSafety, LineSeparatorsAndClosingTagsAreEscaped) {
  EXPECT_EQ(lumo::platform::script_safe("\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c</script>\""),
            "\"a\\u2028b\\u2029c<\\/script>\"");
  EXPECT_EQ(lumo::platform::script_safe("{\"x\":\"<b>\\\"</\"}"), "{\"x\":\"<b>\\\"<\\/\"}");
}

TEST(EventChannel, DeliversInOrderOnlyToListenersOfTheCommittedOrigin) {
  EventChannel ch;
  ch.committed(1, "http://127.0.0.1:51894");
  ch.subscribe(1, "http://127.0.0.1:51894", "updater:state", 7);
  ch.subscribe(1, "lumo://localhost", "updater:state", 3);  // a late call of the page before
  EXPECT_TRUE(ch.push("updater:state", R"({"state":"idle"})"));
  EXPECT_FALSE(ch.push("updater:state", R"({"state":"available","version":"2.0.0","current":"1.44.30"})"));
  ch.push("other:event", "1");
  const auto d = ch.take(100, label);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].view, 1u);
  EXPECT_EQ(d[0].script,
            "if(location.origin===\"http://127.0.0.1:51894\"&&window.__lumoDeliver)window.__lumoDeliver(["
            "[\"updater:state\",{\"state\":\"idle\"},[7]],"
            "[\"updater:state\",{\"state\":\"available\",\"version\":\"2.0.0\",\"current\":\"1.44.30\"},[7]]]);");
  EXPECT_FALSE(ch.pending());
}

TEST(EventChannel, NavigationDropsTheOldDocumentsListeners) {
  EventChannel ch;
  ch.committed(1, "lumo://localhost");
  ch.subscribe(1, "lumo://localhost", "updater:state", 1);
  // The new document's listen may arrive before its commit is seen.
  ch.subscribe(1, "http://127.0.0.1:51894", "updater:state", 2);
  ch.committed(1, "http://127.0.0.1:51894");
  ch.push("updater:state", "{}");
  auto d = ch.take(10, label);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_NE(d[0].script.find("[2]]"), std::string::npos);
  EXPECT_EQ(d[0].script.find(",[1]"), std::string::npos);

  // A page on an origin that never subscribed hears nothing.
  ch.committed(1, "http://127.0.0.1:4444");
  ch.push("updater:state", "{}");
  EXPECT_TRUE(ch.take(10, label).empty());
  EXPECT_FALSE(ch.pending());
}

TEST(EventChannel, BatchesAreBoundedAndTargetsRespected) {
  EventChannel ch;
  ch.committed(1, "lumo://localhost");
  ch.committed(2, "lumo://localhost");
  ch.subscribe(1, "lumo://localhost", "e", 1);
  ch.subscribe(2, "lumo://localhost", "e", 1);
  for (int i = 0; i < 5; ++i) ch.push("e", std::to_string(i));
  ch.push("e", "99", std::string("other"));
  auto first = ch.take(3, label);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].script.find("[[\"e\",0,[1]],[\"e\",1,[1]],[\"e\",2,[1]]]"), std::string::npos);
  auto rest = ch.take(10, label);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].script.find("99"), std::string::npos);  // view 1 is "main"
  EXPECT_NE(rest[1].script.find("[\"e\",99,[1]]"), std::string::npos);
  ch.unsubscribe(2, "e", 1);
  ch.push("e", "5");
  EXPECT_EQ(ch.take(10, label).size(), 1u);
}

}  // namespace
