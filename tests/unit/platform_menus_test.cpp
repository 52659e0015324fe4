// Accelerators as pages write them, and the label shown beside an item.
#include <gtest/gtest.h>

#include "platform/desktop/menus.hpp"

namespace {

using lumo::platform::accelerator_label;
using lumo::platform::parse_accelerator;

TEST(Accelerator, ParsedAndLabelled) {
  struct Case {
    const char* text;
    const char* label;
  };
  // Labels list modifiers in one order whatever the input's: Super before Option comes out as
  // Alt+Super. The plus key is spelled Plus, since + separates the parts, and its label is Ctrl++.
  const Case cases[] = {
      {"CmdOrCtrl+Shift+s", "Ctrl+Shift+S"},
      {"alt+F4", "Alt+F4"},
      {"F1", "F1"},
      {"Control+f24", "Ctrl+F24"},
      {"Super+Option+esc", "Alt+Super+Escape"},
      {"Ctrl+Plus", "Ctrl++"},
      {"Ctrl+,", "Ctrl+,"},
      {"Shift+PageDown", "Shift+PageDown"},
      {"7", "7"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(accelerator_label(*a), c.label) << c.text;
  }
}

TEST(Accelerator, WhatIsNotAKeyIsRefusedByName) {
  // F0 and F25 sit just outside the accepted F1 to F24; Ctrl+Shift has no key, and K+Ctrl puts the
  // key before its modifier.
  for (const char* text : {"", "F0", "F25", "F100", "Ctrl+", "+", "Ctrl+Banana", "Hyper+K", "Ctrl+Shift", "K+Ctrl"}) {
    auto a = parse_accelerator(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error(), "the accelerator `" + std::string(text) + "` is not valid");
  }
}

}  // namespace
