// The image service through the page services: images made and read back,
// their cost as icons, and the work done off the UI thread.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/base64.hpp"

#include "support/page_services_fixture.hpp"

namespace {

using namespace lumo::test::services_fixture;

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

// An icon is scaled once, when attached, and each use counts at the size it
// is drawn, not at the size of the image it came from.
TEST(ImageService, IconsCountAtTheirDrawnSize) {
  Fixture f;
  const auto side = lumo::platform::menu_icon_side(), tray_side = lumo::platform::tray_icon_side();
  const std::size_t big = 512u * 512u * 4u;
  const json image = f.call(
      kPage, "image.new",
      {{"rgba", lumo::common::base64_encode(std::vector<std::uint8_t>(big, 200))}, {"width", 512}, {"height", 512}});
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

TEST(ImageService, RawPixelsAreMeasuredBeforeTheyAreDecoded) {
  Fixture f;
  // Text longer than the size needs is refused unread: not even its base64 is judged.
  const std::string error =
      f.refused(kPage, "image.new", {{"rgba", std::string(4096, '*')}, {"width", 16}, {"height", 16}});
  EXPECT_NE(error.find("holds more than 1024 bytes"), std::string::npos) << error;
  // (A size beyond the budget is refused as early: the hostile table.)
}

// Image work with the worker and the UI thread played by the test.
struct Deferred {
  std::vector<std::function<void()>> work, ui;
  std::vector<std::pair<int, lumo::Result<json>>> answers;
  lumo::platform::RecordingMenuHost menus;
  lumo::platform::RecordingTrayHost tray;
  PageServices services{environment(), menus, tray};

  lumo::app::ServiceEnvironment environment() {
    lumo::app::ServiceEnvironment h;
    h.run_off_ui = [this](std::function<void()> w) {
      work.push_back(std::move(w));
      return true;
    };
    h.post_to_ui = [this](std::function<void()> fn) { ui.push_back(std::move(fn)); };
    return h;
  }
  void ask(int tag, const DocumentKey& doc, const std::string& op, json args) {
    services.call(doc, "main", op, std::move(args),
                  [this, tag](lumo::Result<json> r) { answers.emplace_back(tag, std::move(r)); });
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
