// The menu service through the page services: menus and items made, changed,
// read back, drawn and chosen.
#include <gtest/gtest.h>

#include <tuple>

#include "support/page_services_fixture.hpp"

namespace {

using namespace lumo::test::services_fixture;

// The fixture's `inputs` plays the user's clicks and key presses, keyed by window label. The steps
// go from no input at all, to an input in the wrong window, to one in the right window, to a
// second popup on an input already used. A popup that names no `window` is meant for "main".
TEST(MenuService, AMenuPopsUpOnlyOncePerInputOfTheUserInItsWindow) {
  Fixture f;
  const auto rid = f.call(kPage, "menu.new", {{"items", {{{"text", "Run"}}}}})["rid"];
  // From here on the input rule is in force. While `inputs` holds no map a popup needs no input,
  // which is why the other popup test below can open two in a row.
  f.inputs.emplace();
  const std::string refusal = "a menu pops up only right after the user's click or key press in the window";
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // a script's own idea
  (*f.inputs)["other"] = 1;
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // the input was in another window
  // A refusal spends nothing: the popup refused for "main" just before leaves the input of "other"
  // unused, so this one still goes through.
  f.call(kPage, "menu.popup", {{"rid", rid}, {"window", "other"}});
  (*f.inputs)["main"] = 1;
  f.call(kPage, "menu.popup", {{"rid", rid}});
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // one per input
  // Five popups were asked for and three refused. Only the two accepted ones may reach the menu
  // host, in the order they were asked for.
  ASSERT_EQ(f.menus.popups.size(), 2u);
  EXPECT_EQ(f.menus.popups[0].window, &f.other_window);
  EXPECT_EQ(f.menus.popups[1].window, &f.main_window);
}

// One menu is carried through every step, and the indexes used further down depend on what the
// earlier steps left in it. A step added in the middle shifts the positions that the later checks
// read.
TEST(MenuService, ItemsAreAddedChangedAndReadBack) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Open"}, {"id", "open"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  ASSERT_EQ(menu["items"].size(), 1u);
  EXPECT_EQ(menu["items"][0]["text"], "Open");
  EXPECT_EQ(menu["items"][0]["kind"], "normal");

  // Items are described in place, and a description with its own `items` becomes a submenu even
  // when it names no kind: "Recent" is read back below as `submenu`.
  f.call(kPage, "menu.append",
         {{"rid", rid},
          {"items",
           {{{"kind", "check"}, {"text", "Busy"}, {"checked", true}},
            {{"kind", "separator"}},
            {{"text", "Recent"}, {"items", {{{"text", "a.txt"}, {"id", "a"}}}}}}}});
  f.call(kPage, "menu.prepend", {{"rid", rid}, {"items", {{{"kind", "predefined"}, {"item", "copy"}}}}});
  // Positions count from zero and the new item goes in front of the one now there. After the
  // append and the prepend the menu is copy, Open, Busy, separator, Recent; position 2 is Busy, so
  // Save lands between Open and Busy.
  f.call(kPage, "menu.insert", {{"rid", rid}, {"position", 2}, {"items", {{{"text", "Save"}, {"id", "save"}}}}});
  json items = f.call(kPage, "menu.items", {{"rid", rid}});
  // Kind and text are joined so that a single comparison checks order, kinds and texts together.
  // Separators and predefined items give an empty text rather than none, hence `separator:` and
  // `predefined:`.
  std::vector<std::string> kinds;
  for (const auto& i : items) kinds.push_back(i["kind"].get<std::string>() + ":" + i["text"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"predefined:", "normal:Open", "normal:Save", "check:Busy",
                                             "separator:", "submenu:Recent"}));
  EXPECT_EQ(items[0]["item"], "copy");
  EXPECT_EQ(items[5]["items"][0]["text"], "a.txt");

  // menu.get looks into submenus by the page's own ids.
  EXPECT_EQ(f.call(kPage, "menu.get", {{"rid", rid}, {"id", "a"}})["text"], "a.txt");
  // An id that matches no item is answered with null, not refused, so a page can ask whether an
  // item exists.
  EXPECT_EQ(f.call(kPage, "menu.get", {{"rid", rid}, {"id", "nothing"}}), json(nullptr));

  // These ids name the items themselves, not their places, so they keep working after the removals
  // below have shifted the positions.
  const auto check = items[3]["rid"];
  const auto save = items[2]["rid"];
  f.call(kPage, "menu.set_text", {{"rid", save}, {"text", "Save As…"}});
  EXPECT_EQ(f.call(kPage, "menu.text", {{"rid", save}}), "Save As…");
  EXPECT_EQ(f.call(kPage, "menu.is_checked", {{"rid", check}}), true);
  f.call(kPage, "menu.set_checked", {{"rid", check}, {"checked", false}});
  EXPECT_EQ(f.call(kPage, "menu.is_checked", {{"rid", check}}), false);
  f.call(kPage, "menu.set_enabled", {{"rid", save}, {"enabled", false}});
  EXPECT_EQ(f.call(kPage, "menu.is_enabled", {{"rid", save}}), false);
  f.call(kPage, "menu.set_accelerator", {{"rid", save}, {"accelerator", "CmdOrCtrl+Shift+S"}});
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", rid}})[2]["accelerator"], "CmdOrCtrl+Shift+S");
  // Null takes the accelerator away. The listing then leaves the key out altogether instead of
  // giving it as null, which is what the next check tells apart.
  f.call(kPage, "menu.set_accelerator", {{"rid", save}, {"accelerator", nullptr}});
  EXPECT_FALSE(f.call(kPage, "menu.items", {{"rid", rid}})[2].contains("accelerator"));

  const json image = f.call(kPage, "image.from_bytes", {{"bytes", fixture_bytes("rgba-3x2.png")}});
  f.call(kPage, "menu.set_icon", {{"rid", save}, {"icon", image["rid"]}});

  // Removing by item and by position.
  f.call(kPage, "menu.remove", {{"rid", rid}, {"item", save}});
  // Removing by position answers with the item taken out. Save is already gone, so five items are
  // left here and position 0 is the predefined copy item.
  EXPECT_EQ(f.call(kPage, "menu.remove_at", {{"rid", rid}, {"position", 0}})["item"], "copy");
  // A position past the end answers null and removes nothing, unlike `menu.insert`, which refuses
  // one. The count stays at 4: Open, Busy, the separator and Recent.
  EXPECT_EQ(f.call(kPage, "menu.remove_at", {{"rid", rid}, {"position", 99}}), json(nullptr));
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", rid}}).size(), 4u);
  // A removed item is the page's still and can go into another menu.
  const json other = f.call(kPage, "menu.new");
  // `items` takes the id of an existing item as well as descriptions of new ones. The same item
  // moves over, so it shows the text it was given while it was in the first menu.
  f.call(kPage, "menu.append", {{"rid", other["rid"]}, {"items", {save}}});
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", other["rid"]}})[0]["text"], "Save As…");
  // The default menu has the usual submenus.
  const json defaults = f.call(kPage, "menu.create_default");
  std::vector<std::string> heads;
  for (const auto& i : defaults["items"]) heads.push_back(i["text"]);
  EXPECT_EQ(heads, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}

// The refused requests all run against one menu holding "One" and the submenu "Sub". The cases
// share it, so a case that changed it would spoil the ones after it and the counts at the end.
TEST(MenuService, BadRequestsAreRefusedWithoutChangingTheMenu) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "One"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  const auto item = menu["items"][0]["rid"].get<std::uint64_t>();
  // An append answers with the items it made, in the order given, which is how the submenu's id is
  // found without listing the menu.
  const json sub = f.call(kPage, "menu.append", {{"rid", rid}, {"items", {{{"kind", "submenu"}, {"text", "Sub"}}}}});
  const auto sub_rid = sub[0]["rid"].get<std::uint64_t>();
  // The second case puts a good item before the bad one, so the append fails only after its first
  // description was accepted. Position 7 is past the end because the menu holds two items. The id
  // given as the text "1" counts as missing, since no text is turned into a number.
  const struct {
    const char* op;
    json args;
    const char* error;
  } cases[] = {
      {"menu.append", {{"rid", rid}, {"items", {{{"kind", "radio"}}}}}, "unknown menu item kind `radio`"},
      {"menu.append",
       {{"rid", rid}, {"items", {{{"text", "ok"}}, {{"kind", "predefined"}, {"item", "services"}}}}},
       "unknown predefined item `services`"},
      {"menu.append",
       {{"rid", rid}, {"items", {{{"text", "x"}, {"accelerator", "Ctrl+Banana"}}}}},
       "the accelerator `Ctrl+Banana` is not valid"},
      {"menu.append", {{"rid", rid}, {"items", {item}}}, "is already in a menu"},
      {"menu.append", {{"rid", sub_rid}, {"items", {sub_rid}}}, "a menu cannot hold itself"},
      {"menu.append", {{"rid", item}, {"items", {{{"text", "x"}}}}}, "is not a menu or a submenu"},
      {"menu.insert", {{"rid", rid}, {"position", 7}, {"items", {{{"text", "x"}}}}}, "past the end of the menu"},
      {"menu.remove", {{"rid", rid}, {"item", 999}}, "is not in this menu"},
      {"menu.set_checked", {{"rid", item}, {"checked", true}}, "only check items have a checked state"},
      {"menu.set_text", {{"rid", item}, {"text", 5}}, "`text` must be a text"},
      {"menu.set_enabled", {{"rid", item}}, "`enabled` must be true or false"},
      {"menu.set_icon", {{"rid", item}, {"icon", rid}}, "not of the kind this operation takes"},
      {"menu.text", {{"rid", "1"}}, "missing argument `rid`"},
      {"menu.popup", {{"rid", rid}, {"window", "nowhere"}}, "window not found: nowhere"},
      {"menu.popup", {{"rid", rid}, {"at", {{"x", "left"}}}}, "`at` must hold numbers `x` and `y`"},
  };
  // Taken once the menu and its submenu exist, so what the refused calls make is the only thing
  // that could move the count.
  const std::size_t before = f.services.resource_count();
  for (const auto& c : cases) {
    const std::string error = f.refused(kPage, c.op, c.args);
    // Only a part of the text is compared, so a message may carry more around it, such as the id
    // of the item concerned.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.op << " " << c.args.dump() << ": " << error;
  }
  // Failed appends leave nothing behind.
  EXPECT_EQ(f.services.resource_count(), before);
  // The two are "One" and "Sub", as before the table ran. An item left from a half-done append
  // would show here even if the resource count happened to match.
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", rid}}).size(), 2u);
}

// The same menu is shown as a window's menu bar and as a popup, so the test can check that a
// choice made in one also changes what the other shows.
TEST(MenuService, WindowMenuAndPopupRenderTheModelAndReportChoicesToTheOwner) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new",
                           {{"items",
                             {{{"text", "Run"}, {"id", "run"}},
                              {{"kind", "check"}, {"text", "Follow"}, {"id", "follow"}},
                              {{"kind", "predefined"}, {"item", "quit"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  f.call(kPage, "menu.set_as_window_menu", {{"rid", rid}});
  // The host keeps its menu bars by native window. A window with no menu has no entry at all,
  // which the check on the other window and the last check of the test rely on.
  ASSERT_EQ(f.menus.bars.count(&f.main_window), 1u);
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "Run");
  EXPECT_EQ(f.menus.bars.count(&f.other_window), 0u);

  // A change shows at once.
  f.call(kPage, "menu.set_text", {{"rid", menu["items"][0]["rid"]}, {"text", "Run again"}});
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "Run again");

  f.call(kPage, "menu.popup", {{"rid", rid}, {"at", {{"x", 40}, {"y", 30}}}});
  ASSERT_EQ(f.menus.popups.size(), 1u);
  EXPECT_EQ(f.menus.popups[0].window, &f.main_window);
  EXPECT_EQ(f.menus.popups[0].at, std::pair(40, 30));
  f.call(kPage, "menu.popup", {{"rid", rid}});
  EXPECT_EQ(f.menus.popups.at(1).at, std::nullopt);  // at the pointer

  // Choosing: the owner hears it, with the item's ids; a check item flips.
  const auto& entries = f.menus.popups[0].entries;
  // The id of a drawn entry is the id of the menu item behind it, so the host needs no table of
  // its own to report a choice.
  f.menus.popups[0].chosen(entries[0].id);
  f.menus.popups[0].chosen(entries[1].id);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].to, kPage);
  EXPECT_EQ(f.sent[0].event, "menu:chosen");
  EXPECT_EQ(f.sent[0].payload, (json{{"rid", entries[0].id}, {"id", "run"}}));
  // "Follow" was made without `checked` and so starts unchecked. Choosing it once flips it to
  // true, and the message carries the state after the flip, not before it.
  EXPECT_EQ(f.sent[1].payload, (json{{"rid", entries[1].id}, {"id", "follow"}, {"checked", true}}));
  EXPECT_EQ(f.call(kPage, "menu.is_checked", {{"rid", entries[1].id}}), true);
  // The choice came from the popup, yet the menu bar built from the same menu must show the tick
  // too.
  EXPECT_TRUE(f.menus.bars.at(&f.main_window).entries[1].checked);
  // Quit asks the shell to exit and tells no page.
  f.menus.popups[0].chosen(entries[2].id);
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.sent.size(), 2u);

  // The application menu goes to every window without a menu of its own.
  const json app = f.call(kPage, "menu.new", {{"items", {{{"text", "App"}}}}});
  f.call(kPage, "menu.set_as_app_menu", {{"rid", app["rid"]}});
  EXPECT_EQ(f.menus.window_menu_items(&f.other_window).at(0).second, "App");
  // Setting the application menu must not replace a menu the window was given itself: "main" keeps
  // "Run again" while the other window, which had none, gets "App".
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "Run again");
  // macOS placements: accepted and nothing changes.
  f.call(kPage, "menu.set_as_help_menu", {{"rid", rid}});
  f.call(kPage, "menu.set_as_windows_menu", {{"rid", rid}});
  // Taking the window menu away, then closing the app menu.
  f.call(kPage, "menu.set_as_window_menu", {{"rid", nullptr}});
  // With its own menu taken away, "main" falls back to the application menu instead of going
  // without one.
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "App");
  f.call(kPage, "resources.close", {{"rid", app["rid"]}});
  EXPECT_TRUE(f.menus.bars.empty());
}

// The item is placed two levels down, inside new submenus, before the bad kind is met. Undoing the
// append therefore has to tell the items it made from the one it was handed.
TEST(MenuService, AFailedAppendKeepsThePagesOwnItems) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Keep"}}}}});
  const auto keep = menu["items"][0]["rid"];
  // The item must be taken out first, because an item that is already in a menu is refused
  // elsewhere. It stays a resource of the page after the removal.
  f.call(kPage, "menu.remove", {{"rid", menu["rid"]}, {"item", keep}});
  const auto before = f.services.resource_count();
  // The page's item goes into a new submenu, then a later item is bad: the
  // new items go again, the page's own item stays, free to be placed.
  const std::string error = f.refused(
      kPage, "menu.append",
      {{"rid", menu["rid"]},
       {"items", {{{"text", "Sub"}, {"items", {{{"text", "deeper"}, {"items", {keep}}}}}}, {{"kind", "bogus"}}}}});
  EXPECT_NE(error.find("unknown menu item kind"), std::string::npos) << error;
  EXPECT_EQ(f.services.resource_count(), before);
  EXPECT_EQ(f.call(kPage, "menu.text", {{"rid", keep}}), "Keep");
  // The menu is empty again: "Sub" came before the bad item in the list, but must not stay behind.
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", menu["rid"]}}), json::array());
  // This would be refused as "already in a menu" if the item were still tied to the submenu that
  // was thrown away.
  f.call(kPage, "menu.append", {{"rid", menu["rid"]}, {"items", {keep}}});
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", menu["rid"]}})[0]["rid"], keep);
}

// Each change draws again only the menu bar or tray icon that shows it.
TEST(MenuService, OnlyWhatChangedIsDrawnAgain) {
  Fixture f;
  // A second page of the same origin under a key of its own, so its menu and tray icon have a
  // different owner.
  const DocumentKey other{2, 9, kPage.origin};
  const json bar = f.call(kPage, "menu.new", {{"items", {{{"text", "File"}}}}});
  const json mine = f.call(kPage, "menu.new", {{"items", {{{"text", "Show"}, {"items", {{{"text", "deep"}}}}}}}});
  const json theirs = f.call(other, "menu.new", {{"items", {{{"text", "Theirs"}}}}});
  f.call(kPage, "menu.set_as_window_menu", {{"rid", bar["rid"]}});
  const auto my_tray = f.call(kPage, "tray.new", {{"menu", mine["rid"]}})["rid"].get<std::uint64_t>();
  const auto their_tray = f.call(other, "tray.new", {{"menu", theirs["rid"]}})["rid"].get<std::uint64_t>();
  // The tuple holds copies of the three counters, in the order menu bar, our tray, their tray. A
  // snapshot taken earlier therefore does not move when something is drawn later.
  const auto snapshot = [&] {
    return std::tuple(f.menus.bar_renders, f.tray.updates[my_tray], f.tray.updates[their_tray]);
  };

  // The starting values are read after everything is installed. Drawing done during the setup is
  // thus left out, and each check below adds only what its own change should cost.
  auto [bars, mine_drawn, theirs_drawn] = snapshot();
  // An item deep in the tray's menu: that tray only.
  f.call(kPage, "menu.set_text", {{"rid", mine["items"][0]["items"][0]["rid"]}, {"text", "deeper"}});
  EXPECT_EQ(snapshot(), std::tuple(bars, mine_drawn + 1, theirs_drawn));
  EXPECT_EQ(f.tray.icons.at(my_tray).state.menu->at(0).children.at(0).text, "deeper");
  // The menu bar's item: the bar only.
  f.call(kPage, "menu.set_enabled", {{"rid", bar["items"][0]["rid"]}, {"enabled", false}});
  EXPECT_EQ(snapshot(), std::tuple(bars + 1, mine_drawn + 1, theirs_drawn));
  // A tray setting: that tray only.
  f.call(other, "tray.set_tooltip", {{"rid", their_tray}, {"tooltip", "busy"}});
  EXPECT_EQ(snapshot(), std::tuple(bars + 1, mine_drawn + 1, theirs_drawn + 1));
  // An item in no installed menu draws nothing.
  const json loose = f.call(kPage, "menu.new", {{"items", {{{"text", "loose"}}}}});
  f.call(kPage, "menu.set_text", {{"rid", loose["items"][0]["rid"]}, {"text", "still loose"}});
  // The sums are the same as after the tooltip change, so this text change reached neither the bar
  // nor a tray.
  EXPECT_EQ(snapshot(), std::tuple(bars + 1, mine_drawn + 1, theirs_drawn + 1));
  // The other document going takes its tray icon and draws nothing of ours.
  f.services.document_gone(other.document);
  EXPECT_EQ(f.tray.icons.count(their_tray), 0u);
  // Their tray's counter is left out because its icon has just been taken away. What counts is
  // that the bar and our own tray stand still.
  EXPECT_EQ(std::tuple(f.menus.bar_renders, f.tray.updates[my_tray]), std::tuple(bars + 1, mine_drawn + 1));
}

}  // namespace
