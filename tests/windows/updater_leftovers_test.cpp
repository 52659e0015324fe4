// Installer folders of earlier updates, removed at the next start: only ours,
// and never one with a file open or a program running from it.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>

#include "support.hpp"
#include "updater/install/leftovers.hpp"

namespace fs = std::filesystem;
namespace wt = lumo::wintest;
using lumo::updater::installer_folder_name;
using lumo::updater::remove_leftover_installer_folders;

namespace {

constexpr const char* kProduct = "Orkano Lumo";

// The temporary stream closes at the end of the statement, so no handle of the test's own keeps
// the folder in use.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Runs the removal twice over the same folder: first with one installer folder held by an open
// file and another by a running program, then again after both are released. The first pass must
// take only the idle folders, the second the remaining two.
TEST(UpdaterLeftovers, OnlyOurFoldersNotInUseAreRemoved) {
  const fs::path temp = wt::fresh_temp("leftovers");
  const std::vector<std::string> ours = {installer_folder_name(kProduct, "1.45.0", "aB3xYz"),
                                         installer_folder_name(kProduct, "2.0.0-rc.1", "ZZZZZZ")};
  const std::string open_file = installer_folder_name(kProduct, "1.45.1", "Open01");
  const std::string running = installer_folder_name(kProduct, "1.45.2", "Run001");
  // Each name misses the pattern in one place: a suffix of five characters instead of six, a "v"
  // before the version, "installer" instead of "updater", and another product.
  const std::vector<std::string> foreign = {"Orkano Lumo-1.45.0-updater-abcde", "Orkano Lumo-v1.45.0-updater-abcdef",
                                            "Orkano Lumo-1.45.0-installer-abcdef", "Other App-1.45.0-updater-abcdef"};
  for (const auto& name : ours) {
    // The nested folder means that removal has to work recursively.
    fs::create_directories(temp / name / "inner");
    write(temp / name / (name + "-installer.msi"), "bundle");
    write(temp / name / "inner" / "setup.exe", "MZ");
  }
  for (const auto& name : foreign) {
    fs::create_directory(temp / name);
    write(temp / name / "x", "foreign");
  }
  // An MSI package the Windows Installer still reads, and an installer
  // program still running from its folder.
  fs::create_directories(temp / open_file / "inner");
  // The files a.txt and z.txt sort before and after "inner", so a removal that deleted entries one
  // by one until it met the held file would probably lose one of them, and the checks below would
  // show it.
  write(temp / open_file / "a.txt", "first");
  write(temp / open_file / "inner" / "installer.msi", "bundle");
  write(temp / open_file / "z.txt", "last");
  // Sharing is for reading only. Without FILE_SHARE_DELETE, Windows refuses to delete or rename
  // the file while this handle is open.
  HANDLE held = ::CreateFileW((temp / open_file / "inner" / "installer.msi").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  fs::create_directory(temp / running);
  write(temp / running / "a.txt", "first");
  fs::copy_file(wt::helper(), temp / running / "installer.exe");
  // The path is quoted because the product name contains a space. The helper's sleep mode keeps
  // the image in use for up to 60 seconds, and the test ends it sooner.
  std::wstring command = L"\"" + (temp / running / "installer.exe").wstring() + L"\" sleep 60000";
  // Its standard streams go nowhere: under Wine a child that kept the test's
  // would hold the test runner's pipe open after the test has ended.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be on for the child to receive the NUL handle as its standard streams.
  // With no application name given, the program is taken from the quoted start of the command
  // line, which has to be a writable buffer.
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
  ::CloseHandle(nul);
  ASSERT_TRUE(started);

  testing::internal::CaptureStderr();
  auto removed = remove_leftover_installer_folders(temp, kProduct);
  const std::string err = testing::internal::GetCapturedStderr();

  std::vector<fs::path> expected;
  for (const auto& name : ours) expected.push_back(temp / name);
  // The order of the returned paths is not relied on. The expected list is already sorted, as
  // "1.45.0" comes before "2.0.0-rc.1".
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const auto& name : foreign) EXPECT_EQ(wt::read_file(temp / name / "x"), "foreign") << name;
  // A folder in use must be left whole, not just still present, so the files beside the locked one
  // are checked too.
  EXPECT_EQ(wt::read_file(temp / open_file / "a.txt"), "first");
  EXPECT_EQ(wt::read_file(temp / open_file / "z.txt"), "last");
  EXPECT_EQ(wt::read_file(temp / running / "a.txt"), "first");
  EXPECT_TRUE(fs::exists(temp / running / "installer.exe"));
  EXPECT_EQ(err, "") << "a folder in use is no failure";

  // Once the file is closed and the installer has ended, the next start removes both.
  ::CloseHandle(held);
  ::TerminateProcess(pi.hProcess, 0);
  ::WaitForSingleObject(pi.hProcess, 10000);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // Read before the second pass, this shows that the held package came through the first one
  // unchanged.
  EXPECT_EQ(wt::read_file(temp / open_file / "inner" / "installer.msi"), "bundle");
  removed = remove_leftover_installer_folders(temp, kProduct);
  std::sort(removed.begin(), removed.end());
  // Sorted order puts the 1.45.1 folder before the 1.45.2 one.
  EXPECT_EQ(removed, (std::vector<fs::path>{temp / open_file, temp / running}));
  EXPECT_FALSE(fs::exists(temp / open_file));
  EXPECT_FALSE(fs::exists(temp / running));
}

}  // namespace
