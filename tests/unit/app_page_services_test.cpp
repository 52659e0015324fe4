#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <tuple>
#include <map>
#include <optional>

#include "app/page_services.hpp"
#include "common/base64.hpp"
#include "doubles/recording_desktop.hpp"
#include "support/page_calls.hpp"

namespace {

using lumo::app::DocumentKey;
using lumo::app::PageServices;
using lumo::platform::MenuEntry;
using nlohmann::json;

struct Sent {
  DocumentKey to;
  std::string event;
  json payload;
};

// Two windows, each with a native handle the recording hosts see.
struct Fixture {
  int main_window = 0, other_window = 0;
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  std::vector<Sent> sent;
  int exits = 0;
  // The user's inputs the shell has not used yet, by window; none: no check.
  std::optional<std::map<std::string, int>> inputs;
  PageServices services{hooks(), menus, tray};

  lumo::app::ServiceEnvironment hooks() {
    lumo::app::ServiceEnvironment h;
    h.native_window = [this](const std::string& label) -> void* {
      if (label == "main") return &main_window;
      if (label == "other") return &other_window;
      return nullptr;
    };
    h.window_labels = [] { return std::vector<std::string>{"main", "other"}; };
    h.emit_to_document = [this](const DocumentKey& to, const std::string& event, std::string payload) {
      sent.push_back({to, event, json::parse(payload)});
    };
    h.request_exit = [this] { ++exits; };
    h.take_user_input = [this](const std::string& label) {
      if (!inputs) return true;
      if ((*inputs)[label] == 0) return false;
      --(*inputs)[label];
      return true;
    };
    h.app_name = "Orkano Lumo";
    h.app_version = "1.44.30";
    return h;
  }

  json call(const DocumentKey& doc, const std::string& op, json args = json::object()) {
    auto r = services.call(doc, "main", op, args);
    EXPECT_TRUE(r) << op << " " << args.dump() << ": " << r.error();
    return r ? r.value() : json();
  }
  std::string refused(const DocumentKey& doc, const std::string& op, json args) {
    auto r = services.call(doc, "main", op, args);
    EXPECT_FALSE(r) << op << " " << args.dump();
    return r ? std::string() : r.error();
  }
};

const DocumentKey kPage{1, 1, "http://127.0.0.1:51894"};
const DocumentKey kFrame{1, 2, "http://localhost:51894"};     // a frame in the same view
const DocumentKey kNextPage{1, 3, "http://127.0.0.1:51894"};  // the same view after a navigation

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/tests/unit/fixtures/images/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MenuService, AMenuPopsUpOnlyOncePerInputOfTheUserInItsWindow) {
  Fixture f;
  const auto rid = f.call(kPage, "menu.new", {{"items", {{{"text", "Run"}}}}})["rid"];
  f.inputs.emplace();
  const std::string refusal = "a menu pops up only right after the user's click or key press in the window";
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // a script's own idea
  (*f.inputs)["other"] = 1;
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // the input was in another window
  f.call(kPage, "menu.popup", {{"rid", rid}, {"window", "other"}});
  (*f.inputs)["main"] = 1;
  f.call(kPage, "menu.popup", {{"rid", rid}});
  EXPECT_EQ(f.refused(kPage, "menu.popup", {{"rid", rid}}), refusal);  // one per input
  ASSERT_EQ(f.menus.popups.size(), 2u);
  EXPECT_EQ(f.menus.popups[0].window, &f.other_window);
  EXPECT_EQ(f.menus.popups[1].window, &f.main_window);
}

TEST(MenuService, ItemsAreAddedChangedAndReadBack) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Open"}, {"id", "open"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  ASSERT_EQ(menu["items"].size(), 1u);
  EXPECT_EQ(menu["items"][0]["text"], "Open");
  EXPECT_EQ(menu["items"][0]["kind"], "normal");

  f.call(kPage, "menu.append", {{"rid", rid}, {"items", {{{"kind", "check"}, {"text", "Busy"}, {"checked", true}},
                                                        {{"kind", "separator"}},
                                                        {{"text", "Recent"}, {"items", {{{"text", "a.txt"}, {"id", "a"}}}}}}}});
  f.call(kPage, "menu.prepend", {{"rid", rid}, {"items", {{{"kind", "predefined"}, {"item", "copy"}}}}});
  f.call(kPage, "menu.insert", {{"rid", rid}, {"position", 2}, {"items", {{{"text", "Save"}, {"id", "save"}}}}});
  json items = f.call(kPage, "menu.items", {{"rid", rid}});
  std::vector<std::string> kinds;
  for (const auto& i : items) kinds.push_back(i["kind"].get<std::string>() + ":" + i["text"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"predefined:", "normal:Open", "normal:Save", "check:Busy", "separator:",
                                             "submenu:Recent"}));
  EXPECT_EQ(items[0]["item"], "copy");
  EXPECT_EQ(items[5]["items"][0]["text"], "a.txt");

  // menu.get looks into submenus by the page's own ids.
  EXPECT_EQ(f.call(kPage, "menu.get", {{"rid", rid}, {"id", "a"}})["text"], "a.txt");
  EXPECT_EQ(f.call(kPage, "menu.get", {{"rid", rid}, {"id", "nothing"}}), json(nullptr));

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
  f.call(kPage, "menu.set_accelerator", {{"rid", save}, {"accelerator", nullptr}});
  EXPECT_FALSE(f.call(kPage, "menu.items", {{"rid", rid}})[2].contains("accelerator"));

  const json image = f.call(kPage, "image.from_bytes", {{"bytes", fixture_bytes("rgba-3x2.png")}});
  f.call(kPage, "menu.set_icon", {{"rid", save}, {"icon", image["rid"]}});

  // Removing by item and by position.
  f.call(kPage, "menu.remove", {{"rid", rid}, {"item", save}});
  EXPECT_EQ(f.call(kPage, "menu.remove_at", {{"rid", rid}, {"position", 0}})["item"], "copy");
  EXPECT_EQ(f.call(kPage, "menu.remove_at", {{"rid", rid}, {"position", 99}}), json(nullptr));
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", rid}}).size(), 4u);
  // A removed item is the page's still and can go into another menu.
  const json other = f.call(kPage, "menu.new");
  f.call(kPage, "menu.append", {{"rid", other["rid"]}, {"items", {save}}});
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", other["rid"]}})[0]["text"], "Save As…");
  // The default menu has the usual submenus.
  const json defaults = f.call(kPage, "menu.create_default");
  std::vector<std::string> heads;
  for (const auto& i : defaults["items"]) heads.push_back(i["text"]);
  EXPECT_EQ(heads, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
}

TEST(MenuService, BadRequestsAreRefusedWithoutChangingTheMenu) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "One"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  const auto item = menu["items"][0]["rid"].get<std::uint64_t>();
  const json sub = f.call(kPage, "menu.append", {{"rid", rid}, {"items", {{{"kind", "submenu"}, {"text", "Sub"}}}}});
  const auto sub_rid = sub[0]["rid"].get<std::uint64_t>();
  const struct {
    const char* op;
    json args;
    const char* error;
  } cases[] = {
      {"menu.append", {{"rid", rid}, {"items", {{{"kind", "radio"}}}}}, "unknown menu item kind `radio`"},
      {"menu.append", {{"rid", rid}, {"items", {{{"text", "ok"}}, {{"kind", "predefined"}, {"item", "services"}}}}},
       "unknown predefined item `services`"},
      {"menu.append", {{"rid", rid}, {"items", {{{"text", "x"}, {"accelerator", "Ctrl+Banana"}}}}},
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
  const std::size_t before = f.services.resource_count();
  for (const auto& c : cases) {
    const std::string error = f.refused(kPage, c.op, c.args);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.op << " " << c.args.dump() << ": " << error;
  }
  // Failed appends leave nothing behind.
  EXPECT_EQ(f.services.resource_count(), before);
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", rid}}).size(), 2u);
}

TEST(MenuService, WindowMenuAndPopupRenderTheModelAndReportChoicesToTheOwner) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Run"}, {"id", "run"}},
                                                         {{"kind", "check"}, {"text", "Follow"}, {"id", "follow"}},
                                                         {{"kind", "predefined"}, {"item", "quit"}}}}});
  const auto rid = menu["rid"].get<std::uint64_t>();
  f.call(kPage, "menu.set_as_window_menu", {{"rid", rid}});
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
  f.menus.popups[0].chosen(entries[0].id);
  f.menus.popups[0].chosen(entries[1].id);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].to, kPage);
  EXPECT_EQ(f.sent[0].event, "menu:chosen");
  EXPECT_EQ(f.sent[0].payload, (json{{"rid", entries[0].id}, {"id", "run"}}));
  EXPECT_EQ(f.sent[1].payload, (json{{"rid", entries[1].id}, {"id", "follow"}, {"checked", true}}));
  EXPECT_EQ(f.call(kPage, "menu.is_checked", {{"rid", entries[1].id}}), true);
  EXPECT_TRUE(f.menus.bars.at(&f.main_window).entries[1].checked);
  // Quit asks the shell to exit and tells no page.
  f.menus.popups[0].chosen(entries[2].id);
  EXPECT_EQ(f.exits, 1);
  EXPECT_EQ(f.sent.size(), 2u);

  // The application menu goes to every window without a menu of its own.
  const json app = f.call(kPage, "menu.new", {{"items", {{{"text", "App"}}}}});
  f.call(kPage, "menu.set_as_app_menu", {{"rid", app["rid"]}});
  EXPECT_EQ(f.menus.window_menu_items(&f.other_window).at(0).second, "App");
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "Run again");
  // macOS placements: accepted and nothing changes.
  f.call(kPage, "menu.set_as_help_menu", {{"rid", rid}});
  f.call(kPage, "menu.set_as_windows_menu", {{"rid", rid}});
  // Taking the window menu away, then closing the app menu.
  f.call(kPage, "menu.set_as_window_menu", {{"rid", nullptr}});
  EXPECT_EQ(f.menus.window_menu_items(&f.main_window).at(0).second, "App");
  f.call(kPage, "resources.close", {{"rid", app["rid"]}});
  EXPECT_TRUE(f.menus.bars.empty());
}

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
                             {{"items", {{{"text", "a"}, {"icon", image["rid"]}},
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

TEST(TrayService, IconsAreMadeFoundChangedAndRemoved) {
  Fixture f;
  const json image = f.call(kPage, "image.from_bytes", {{"bytes", fixture_bytes("two-sizes.ico")}});
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Show"}, {"id", "show"}}}}});
  const json tray = f.call(kPage, "tray.new", {{"id", "agent"}, {"icon", image["rid"]}, {"tooltip", "Idle"},
                                               {"menu", menu["rid"]}, {"menuOnLeftClick", false}});
  EXPECT_EQ(tray["id"], "agent");
  const auto rid = tray["rid"].get<std::uint64_t>();
  ASSERT_EQ(f.tray.icons.count(rid), 1u);
  auto& icon = f.tray.icons.at(rid);
  // Scaled once, to the size the tray draws.
  EXPECT_EQ(icon.state.icon->width, lumo::platform::tray_icon_side());
  EXPECT_EQ(icon.state.tooltip, "Idle");
  EXPECT_FALSE(icon.state.menu_on_left_click);
  ASSERT_TRUE(icon.state.menu);
  EXPECT_EQ(icon.state.menu->at(0).text, "Show");

  EXPECT_NE(f.refused(kPage, "tray.new", {{"id", "agent"}}).find("exists"), std::string::npos);
  EXPECT_EQ(f.call(kPage, "tray.get_by_id", {{"id", "agent"}}), rid);

  f.call(kPage, "tray.set_tooltip", {{"rid", rid}, {"tooltip", "Working…"}});
  f.call(kPage, "tray.set_title", {{"rid", rid}, {"title", "3 tasks"}});
  f.call(kPage, "tray.set_visible", {{"rid", rid}, {"visible", false}});
  f.call(kPage, "tray.set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
  f.call(kPage, "tray.set_show_menu_on_left_click", {{"rid", rid}, {"menuOnLeftClick", true}});
  f.call(kPage, "tray.set_temp_dir_path", {{"rid", rid}, {"tempDirPath", "/tmp/icons"}});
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
  EXPECT_NE(f.refused(kPage, "tray.set_temp_dir_path", {{"rid", rid}, {"tempDirPath", "icons"}}).find("absolute"),
            std::string::npos);

  // A click reaches the owner with the icon's id.
  icon.clicked({lumo::platform::TrayButton::Left, 5, 6, false});
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].to, kPage);
  EXPECT_EQ(f.sent[0].event, "tray:click");
  EXPECT_EQ(f.sent[0].payload, (json{{"rid", rid}, {"id", "agent"}, {"button", "left"}, {"double", false},
                                     {"position", {{"x", 5}, {"y", 6}}}}));

  EXPECT_EQ(f.call(kPage, "tray.remove_by_id", {{"id", "agent"}}), true);
  EXPECT_TRUE(f.tray.icons.empty());
  EXPECT_EQ(f.call(kPage, "tray.get_by_id", {{"id", "agent"}}), json(nullptr));
}

TEST(ImageService, MakesImagesAndReadsThemBack) {
  Fixture f;
  const json raw = f.call(kPage, "image.new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(f.call(kPage, "image.size", {{"rid", raw["rid"]}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(f.call(kPage, "image.rgba", {{"rid", raw["rid"]}}), json({1, 2, 3, 4, 5, 6, 7, 8}));
  // Bytes as base64 text.
  const json b64 = f.call(kPage, "image.new", {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(f.call(kPage, "image.rgba", {{"rid", b64["rid"]}}), json({1, 2, 3, 4}));
  const json png = f.call(kPage, "image.from_path",
                          {{"path", std::string(LUMO_SOURCE_DIR) + "/tests/unit/fixtures/images/rgb-2x2.png"}});
  EXPECT_EQ(png["width"], 2);

  const struct {
    const char* op;
    json args;
    const char* error;
  } cases[] = {
      {"image.new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "holds 3 bytes; 1 × 1 needs 4"},
      {"image.new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}, "numbers from 0 to 255"},
      {"image.new", {{"rgba", {1, 2, 3, 4}}, {"width", -1}, {"height", 1}}, "whole numbers"},
      {"image.new", {{"rgba", "***"}, {"width", 1}, {"height", 1}}, "`rgba`"},
      {"image.from_bytes", {{"bytes", fixture_bytes("huge.png")}}, "too large"},
      {"image.from_bytes", {{"bytes", {1, 2, 3}}}, "not an image"},
      {"image.from_bytes", json::object(), "missing argument `bytes`"},
      {"image.from_path", {{"path", "relative.png"}}, "must be absolute"},
      {"image.from_path", {{"path", "/no/such/image.png"}}, "no image file at /no/such/image.png"},
  };
  for (const auto& c : cases) {
    const std::string error = f.refused(kPage, c.op, c.args);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.op << ": " << error;
  }
  EXPECT_EQ(f.services.resource_count(), 3u);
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
  EXPECT_EQ(f.refused(kPage, "menu.items", {{"rid", made["rid"]}}), "no resource is held under the id " + made["rid"].dump());
  EXPECT_EQ(f.call(DocumentKey{1, 1, "http://localhost:51894"}, "menu.items", {{"rid", made["rid"]}}), json::array());
  // A call the engine cannot tie to a document makes nothing.
  EXPECT_NE(f.refused(DocumentKey{1, 0, "http://localhost:51894"}, "menu.new", json::object()).find("no event channel"),
            std::string::npos);
}

// ---- what a page costs -----------------------------------------------------------

json items_of(std::size_t n) { return json(std::vector<json>(n, json{{"text", "x"}})); }

TEST(MenuService, AFailedAppendKeepsThePagesOwnItems) {
  Fixture f;
  const json menu = f.call(kPage, "menu.new", {{"items", {{{"text", "Keep"}}}}});
  const auto keep = menu["items"][0]["rid"];
  f.call(kPage, "menu.remove", {{"rid", menu["rid"]}, {"item", keep}});
  const auto before = f.services.resource_count();
  // The page's item goes into a new submenu, then a later item is bad: the
  // new items go again, the page's own item stays, free to be placed.
  const std::string error = f.refused(
      kPage, "menu.append",
      {{"rid", menu["rid"]}, {"items", {{{"text", "Sub"}, {"items", {{{"text", "deeper"}, {"items", {keep}}}}}},
                                        {{"kind", "bogus"}}}}});
  EXPECT_NE(error.find("unknown menu item kind"), std::string::npos) << error;
  EXPECT_EQ(f.services.resource_count(), before);
  EXPECT_EQ(f.call(kPage, "menu.text", {{"rid", keep}}), "Keep");
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", menu["rid"]}}), json::array());
  f.call(kPage, "menu.append", {{"rid", menu["rid"]}, {"items", {keep}}});
  EXPECT_EQ(f.call(kPage, "menu.items", {{"rid", menu["rid"]}})[0]["rid"], keep);
}

// Each change draws again only the menu bar or tray icon that shows it.
TEST(MenuService, OnlyWhatChangedIsDrawnAgain) {
  Fixture f;
  const DocumentKey other{2, 9, kPage.origin};
  const json bar = f.call(kPage, "menu.new", {{"items", {{{"text", "File"}}}}});
  const json mine = f.call(kPage, "menu.new", {{"items", {{{"text", "Show"}, {"items", {{{"text", "deep"}}}}}}}});
  const json theirs = f.call(other, "menu.new", {{"items", {{{"text", "Theirs"}}}}});
  f.call(kPage, "menu.set_as_window_menu", {{"rid", bar["rid"]}});
  const auto my_tray = f.call(kPage, "tray.new", {{"menu", mine["rid"]}})["rid"].get<std::uint64_t>();
  const auto their_tray = f.call(other, "tray.new", {{"menu", theirs["rid"]}})["rid"].get<std::uint64_t>();
  const auto snapshot = [&] { return std::tuple(f.menus.bar_renders, f.tray.updates[my_tray], f.tray.updates[their_tray]); };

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
  EXPECT_EQ(snapshot(), std::tuple(bars + 1, mine_drawn + 1, theirs_drawn + 1));
  // The other document going takes its tray icon and draws nothing of ours.
  f.services.document_gone(other.document);
  EXPECT_EQ(f.tray.icons.count(their_tray), 0u);
  EXPECT_EQ(std::tuple(f.menus.bar_renders, f.tray.updates[my_tray]), std::tuple(bars + 1, mine_drawn + 1));
}

// An icon is scaled once, when attached, and each use counts at the size it
// is drawn, not at the size of the image it came from.
TEST(ImageService, IconsCountAtTheirDrawnSize) {
  Fixture f;
  const auto side = lumo::platform::menu_icon_side(), tray_side = lumo::platform::tray_icon_side();
  const std::size_t big = 512u * 512u * 4u;
  const json image = f.call(kPage, "image.new",
                            {{"rgba", lumo::common::base64_encode(std::vector<std::uint8_t>(big, 200))},
                             {"width", 512}, {"height", 512}});
  EXPECT_EQ(f.services.image_bytes_of_document(kPage.document), big);
  const json menu = f.call(kPage, "menu.new", {{"items", items_of(3)}});
  for (const auto& item : menu["items"]) f.call(kPage, "menu.set_icon", {{"rid", item["rid"]}, {"icon", image["rid"]}});
  f.call(kPage, "tray.new", {{"icon", image["rid"]}});
  const std::size_t icons = 3 * side * side * 4 + tray_side * tray_side * 4;
  EXPECT_EQ(f.services.image_bytes_of_document(kPage.document), big + icons);
  f.call(kPage, "menu.set_as_window_menu", {{"rid", menu["rid"]}});
  const auto& drawn = f.menus.bars.at(&f.main_window).entries;
  ASSERT_EQ(drawn.size(), 3u);
  EXPECT_EQ(drawn[0].icon->width, side);
  EXPECT_EQ(drawn[0].icon.get(), drawn[2].icon.get());  // one scaled copy for every item
  // The image goes; its icons stay, at their own size.
  f.call(kPage, "resources.close", {{"rid", image["rid"]}});
  EXPECT_EQ(f.services.image_bytes_of_document(kPage.document), icons);
  EXPECT_EQ(f.services.image_bytes_of_view(kPage.view), icons);
  f.services.document_gone(kPage.document);
  EXPECT_EQ(f.services.image_bytes(), 0u);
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
  EXPECT_NE(f.refused({1, 13, kPage.origin}, "menu.new", json::object()).find("the documents of a window may hold at most"),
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

TEST(ImageService, RawPixelsAreMeasuredBeforeTheyAreDecoded) {
  Fixture f;
  // Text longer than the size needs is refused unread: not even its base64 is judged.
  const std::string error =
      f.refused(kPage, "image.new", {{"rgba", std::string(4096, '*')}, {"width", 16}, {"height", 16}});
  EXPECT_NE(error.find("holds more than 1024 bytes"), std::string::npos) << error;
  // (A size beyond the budget is refused as early: the hostile table.)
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

// Image work with the worker and the UI thread played by the test.
struct Deferred {
  std::vector<std::function<void()>> work, ui;
  std::vector<std::pair<int, lumo::Result<json>>> answers;
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  PageServices services{hooks(), menus, tray};

  lumo::app::ServiceEnvironment hooks() {
    lumo::app::ServiceEnvironment h;
    h.run_off_ui = [this](std::function<void()> w) {
      work.push_back(std::move(w));
      return true;
    };
    h.post_to_ui = [this](std::function<void()> fn) { ui.push_back(std::move(fn)); };
    return h;
  }
  void ask(int tag, const DocumentKey& doc, const std::string& op, json args) {
    services.call(doc, "main", op, std::move(args), [this, tag](lumo::Result<json> r) { answers.emplace_back(tag, std::move(r)); });
  }
  // Runs the oldest started job, then hands its result to the UI thread.
  void run_one() {
    auto w = std::move(work.front());
    work.erase(work.begin());
    w();
    auto u = std::move(ui.front());
    ui.erase(ui.begin());
    u();
  }
};

json pixel_args() { return {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}}; }

TEST(ImageService, WorkIsDoneOffTheUiThreadOneJobPerDocumentAtATime) {
  Deferred d;
  const DocumentKey a = kPage, b = kFrame, c{2, 7, kPage.origin};
  for (int i = 0; i < 5; ++i) d.ask(i, a, "image.new", pixel_args());
  // The fifth is refused at once; the others wait, one of them started.
  ASSERT_EQ(d.answers.size(), 1u);
  EXPECT_EQ(d.answers[0].first, 4);
  EXPECT_NE(d.answers[0].second.error().find("at most 4 images"), std::string::npos);
  EXPECT_EQ(d.work.size(), 1u);
  d.ask(10, b, "image.new", pixel_args());
  d.ask(20, c, "image.new", pixel_args());
  EXPECT_EQ(d.work.size(), lumo::app::kImageWorkers);  // a's and b's; c waits for a worker
  EXPECT_EQ(d.services.image_jobs(), 6u);
  // Other calls are answered meanwhile.
  d.ask(30, c, "menu.new", json::object());
  ASSERT_EQ(d.answers.back().first, 30);
  EXPECT_TRUE(d.answers.back().second);

  while (!d.work.empty()) d.run_one();
  ASSERT_EQ(d.answers.size(), 8u);
  std::vector<int> order;
  for (const auto& [tag, r] : d.answers) {
    order.push_back(tag);
    if (tag != 4) {
      EXPECT_TRUE(r) << tag << ": " << r.error();
    }
  }
  // Each document's jobs in order, the workers shared in turn.
  EXPECT_EQ(order, (std::vector<int>{4, 30, 0, 10, 1, 20, 2, 3}));
  EXPECT_EQ(d.services.image_jobs(), 0u);
  EXPECT_EQ(d.services.resource_count(), 4u + 1u + 1u + 1u);
}

TEST(ImageService, WorkThatEndsAfterItsDocumentMakesNothing) {
  Deferred d;
  d.ask(1, kPage, "image.new", pixel_args());
  d.ask(2, kPage, "image.rgba", {{"rid", 1}, {"encoding", "base64"}});  // queued behind the first
  ASSERT_EQ(d.work.size(), 1u);
  d.work.front()();  // decoded, not yet taken in on the UI thread
  d.services.document_gone(kPage.document);
  // The queued one is answered at once; the finished one when it comes back.
  ASSERT_EQ(d.answers.size(), 1u);
  EXPECT_EQ(d.answers[0].first, 2);
  d.ui.front()();
  ASSERT_EQ(d.answers.size(), 2u);
  EXPECT_EQ(d.answers[1].second.error(), "the calling page is gone");
  EXPECT_EQ(d.services.resource_count(), 0u);
  EXPECT_EQ(d.services.image_bytes(), 0u);
}

}  // namespace
