// Argument quoting for CreateProcessW: a table of exact texts, then the
// round trip through the system's own splitter and through a real child's
// C runtime.
#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include "platform/base/process.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"

namespace {

using lumo::platform::build_command_line;
using lumo::platform::quote_argument;
using lumo::platform::windows::from_wide;
using lumo::platform::windows::to_wide;

TEST(ArgumentQuoting, ExactTexts) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"q\"", "\"q\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},  // no quoting needed: backslashes stay as they are
      {"C:\\a b\\", "\"C:\\a b\\\\\""},  // trailing backslash doubled before the closing quote
      {"a\\\\b c", "\"a\\\\b c\""},  // backslashes not before a quote stay single
      {"x\\\"y", "\"x\\\\\\\"y\""},  // one backslash before a quote: 2n+1 then the quote
      {"--prop=key=v a=l", "\"--prop=key=v a=l\""},
      {"/F", "/F"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out) << c.in;
}

const std::vector<std::vector<std::string>> kLists = {
    {"__telemetry-track", "update_check", "--surface", "lumo", "--prop", "install_method=binary"},
    {"", "a b", "\"", "\\", "\\\\", "a\\", "a b\\", "a\\\"b", "\"\"", "x\"\"y", "  "},
    {"--prop", "note=say \"hi\" = fine", "tab\tin", "C:\\Program Files\\Orkano Lumo\\"},
    {"\xC3\xA9t\xC3\xA9", "\xE2\x80\x94 dash \xE2\x80\xA6", "\xF0\x9F\x98\x80 emoji"},
};

TEST(ArgumentQuoting, RoundTripsThroughCommandLineToArgvW) {
  for (const auto& list : kLists) {
    const std::string line = build_command_line("C:\\x\\prog.exe", list);
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(to_wide(line).c_str(), &count);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got;
    for (int i = 1; i < count; ++i) got.push_back(from_wide(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(got, list) << line;
    // The shell's own splitter (used for installer parameters on Linux) reads
    // the same text the same way.
    const auto split = lumo::platform::split_windows_command_line(line);
    ASSERT_FALSE(split.empty());
    EXPECT_EQ(std::vector<std::string>(split.begin() + 1, split.end()), list) << line;
  }
}

TEST(ArgumentQuoting, ChildSeesEachArgumentWhole) {
  for (const auto& list : kLists) {
    auto out = lumo::platform::Command(lumo::wintest::helper()).arg("args").args(list).output();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->code, 0);
    std::vector<std::string> got;
    for (const auto& hex : lumo::wintest::lines(out->stdout_text)) got.push_back(lumo::wintest::unhex(hex));
    EXPECT_EQ(got, list);
  }
}

}  // namespace
