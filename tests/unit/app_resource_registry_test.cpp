// The resource registry on its own: budgets per document, view and shell,
// lookup by owner and kind, closing through the kind's service, and the end
// of a document.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/services/resource_registry.hpp"

namespace {

using lumo::app::DocumentKey;
using lumo::app::ResourceKind;
using lumo::app::ResourceRegistry;
using nlohmann::json;

// The fields are view, document and origin. kPage and kFrame share view 1, so they draw on one
// view budget but own their resources separately; kOtherView has kPage's origin and nothing else
// in common with it.
const DocumentKey kPage{1, 1, "http://127.0.0.1:51894"};
const DocumentKey kFrame{1, 2, "http://localhost:51894"};  // another document of the same view
const DocumentKey kOtherView{2, 3, "http://127.0.0.1:51894"};

// Turns both outcomes into text, so a table can compare a success and a refusal the same way.
std::string refusal(const lumo::Result<void>& r) { return r ? std::string("(room)") : r.error(); }

TEST(ResourceRegistry, BudgetsHoldPerDocumentViewAndShell) {
  using lumo::app::kMaxImageBytesPerDocument;
  using lumo::app::kMaxImageBytesPerShell;
  using lumo::app::kMaxImageBytesPerView;
  using lumo::app::kMaxResourcesPerDocument;
  using lumo::app::kMaxResourcesPerShell;
  using lumo::app::kMaxResourcesPerView;
  struct Case {
    const char* what;
    std::vector<std::pair<DocumentKey, std::size_t>> held;  // resources already held, one pixel byte each
    // Zero adds no image at all.
    std::size_t pixels_held;  // by kPage, in one image
    std::size_t count, bytes;  // asked by kPage
    // Matched as a prefix, so a case may stop before the figures that end the message.
    std::string refused;  // start of the refusal; empty: room
  };
  const std::size_t doc = kMaxResourcesPerDocument;
  // Each refused case leaves room in the narrower budgets, so that only the limit it names can
  // answer. For the shell, four documents of 4096 make 16384, but kPage itself holds nothing and
  // its view only kFrame's 4096. Limits are inclusive: 4095 held and 1 asked fits, 2 asked does
  // not; likewise 10 more bytes on 134217718 reach 134217728 exactly, and 11 pass it.
  const Case cases[] = {
      {"the last resource of a document", {{kPage, doc - 1}}, 0, 1, 0, ""},
      {"one past a document's",
       {{kPage, doc - 1}},
       0,
       2,
       0,
       "a document may hold at most 4096 menus, items, tray icons and images; 4095 are held and this asks for 2 more"},
      {"a frame's do not count for the page", {{kFrame, doc}}, 0, 1, 0, ""},
      {"but for their view",
       {{kFrame, doc}, {DocumentKey{1, 9, kPage.origin}, doc}},
       0,
       1,
       0,
       "the documents of a window may hold at most 8192"},
      {"and every view for the shell",
       {{kFrame, doc},
        {kOtherView, doc},
        {DocumentKey{2, 8, kPage.origin}, doc},
        {DocumentKey{3, 7, kPage.origin}, doc}},
       0,
       1,
       0,
       "all pages together may hold at most 16384"},
      {"pixels up to a document's", {}, kMaxImageBytesPerDocument - 10, 1, 10, ""},
      {"pixels past a document's",
       {},
       kMaxImageBytesPerDocument - 10,
       1,
       11,
       "a document's images may hold at most 134217728 bytes of pixels; 134217718 are held and the new image has 11"},
  };
  for (const auto& c : cases) {
    // A new registry for each case, or the holdings of one would count against the next.
    ResourceRegistry r;
    for (const auto& [owner, n] : c.held)
      for (std::size_t i = 0; i < n; ++i) r.add(owner, ResourceKind::Item, 0);
    if (c.pixels_held) r.add(kPage, ResourceKind::Image, c.pixels_held);
    const std::string got = refusal(r.budget(kPage, c.count, c.bytes));
    if (c.refused.empty()) EXPECT_EQ(got, "(room)") << c.what;
    else EXPECT_EQ(got.rfind(c.refused, 0), 0u) << c.what << ": " << got;
  }
  // The table relies on these ratios: two full documents fill a view and four fill the shell. With
  // other ratios its cases would no longer stop exactly at the limits.
  static_assert(kMaxResourcesPerView == 2 * kMaxResourcesPerDocument &&
                kMaxResourcesPerShell == 4 * kMaxResourcesPerDocument);

  // Pixels of a view and of the shell, from images of several documents.
  ResourceRegistry r;
  r.add(kPage, ResourceKind::Image, kMaxImageBytesPerDocument);
  r.add(kFrame, ResourceKind::Image, kMaxImageBytesPerView - kMaxImageBytesPerDocument);
  // This document holds no pixels, so its own limit cannot answer first; view 1 is exactly full
  // and a single byte is too many.
  const DocumentKey fresh_in_view{1, 5, kPage.origin};
  EXPECT_EQ(refusal(r.budget(fresh_in_view, 1, 1)).rfind("the documents of a window's images", 0), 0u);
  r.add(kOtherView, ResourceKind::Image, kMaxImageBytesPerShell - kMaxImageBytesPerView);
  // View 4 is empty as well, which leaves only the shell's total to refuse the byte.
  EXPECT_EQ(refusal(r.budget(DocumentKey{4, 6, kPage.origin}, 1, 1)).rfind("all pages together's images", 0), 0u);
  EXPECT_EQ(r.image_bytes(), kMaxImageBytesPerShell);
  EXPECT_EQ(r.image_bytes_of_view(1), kMaxImageBytesPerView);
}

TEST(ResourceRegistry, ChargesFollowChangesAndAreGivenBack) {
  ResourceRegistry r;
  const auto image = r.add(kPage, ResourceKind::Image, 400);
  const auto item = r.add(kFrame, ResourceKind::Item, 0);
  // A recharge replaces the earlier charge instead of adding to it: 400 + 64 is 464 here, and the
  // later 16 gives 416, not 480.
  r.recharge(item, 64);  // an icon attached
  EXPECT_EQ(r.image_bytes_of_document(kPage.document), 400u);
  EXPECT_EQ(r.image_bytes_of_document(kFrame.document), 64u);
  EXPECT_EQ(r.image_bytes_of_view(kPage.view), 464u);
  r.recharge(item, 16);  // a smaller one
  EXPECT_EQ(r.image_bytes(), 416u);
  // Both ways of letting go, forget and close, must give back the count and the bytes.
  r.forget(image);
  r.close(item);
  EXPECT_EQ(r.image_bytes(), 0u);
  EXPECT_EQ(r.count(), 0u);
  EXPECT_EQ(r.image_bytes_of_view(kPage.view), 0u);

  // Tray icons: a handful over the shell, whichever document asks.
  for (std::size_t i = 0; i < lumo::app::kMaxTrayIconsPerShell; ++i)
    r.add(DocumentKey{i + 1, i + 1, kPage.origin}, ResourceKind::Tray, 0);
  // The last argument is the number of tray icons asked for. Each of the eight icons sits in its
  // own view and document, so only the count over the shell can be full.
  EXPECT_EQ(refusal(r.budget(kPage, 1, 0, 1)), "the pages may show at most 8 tray icons");
  EXPECT_EQ(refusal(r.budget(kPage, 1, 0)), "(room)");  // anything else still fits
  // Document 3 holds one of the eight icons, and its end makes room for kPage.
  r.document_gone(3);
  EXPECT_EQ(refusal(r.budget(kPage, 1, 0, 1)), "(room)");
}

TEST(ResourceRegistry, LookupIsByOwnerAndKind) {
  ResourceRegistry r;
  const auto menu = r.add(kPage, ResourceKind::Menu, 0);
  const auto theirs = r.add(kFrame, ResourceKind::Menu, 0);
  struct Case {
    json args;
    ResourceKind kind;
    std::string answer;  // the id, or the refusal
  };
  const std::string id = std::to_string(menu), their_id = std::to_string(theirs);
  // An id under another name, as a string or below zero counts as missing. The caller's own
  // resource of the wrong kind is named as such, while another document's gets the answer for an
  // unknown id, so a page cannot find out which ids others hold.
  const Case cases[] = {
      {{{"rid", menu}}, ResourceKind::Menu, id},
      {{{"menu", menu}}, ResourceKind::Menu, "missing argument `rid` (a resource id)"},
      {{{"rid", "1"}}, ResourceKind::Menu, "missing argument `rid` (a resource id)"},
      {{{"rid", -1}}, ResourceKind::Menu, "missing argument `rid` (a resource id)"},
      {{{"rid", menu}}, ResourceKind::Item, "the resource " + id + " is not of the kind this operation takes"},
      // Another document's and an unknown id read alike.
      {{{"rid", theirs}}, ResourceKind::Menu, "no resource is held under the id " + their_id},
      {{{"rid", 999}}, ResourceKind::Menu, "no resource is held under the id 999"},
  };
  for (const auto& c : cases) {
    const auto got = r.get(kPage, c.args, "rid", c.kind);
    EXPECT_EQ(got ? std::to_string(*got) : got.error(), c.answer) << c.args.dump();
  }
  EXPECT_FALSE(r.held(kPage, theirs));
  EXPECT_TRUE(r.held(kFrame, theirs));
}

TEST(ResourceRegistry, ClosingGoesThroughTheKindsServiceAndTheDocumentsEndClosesAll) {
  ResourceRegistry r;
  std::vector<std::uint64_t> closed;
  std::map<std::uint64_t, std::uint64_t> holds;  // menu -> item it takes along
  // This closer calls back into the registry while a close is under way, so the registry must cope
  // with entries vanishing as it works through a document.
  r.on_close(ResourceKind::Menu, [&](std::uint64_t rid) {
    closed.push_back(rid);
    if (holds.count(rid)) r.close(holds[rid]);
  });
  r.on_close(ResourceKind::Item, [&](std::uint64_t rid) { closed.push_back(rid); });
  const auto menu = r.add(kPage, ResourceKind::Menu, 0);
  const auto item = r.add(kPage, ResourceKind::Item, 32);
  const auto image = r.add(kPage, ResourceKind::Image, 100);  // a kind without a closer: forgotten only
  const auto kept = r.add(kFrame, ResourceKind::Item, 0);
  holds[menu] = item;

  // Items have a closer registered above, so a call to it would show up in `closed`.
  r.forget(r.add(kPage, ResourceKind::Item, 0));  // forgetting closes nothing
  EXPECT_TRUE(closed.empty());
  r.close(12345);  // unknown: nothing
  // Three resources go here: the menu, the item its closer takes along, and the image. The closer
  // records the menu before closing the item, so the expected order is menu, item; reaching the
  // item first would reverse it.
  r.document_gone(kPage.document);
  // The menu took its item along; the item was not closed twice.
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{menu, item}));
  EXPECT_EQ(r.find(image), nullptr);
  EXPECT_NE(r.find(kept), nullptr);
  EXPECT_EQ(r.count(), 1u);
  // The item's 32 bytes and the image's 100 are both given back, though only the item had a
  // closer.
  EXPECT_EQ(r.image_bytes_of_document(kPage.document), 0u);
  EXPECT_TRUE(r.ended(kPage.document));
  EXPECT_FALSE(r.ended(kFrame.document));
}

TEST(ResourceRegistry, EndedDocumentsAreRememberedForAWhile) {
  ResourceRegistry r;
  r.document_gone(1);
  // A repeated end must not use up a second place, or the loop below would overfill the memory and
  // push out an end too early.
  r.document_gone(1);  // once
  // With document 1 this makes exactly kRememberedEnds ends, the most that are kept.
  for (std::uint64_t d = 2; d <= lumo::app::kRememberedEnds; ++d) r.document_gone(d);
  EXPECT_TRUE(r.ended(1));
  // One end too many drops just the oldest, so document 2 is still remembered.
  r.document_gone(lumo::app::kRememberedEnds + 1);
  EXPECT_FALSE(r.ended(1));  // the oldest made room
  EXPECT_TRUE(r.ended(2));
  EXPECT_TRUE(r.ended(lumo::app::kRememberedEnds + 1));
}

}  // namespace
