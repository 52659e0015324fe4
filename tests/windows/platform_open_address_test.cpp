// Pages' process.open on Windows: the address goes to the system's handler
// through ShellExecuteW; a program path shows the handler really ran.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/base/open_address.hpp"
#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;

TEST(OpenAddress, HandsTheAddressToTheShell) {
  const auto record = lumo::platform::temp_dir() / ("lumo-open-" + lumo::platform::random_alnum(8) + ".txt");
  ::SetEnvironmentVariableW(L"LUMO_RECORD", record.wstring().c_str());
  const auto opened = lumo::platform::open_address(lumo::platform::windows::from_wide(wt::helper().wstring()));
  ::SetEnvironmentVariableW(L"LUMO_RECORD", nullptr);
  ASSERT_TRUE(opened) << opened.error();
  wt::Recorded r;
  EXPECT_TRUE(wt::wait_until([&] { return wt::read_record(record, r); }, 20s)) << "the helper never ran";

  const auto missing =
      lumo::platform::open_address("C:\\no\\such\\program-" + lumo::platform::random_alnum(6) + ".exe");
  EXPECT_FALSE(missing);
}

}  // namespace
