// The installer watch under Wine: the real program, copied beside the
// installer, starts a stand-in installer through the desktop shell and
// brings the program back (with its arguments) when the installer ends
// without installing: the user cancelled (1602) or it failed (1603).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/base/system.hpp"
#include "support.hpp"
#include "updater/install/installer_watch.hpp"

namespace {

namespace wt = lumo::wintest;
using namespace std::chrono_literals;

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(InstallerWatch, TheProgramComesBackUnlessTheInstallerInstalled) {
  const struct {
    const char* what;
    const char* parameters;  // for the helper standing in for msiexec
    bool comes_back;
  } cases[] = {
      {"the user cancelled", "exit 1602", true},
      {"the installer failed", "exit 1603", true},
      {"installed", "exit 0", false},
      {"installed, a restart is required", "exit 3010", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = wt::fresh_temp("lumo-watch");
    const auto record = dir / "record.txt";
    const auto program = dir / L"Orkano Lumo J\u00fcrgen.exe";  // the program to bring back
    std::filesystem::copy_file(wt::helper(), program);
    ::SetEnvironmentVariableW(L"LUMO_RECORD", record.wstring().c_str());
    auto started =
        lumo::updater::start_installer_watch(lumo::platform::path_to_utf8(wt::helper()), c.parameters, dir, program,
                                             {"--from-test", "two words"}, wt::build_root() / L"orkano-lumo.exe");
    ::SetEnvironmentVariableW(L"LUMO_RECORD", nullptr);
    ASSERT_TRUE(started) << started.error();
    // The watch ran from its copy beside the installer; it ends once it has
    // done its part, and the copy can then go.
    const auto copy = dir / L"orkano-lumo-watch.exe";
    EXPECT_TRUE(std::filesystem::exists(copy));
    ASSERT_TRUE(wt::wait_until([&] { return ::DeleteFileW(copy.c_str()) != 0; }, 30s)) << "the watch did not end";
    // The program started again writes its record a moment after the watch ends.
    const auto back_now = [&] { return wt::read_file(record).find(hex("two words")) != std::string::npos; };
    const bool back = c.comes_back ? wt::wait_until(back_now, 20s) : (Sleep(1000), back_now());
    // The record holds the last run: the program's when it came back, else
    // the installer's.
    const std::string text = wt::read_file(record);
    EXPECT_EQ(back, c.comes_back) << text;
    if (back) EXPECT_NE(text.find(hex("--from-test")), std::string::npos) << text;
    else EXPECT_NE(text.find(hex("exit")), std::string::npos) << "the installer did not run: " << text;
  }
}

TEST(InstallerWatch, AnInstallerThatCannotStartIsAFailure) {
  const auto dir = wt::fresh_temp("lumo-watch-missing");
  const auto record = dir / "record.txt";
  const auto program = dir / L"program.exe";
  std::filesystem::copy_file(wt::helper(), program);
  ::SetEnvironmentVariableW(L"LUMO_RECORD", record.wstring().c_str());
  auto started =
      lumo::updater::start_installer_watch(lumo::platform::path_to_utf8(dir / L"no-msiexec.exe"), "/i x", dir, program,
                                           {"two words"}, wt::build_root() / L"orkano-lumo.exe");
  ::SetEnvironmentVariableW(L"LUMO_RECORD", nullptr);
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  Sleep(500);
  EXPECT_FALSE(std::filesystem::exists(record)) << "nothing may have been started";
}

}  // namespace
