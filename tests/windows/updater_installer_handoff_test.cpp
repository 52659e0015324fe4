// The installer hand-off on Windows: the bundle is written byte for byte into
// a new temporary folder and started through ShellExecuteW with the exact
// parameter text, which the started program receives.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

#include "platform/base/shell_execute.hpp"
#include "platform/base/system.hpp"
#include "platform/base/windows_cmdline.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"
#include "updater/install/installer.hpp"

namespace {

namespace wt = lumo::wintest;
using lumo::updater::InstallerPlatform;
using lumo::updater::InstallerType;

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Handoff {
  std::filesystem::path record;
  std::filesystem::path temp;
  std::string launched_file, launched_parameters;
  bool exited = false;
};

lumo::updater::ReleaseOffer offer(const std::vector<std::string>& args) {
  lumo::updater::ReleaseOffer o;
  o.version = "1.45.0";
  o.current_version = "1.44.30";
  o.product_name = "Orkano Lumo";
  o.args = {"C:\\Program Files\\Orkano Lumo\\orkano-lumo.exe"};  // the program path comes first
  o.args.insert(o.args.end(), args.begin(), args.end());
  return o;
}

// The recording program is started where the installer would be: through
// the real ShellExecuteW, with the parameter text the hand-off built.
InstallerPlatform platform_for(Handoff& h, bool run_msi_as_helper) {
  InstallerPlatform p;
  p.temp_dir = [&h] { return h.temp; };
  p.env = [](const std::string& name) { return lumo::platform::env_var(name); };
  p.launch = [&h, run_msi_as_helper](const std::string& file, const std::string& parameters,
                                     const std::filesystem::path&) -> lumo::Result<void> {
    h.launched_file = file;
    h.launched_parameters = parameters;
    const std::string target = run_msi_as_helper ? wt::helper().string() : file;
    auto launched = lumo::platform::shell_execute_open(target, parameters);
    if (!launched) return lumo::fail(launched.error());
    return {};
  };
  p.exit = [&h] { h.exited = true; };
  return p;
}

class InstallerHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder with a drive letter, as the user's temporary folder is.
    const auto dir = lumo::platform::temp_dir() / ("lumo-handoff-" + lumo::platform::random_alnum(8));
    h.temp = dir / "tmp";
    std::filesystem::create_directories(h.temp);
    h.record = dir / "record.txt";
    ::SetEnvironmentVariableW(L"LUMO_RECORD", h.record.wstring().c_str());
  }
  void TearDown() override { ::SetEnvironmentVariableW(L"LUMO_RECORD", nullptr); }

  wt::Recorded wait_for_record() {
    wt::Recorded r;
    EXPECT_TRUE(wt::wait_until([&] { return wt::read_record(h.record, r); }, std::chrono::seconds(20)));
    return r;
  }
  // The started program's view of its parameters, as its C runtime split them.
  static std::vector<std::string> parameters_of(const wt::Recorded& r) {
    return {r.argv.begin() + (r.argv.empty() ? 0 : 1), r.argv.end()};
  }

  Handoff h;
};

TEST_F(InstallerHandoff, NsisInstallerIsTheWrittenFileAndGetsTheExactArguments) {
  // The helper program is a real PE file: "MZ", so an NSIS installer.
  const auto bundle = file_bytes(wt::helper());
  ASSERT_GT(bundle.size(), 1000u);
  auto done =
      lumo::updater::install_update(bundle, offer({"--foo", "a b", "C:\\a b\\", "/minimized"}), platform_for(h, false));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(h.exited);
  EXPECT_EQ(done->type, InstallerType::nsis);

  // Folder and file names, and the bytes unchanged (no text-mode line ends).
  const auto folder = done->folder.filename().string();
  EXPECT_EQ(folder.rfind("Orkano Lumo-1.45.0-updater-", 0), 0u) << folder;
  EXPECT_EQ(done->installer.filename(), L"Orkano Lumo-1.45.0-installer.exe");
  EXPECT_EQ(done->installer.parent_path(), done->folder);
  EXPECT_EQ(file_bytes(done->installer), bundle);

  EXPECT_EQ(h.launched_parameters, "/P /R /UPDATE /ARGS --foo \"a b\" \"C:\\a b\\\\\" \"/minimized\"");
  const auto r = wait_for_record();
  ASSERT_FALSE(r.argv.empty());
  EXPECT_TRUE(
      std::filesystem::equivalent(std::filesystem::path(lumo::platform::windows::to_wide(r.argv[0])), done->installer));
  // ShellExecuteW puts the text after the program unchanged.
  ASSERT_GE(r.command_line.size(), h.launched_parameters.size());
  EXPECT_EQ(r.command_line.substr(r.command_line.size() - h.launched_parameters.size()), h.launched_parameters);
  EXPECT_EQ(parameters_of(r),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--foo", "a b", "C:\\a b\\", "/minimized"}));
}

TEST_F(InstallerHandoff, MsiParametersReachTheStartedProgramUnchanged) {
  std::vector<std::uint8_t> bundle{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, '\n', '\r', '\n', 0x00, 0x1A};
  auto done =
      lumo::updater::install_update(bundle, offer({"--foo", "a b", "--path=C:\\x y", ""}), platform_for(h, true));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->type, InstallerType::msi);
  EXPECT_EQ(done->installer.filename(), L"Orkano Lumo-1.45.0-installer.msi");
  EXPECT_EQ(file_bytes(done->installer), bundle);

  const auto root = lumo::platform::env_var("SYSTEMROOT");
  ASSERT_TRUE(root);
  EXPECT_EQ(h.launched_file, *root + "\\System32\\msiexec.exe");
  const std::string path = done->installer.string();
  EXPECT_EQ(h.launched_parameters, "/i \"" + path +
                                       "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                                       "LAUNCHAPPARGS=\"--foo \"\"a b\"\" --path=\"\"C:\\x y\"\" \"\"\"\"\"");
  const auto r = wait_for_record();
  ASSERT_GE(r.command_line.size(), h.launched_parameters.size());
  EXPECT_EQ(r.command_line.substr(r.command_line.size() - h.launched_parameters.size()), h.launched_parameters);
  // The shell's own splitter, used on Linux, reads the text as this program did.
  EXPECT_EQ(parameters_of(r), lumo::platform::split_windows_command_line(h.launched_parameters));
}

TEST_F(InstallerHandoff, WithoutArgumentsTheLastMsiParameterIsAnEmptyQuotedList) {
  std::vector<std::uint8_t> bundle{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  auto done = lumo::updater::install_update(bundle, offer({}), platform_for(h, true));
  ASSERT_TRUE(done) << done.error();
  const auto r = wait_for_record();
  const auto params = parameters_of(r);
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[0], "/i");
  EXPECT_EQ(params[2], "/passive");
  EXPECT_EQ(params[3], "/promptrestart");
  EXPECT_EQ(params[4], "AUTOLAUNCHAPP=True");
  EXPECT_EQ(params[5], "LAUNCHAPPARGS=");
  EXPECT_TRUE(h.launched_parameters.ends_with(" LAUNCHAPPARGS=\"\"")) << h.launched_parameters;
}

// A failure to create the folder or the file is told in the system's words
// for the system's error number (not a C runtime errno read as one), and
// nothing is started.
TEST_F(InstallerHandoff, IoFailuresAreToldInWindowsOwnWords) {
  std::vector<std::uint8_t> msi{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  h.temp = h.temp / "missing" / "deeper";
  auto missing = lumo::updater::install_update(msi, offer({}), platform_for(h, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), wt::system_text(ERROR_PATH_NOT_FOUND) + " (os error 3)");

  EXPECT_FALSE(h.exited);
  EXPECT_TRUE(h.launched_file.empty());
}

}  // namespace
