// The tray service through the page services.
#include <gtest/gtest.h>

#include "support/page_services_fixture.hpp"

namespace {

using namespace lumo::test::services_fixture;

// The steps share one icon and run in order: it is made, looked up, changed, clicked and removed.
// Each step relies on the state the one before left behind.
TEST(TrayService, IconsAreMadeFoundChangedAndRemoved) {
  Fixture f;
  // The image and the menu come first because tray.new takes both by rid.
  const json image = f.call(kPage, "image.from_bytes", {{"bytes", fixture_bytes("two-sizes.ico")}});
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Show"}, {"id", "show"}}}}});
  const json tray = f.call(kPage, "tray.new",
                           {{"id", "agent"},
                            {"icon", image["rid"]},
                            {"tooltip", "Idle"},
                            {"menu", menu["rid"]},
                            {"menuOnLeftClick", false}});
  EXPECT_EQ(tray["id"], "agent");
  const auto rid = tray["rid"].get<std::uint64_t>();
  ASSERT_EQ(f.tray.icons.count(rid), 1u);
  // This refers into the fake's table, so later checks see each change without a new lookup. It
  // must not be used once the icon is removed at the end.
  auto& icon = f.tray.icons.at(rid);
  // Scaled once, to the size the tray draws.
  EXPECT_EQ(icon.state.icon->width, lumo::platform::tray_icon_side());
  EXPECT_EQ(icon.state.tooltip, "Idle");
  EXPECT_FALSE(icon.state.menu_on_left_click);
  ASSERT_TRUE(icon.state.menu);
  EXPECT_EQ(icon.state.menu->at(0).text, "Show");

  // The id is a key: a second icon named "agent" is refused, and the lookup still finds the first
  // one's rid.
  EXPECT_NE(f.refused(kPage, "tray.new", {{"id", "agent"}}).find("exists"), std::string::npos);
  EXPECT_EQ(f.call(kPage, "tray.get_by_id", {{"id", "agent"}}), rid);

  f.call(kPage, "tray.set_tooltip", {{"rid", rid}, {"tooltip", "Working…"}});
  f.call(kPage, "tray.set_title", {{"rid", rid}, {"title", "3 tasks"}});
  f.call(kPage, "tray.set_visible", {{"rid", rid}, {"visible", false}});
  f.call(kPage, "tray.set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
  f.call(kPage, "tray.set_show_menu_on_left_click", {{"rid", rid}, {"menuOnLeftClick", true}});
  f.call(kPage, "tray.set_temp_dir_path", {{"rid", rid}, {"tempDirPath", "/tmp/icons"}});
  // Null clears a value rather than leaving it as it was; the menu is cleared the same way further
  // down.
  f.call(kPage, "tray.set_icon", {{"rid", rid}, {"icon", nullptr}});
  EXPECT_EQ(icon.state.tooltip, "Working…");
  EXPECT_EQ(icon.state.title, "3 tasks");
  EXPECT_FALSE(icon.state.visible);
  EXPECT_TRUE(icon.state.icon_is_template);
  EXPECT_TRUE(icon.state.menu_on_left_click);
  EXPECT_FALSE(icon.state.icon);
  // The tray's menu follows changes to the menu.
  f.call(kPage, "menu.set_text", {{"rid", menu["items"][0]["rid"]}, {"text", "Open window"}});
  EXPECT_EQ(icon.state.menu->at(0).text, "Open window");
  f.call(kPage, "tray.set_menu", {{"rid", rid}, {"menu", nullptr}});
  EXPECT_FALSE(icon.state.menu);
  // The relative path "icons" is refused, while "/tmp/icons" was accepted above.
  EXPECT_NE(f.refused(kPage, "tray.set_temp_dir_path", {{"rid", rid}, {"tempDirPath", "icons"}}).find("absolute"),
            std::string::npos);

  // A click reaches the owner with the icon's id.
  icon.clicked({lumo::platform::TrayButton::Left, 5, 6, false});
  // Exactly one event also shows that none of the changes above sent anything to the page.
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].to, kPage);
  EXPECT_EQ(f.sent[0].event, "tray:click");
  EXPECT_EQ(
      f.sent[0].payload,
      (json{{"rid", rid}, {"id", "agent"}, {"button", "left"}, {"double", false}, {"position", {{"x", 5}, {"y", 6}}}}));

  EXPECT_EQ(f.call(kPage, "tray.remove_by_id", {{"id", "agent"}}), true);
  EXPECT_TRUE(f.tray.icons.empty());
  // An unknown id is answered with null, not with a refusal.
  EXPECT_EQ(f.call(kPage, "tray.get_by_id", {{"id", "agent"}}), json(nullptr));
}

}  // namespace
