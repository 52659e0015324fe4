// The page services' door: the dispatcher hands them their calls, resources
// belong to the document that made them, and the budgets hold over documents,
// views and the shell.
#include <gtest/gtest.h>

#include "support/page_calls.hpp"
#include "support/page_services_fixture.hpp"

namespace {

using namespace lumo::test::services_fixture;

TEST(Resources, AnotherDocumentCanNeitherUseNorCloseThem) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Mine"}}}}});
  const json image = f.call(kPage, "image.new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const json tray = f.call(kPage, "tray.new", {{"id", "agent"}});
  const auto item = menu["items"][0]["rid"];
  const struct {
    const char* op;
    json args;
    json rid;
  } cases[] = {
      {"menu.items", {{"rid", menu["rid"]}}, menu["rid"]},
      {"menu.append", {{"rid", menu["rid"]}, {"items", {{{"text", "x"}}}}}, menu["rid"]},
      {"menu.set_text", {{"rid", item}, {"text", "stolen"}}, item},
      {"menu.text", {{"rid", item}}, item},
      {"menu.popup", {{"rid", menu["rid"]}}, menu["rid"]},
      {"menu.set_as_window_menu", {{"rid", menu["rid"]}}, menu["rid"]},
      {"image.rgba", {{"rid", image["rid"]}}, image["rid"]},
      {"tray.set_tooltip", {{"rid", tray["rid"]}, {"tooltip", "x"}}, tray["rid"]},
      {"resources.close", {{"rid", menu["rid"]}}, menu["rid"]},
      {"resources.close", {{"rid", tray["rid"]}}, tray["rid"]},
  };
  for (const DocumentKey& stranger : {kFrame, kNextPage}) {
    for (const auto& c : cases) {
      // The same answer as for an id nobody holds.
      EXPECT_EQ(f.refused(stranger, c.op, c.args), "no resource is held under the id " + c.rid.dump()) << c.op;
    }
    // Someone else's image cannot be used as an icon either.
    const json own = f.call(stranger, "menu.new", {{"items", {{{"text", "x"}}}}});
    EXPECT_NE(f.refused(stranger, "menu.set_icon", {{"rid", own["items"][0]["rid"]}, {"icon", image["rid"]}}), "");
    EXPECT_EQ(f.call(stranger, "tray.get_by_id", {{"id", "agent"}}), json(nullptr));
    EXPECT_EQ(f.call(stranger, "tray.remove_by_id", {{"id", "agent"}}), false);
  }
  EXPECT_EQ(f.call(kPage, "menu.text", {{"rid", item}}), "Mine");
  EXPECT_EQ(f.tray.icons.size(), 1u);
  EXPECT_EQ(f.refused(kPage, "resources.close", {{"rid", 123456}}), "no resource is held under the id 123456");
}

TEST(Resources, GoWithTheirDocumentAndDoNotGrowOverCycles) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) {
    const json image = f.call(kPage, "image.new", {{"rgba", std::vector<int>(16, 9)}, {"width", 2}, {"height", 2}});
    const json menu = f.call(kPage, "menu.new",
                             {{"items",
                               {{{"text", "a"}, {"icon", image["rid"]}},
                                {{"text", "sub"}, {"items", {{{"text", "b"}}, {{"kind", "separator"}}}}}}}});
    const json tray = f.call(kPage, "tray.new", {{"icon", image["rid"]}, {"menu", menu["rid"]}});
    f.call(kPage, "menu.set_as_window_menu", {{"rid", menu["rid"]}});
    f.call(kPage, "resources.close", {{"rid", tray["rid"]}});
    f.call(kPage, "resources.close", {{"rid", menu["rid"]}});
    f.call(kPage, "resources.close", {{"rid", image["rid"]}});
  }
  EXPECT_EQ(f.services.resource_count(), 0u);
  EXPECT_TRUE(f.tray.icons.empty());
  EXPECT_TRUE(f.menus.bars.empty());

  // What a document leaves open goes when it navigates away; other documents keep theirs.
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "a"}}}}});
  f.call(kPage, "menu.set_as_window_menu", {{"rid", menu["rid"]}});
  f.call(kPage, "tray.new", {{"id", "busy"}, {"menu", menu["rid"]}});
  const json other_view = f.call(DocumentKey{2, 4, kPage.origin}, "tray.new", {{"id", "busy"}});
  f.services.document_gone(kPage.document);
  EXPECT_EQ(f.services.resource_count(), 1u);
  EXPECT_TRUE(f.menus.bars.empty());
  ASSERT_EQ(f.tray.icons.size(), 1u);
  EXPECT_EQ(f.tray.icons.begin()->first, other_view["rid"].get<std::uint64_t>());
  // The other document, when its window closes.
  f.services.document_gone(4);
  EXPECT_EQ(f.services.resource_count(), 0u);
  EXPECT_TRUE(f.tray.icons.empty());
}

// Through the dispatcher: the grants decide first, and every granted menu,
// tray and image operation is served (none answers "not found").
TEST(PageServicesDispatch, GrantsFirstThenEveryOperationIsServed) {
  lumo::test::HeadlessPageCalls rig;
  rig.calls.set_grants(lumo::frontend::product_grants(51894));
  Fixture f;
  rig.calls.set_services(&f.services);

  const auto ask = [&](const std::string& window, const std::string& origin, const std::string& command) {
    lumo::platform::IncomingCall call;
    call.window = window;
    call.view = 1;
    call.document = 1;
    call.origin = origin;
    call.command = command;
    call.key_ok = true;
    json answer;
    bool ok = false;
    rig.calls.handle(std::move(call), [&](lumo::platform::ReplyKind k, json v) {
      ok = k == lumo::platform::ReplyKind::Ok;
      answer = std::move(v);
    });
    return std::pair(ok, answer);
  };
  int served = 0;
  for (const auto& op : lumo::app::PageCalls::granted_operations()) {
    if (!PageServices::handles(op)) continue;
    ++served;
    const auto [ok, answer] = ask("main", "http://127.0.0.1:51894", op);
    if (!ok) {
      EXPECT_EQ(answer.get<std::string>().find("not found"), std::string::npos) << op << ": " << answer;
    }
    // Refusals are unchanged: another window, or an origin without the grant.
    EXPECT_EQ(ask("other", "http://127.0.0.1:51894", op).second, "Command " + op + " not allowed by ACL");
    EXPECT_EQ(ask("main", "http://127.0.0.1:51895", op).second, "Command " + op + " not allowed by ACL");
  }
  EXPECT_GT(served, 0);
  // The caller's document owns what it makes.
  const auto [ok, made] = ask("main", "http://localhost:51894", "menu.new");
  ASSERT_TRUE(ok) << made;
  EXPECT_EQ(f.refused(kPage, "menu.items", {{"rid", made["rid"]}}),
            "no resource is held under the id " + made["rid"].dump());
  EXPECT_EQ(f.call(DocumentKey{1, 1, "http://localhost:51894"}, "menu.items", {{"rid", made["rid"]}}), json::array());
  // A call the engine cannot tie to a document makes nothing.
  EXPECT_NE(f.refused(DocumentKey{1, 0, "http://localhost:51894"}, "menu.new", json::object()).find("no event channel"),
            std::string::npos);
}

TEST(Budgets, HoldPerViewAndPerShellAsWellAsPerDocument) {
  Fixture f;
  // Documents of one view share its budget: two fill it, a third gets nothing.
  const auto fill = [&](const DocumentKey& doc, std::size_t n) {
    const json menu = f.call(doc, "menu.new", json::object());
    f.call(doc, "menu.append", {{"rid", menu["rid"]}, {"items", items_of(n)}});
  };
  const std::size_t per_doc = lumo::app::kMaxResourcesPerDocument;
  fill({1, 11, kPage.origin}, per_doc - 1);
  fill({1, 12, kPage.origin}, per_doc - 1);
  EXPECT_NE(
      f.refused({1, 13, kPage.origin}, "menu.new", json::object()).find("the documents of a window may hold at most"),
      std::string::npos);
  // Other views until the shell's budget is full.
  fill({2, 21, kPage.origin}, per_doc - 1);
  fill({2, 22, kPage.origin}, per_doc - 1);
  EXPECT_NE(f.refused({3, 31, kPage.origin}, "menu.new", json::object()).find("all pages together may hold at most"),
            std::string::npos);
  // What a document held is given back when it goes.
  f.services.document_gone(11);
  f.call({3, 31, kPage.origin}, "menu.new", json::object());

  // A handful of tray icons for the whole shell, whoever asks.
  Fixture g;
  for (std::size_t i = 0; i < lumo::app::kMaxTrayIconsPerShell; ++i)
    g.call({i % 2 + 1, 100 + i, kPage.origin}, "tray.new", json::object());
  EXPECT_NE(g.refused({5, 200, kPage.origin}, "tray.new", json::object()).find("at most 8 tray icons"),
            std::string::npos);
  g.services.document_gone(100);
  g.call({5, 200, kPage.origin}, "tray.new", json::object());
}

// A document that has ended makes nothing: not through a call that arrives
// late, nor through image work that finishes after it.
TEST(Resources, NothingIsMadeForADocumentThatEnded) {
  Fixture f;
  f.services.document_gone(kPage.document);
  EXPECT_EQ(f.refused(kPage, "menu.new", json::object()), "the calling page is gone");
  EXPECT_EQ(f.refused(kPage, "tray.new", json::object()), "the calling page is gone");
  EXPECT_EQ(f.services.resource_count(), 0u);
  EXPECT_TRUE(f.tray.icons.empty());
}

}  // namespace
