// The installer hand-off on real files: temporary folders, installer files,
// ZIP unpacking (including archives that try to write outside their folder)
// and what is launched, with launcher and exit replaced by recorders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <set>

#include "support/flows_feed.hpp"
#include "support/minisign_cli.hpp"
#include "support/paths.hpp"
#include "updater/install/installer.hpp"

using namespace lumo::updater;
using lumo::test::ZipEntry;

namespace {

// A bundle starting with these bytes is handled as an MSI package; "MZ" leads to the NSIS path and
// "PK\x03\x04" to ZIP unpacking. The rest of such a bundle is filler that is only written out and
// compared.
const std::string kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Runs install_update against a platform whose launch and exit only record. The callbacks read the
// members when called, so a case can set systemroot_ or launch_failure_ after SetUp and before
// install().
class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the folder, so cases do not see each other's files.
    dir_ = lumo::test::fresh_dir(std::string("flows-inst-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    platform_.temp_dir = [this] { return tmp_; };
    // Every variable but SYSTEMROOT is reported as unset, which keeps the results independent of
    // the machine's environment.
    platform_.env = [this](const std::string& name) -> std::optional<std::string> {
      if (name == "SYSTEMROOT") return systemroot_;
      return std::nullopt;
    };
    platform_.launch = [this](const std::string& file, const std::string& parameters,
                              const std::filesystem::path&) -> lumo::Result<void> {
      // Recorded before the failure is returned, so a launch that fails still shows up in events_.
      events_.push_back("launch");
      launched_.emplace_back(file, parameters);
      if (launch_failure_) return lumo::fail(*launch_failure_);
      return {};
    };
    // Unlike a real exit this returns, which lets install_update hand its record back to the test.
    platform_.exit = [this] { events_.push_back("exit"); };
    offer_.product_name = "Orkano Lumo";
    offer_.version = "1.45.0";
    offer_.args = {"/opt/lumo/orkano-lumo"};
    offer_.before_exit = [this] { events_.push_back("before_exit"); };
  }

  // The span only views the bundle's bytes, so the string must live until the call returns, which
  // a temporary argument does.
  lumo::Result<InstallRecord> install(const std::string& bundle) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bundle.data());
    return install_update(std::span(p, bundle.size()), offer_, platform_);
  }

  // Lists the direct children of tmp_, one per update folder, in no particular order.
  std::vector<std::filesystem::path> folders() const { return {std::filesystem::directory_iterator(tmp_), {}}; }

  std::filesystem::path dir_, tmp_;
  std::optional<std::string> systemroot_;
  std::optional<std::string> launch_failure_;
  InstallerPlatform platform_;
  ReleaseOffer offer_;
  // Holds the callbacks in the order they ran; an empty list shows that the hand-off stopped
  // before before_exit.
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::string>> launched_;
};

// An installer that cannot be started is a failure with the launch's text,
// and the process does not end.
TEST_F(Installer, LaunchThatFailsIsAFailureAndNothingEnds) {
  launch_failure_ = "The operation was canceled by the user.";
  auto r = install(lumo::test::bundle_bytes(kMsiMagic, 64));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The operation was canceled by the user.");
  // before_exit comes ahead of the launch, so it has already run when the launch fails; only the
  // exit is left out.
  EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "launch"}));
}

TEST_F(Installer, MsiPackageWithAndWithoutSystemRoot) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 4096);
  systemroot_ = "C:\\Windows";
  auto r = install(bundle);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->type, InstallerType::msi);
  EXPECT_EQ(r->installer, r->folder / "Orkano Lumo-1.45.0-installer.msi");
  EXPECT_EQ(lumo::test::read_file(r->installer), bundle);
  EXPECT_EQ(events_, (std::vector<std::string>{"before_exit", "launch", "exit"}));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first, "C:\\Windows\\System32\\msiexec.exe");
  // The path is quoted because the product name contains a space. LAUNCHAPPARGS is empty because
  // offer_.args holds nothing beyond the program's own path.
  EXPECT_EQ(launched_[0].second,
            "/i \"" + r->installer.string() + "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");

  // Without SYSTEMROOT no full path can be formed, so the bare program name is launched.
  systemroot_.reset();
  auto again = install(bundle);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(launched_.at(1).first, "msiexec.exe");
  EXPECT_NE(again->folder, r->folder) << "each hand-off gets a new folder";
  const std::regex name("Orkano Lumo-1\\.45\\.0-updater-[A-Za-z0-9]{6}");
  for (const auto& f : folders()) EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
  EXPECT_EQ(folders().size(), 2u);
}

TEST_F(Installer, NsisInstallerIsStartedItself) {
  const std::string bundle = lumo::test::bundle_bytes("MZ", 3000);
  offer_.args = {"/opt/lumo/orkano-lumo", "--foo", "a b"};
  auto r = install(bundle);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->installer, r->folder / "Orkano Lumo-1.45.0-installer.exe");
  EXPECT_EQ(lumo::test::read_file(r->installer), bundle);
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0].first, r->installer.string());
  // The first argument, the program's path, is dropped and the others follow /ARGS. "a b" gains
  // quotes so that it stays one argument.
  EXPECT_EQ(launched_[0].second, R"(/P /R /UPDATE /ARGS --foo "a b")");
}

TEST_F(Installer, UnknownBundlesStartNothingAndWriteNothing) {
  // "M" is one byte short of the "MZ" mark, and the empty string has no bytes to look at. The last
  // literal is split because the E after \x7F would otherwise be read as another hex digit.
  for (const std::string& bundle : {std::string("M"), std::string(),
                                    std::string("\x7F"
                                                "ELF....")}) {
    auto r = install(bundle);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid updater binary format");
  }
  EXPECT_TRUE(folders().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(Installer, ZipFindsTheFirstTopLevelInstaller) {
  const std::string exe = lumo::test::bundle_bytes("MZ", 2000, 5);
  // nested.msi comes before setup.exe in the archive but is passed over because it lies in a
  // folder. It is still unpacked, and the chosen installer keeps its name from the archive.
  const std::string zip = lumo::test::make_zip(dir_, {{"sub/", "", ZipEntry::Kind::folder},
                                                      {"sub/nested.msi", "not top level"},
                                                      {"README.md", "hello"},
                                                      {"setup.exe", exe}});
  auto r = install(zip);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->type, InstallerType::nsis);
  EXPECT_EQ(r->installer, r->folder / "setup.exe");
  EXPECT_EQ(lumo::test::read_file(r->installer), exe);
  EXPECT_EQ(lumo::test::read_file(r->folder / "sub" / "nested.msi"), "not top level");
  EXPECT_EQ(launched_.at(0).first, r->installer.string());
}

TEST_F(Installer, ZipWithoutInstallerOrUnreadable) {
  // The extension is matched with regard to case, so installer.MSI does not count as an installer.
  auto r = install(lumo::test::make_zip(dir_, {{"notes.txt", "text"}, {"installer.MSI", "case differs"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "binary for the current target not found in the archive");

  // The four-byte mark is enough to select the ZIP path, and the filler after it then fails to
  // open as an archive. Only a non-empty text is required of that error.
  auto broken = install(std::string("PK\x03\x04", 4) + std::string(200, 'x'));
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(Installer, ZipEntriesMayNotLeaveTheFolder) {
  const std::string msi = lumo::test::bundle_bytes(kMsiMagic, 100);
  // The names climb out directly, climb out after a harmless part, start at the root, or use
  // Windows separators and a drive letter. The Windows forms are refused even where a backslash is
  // an ordinary character.
  const std::vector<std::string> names{"../escape.msi", "ok/../../escape.msi", "/tmp/flows-absolute.msi",
                                       "..\\escape.msi", "C:\\escape.msi"};
  for (const auto& bad : names) {
    // The harmless entry comes first, so the empty folders checked below prove that all names are
    // examined before anything is written.
    const std::string zip = lumo::test::make_zip(dir_, {{"first.txt", "before"}, {bad, msi}});
    auto r = install(zip);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("outside the update folder"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(bad), std::string::npos) << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.msi"));
  // From an update folder directly under tmp_, both "../escape.msi" and "ok/../../escape.msi"
  // would land here.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "escape.msi"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/flows-absolute.msi"));
  for (const auto& f : folders()) EXPECT_TRUE(std::filesystem::is_empty(f)) << "refused before any entry";
  EXPECT_TRUE(events_.empty());
}

TEST_F(Installer, ZipLinkEntriesAreRefused) {
  // A link to a folder outside, then a file written "through" it.
  auto r = install(
      lumo::test::make_zip(dir_, {{"link", dir_.string(), ZipEntry::Kind::symlink}, {"link/evil.msi", kMsiMagic}}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("\"link\" is a link"), std::string::npos) << r.error();
  // Had the link been created, writing link/evil.msi would have followed it and placed the file in
  // dir_.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "evil.msi"));
  for (const auto& f : folders())
    for (const auto& e : std::filesystem::recursive_directory_iterator(f)) EXPECT_FALSE(e.is_symlink()) << e.path();
  EXPECT_TRUE(events_.empty());
}

TEST_F(Installer, FailedWriteRemovesThePartialInstaller) {
  // The file size limit makes the write fail part-way (EFBIG).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. At 8192 bytes
  // the write of the 100,000-byte installer has to stop part-way.
  small.rlim_cur = 8192;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = install(lumo::test::bundle_bytes(kMsiMagic, 100'000));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is restored before this first assertion, because a failing ASSERT returns at
  // once and would leave the small limit in force for later cases.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  const auto f = folders();
  ASSERT_EQ(f.size(), 1u) << "the folder stays";
  EXPECT_TRUE(std::filesystem::is_empty(f[0])) << "the partial installer is removed";
  // The installer is written before before_exit runs, so a failed write leaves the program
  // undisturbed.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
