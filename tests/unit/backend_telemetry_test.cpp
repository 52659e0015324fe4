/*
 * Pins the exact argument lists for the telemetry and web commands and the hand-over address made
 * from a port. Lists are compared element by element, so a changed order fails.
 */
#include <gtest/gtest.h>

#include "backend/launch.hpp"
#include "backend/probe.hpp"
#include "backend/telemetry.hpp"

namespace {

using Args = std::vector<std::string>;

TEST(TelemetryCommandLine, FieldsBecomePropArgumentsInOrder) {
  using lumo::backend::telemetry_arguments;
  EXPECT_EQ(telemetry_arguments("update_check", {}), (Args{"__telemetry-track", "update_check", "--surface", "lumo"}));
  // Values stay single arguments without added quoting or escaping. Only the first equals sign
  // separates name from value: "eq" with "a=b=c" becomes "eq=a=b=c".
  EXPECT_EQ(
      telemetry_arguments("e", {{"z", "1"}, {"a", "two words"}, {"q", "say \"hi\""}, {"eq", "a=b=c"}, {"empty", ""}}),
      (Args{"__telemetry-track", "e", "--surface", "lumo", "--prop", "z=1", "--prop", "a=two words", "--prop",
            "q=say \"hi\"", "--prop", "eq=a=b=c", "--prop", "empty="}));
}

TEST(WebCommandLine, SevenArgumentsAndHandOverAddress) {
  EXPECT_EQ(lumo::backend::web_arguments(52994, 4242),
            (Args{"__web", "--port", "52994", "--no-open", "--dangerously-omit-auth", "--parent-pid", "4242"}));
  EXPECT_EQ(lumo::backend::handover_url(51894), "http://127.0.0.1:51894/lumo");
  EXPECT_EQ(lumo::backend::handover_url(1025), "http://127.0.0.1:1025/lumo");
}

}  // namespace
