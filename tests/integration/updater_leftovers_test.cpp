// Installer folders of earlier updates, removed at the next start from a
// temporary folder that also holds look-alikes, a folder in use and things
// that are not folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "updater/install/leftovers.hpp"

namespace fs = std::filesystem;
using lumo::updater::installer_folder_name;
using lumo::updater::is_installer_folder_name;
using lumo::updater::remove_leftover_installer_folders;

namespace {

constexpr const char* kProduct = "Orkano Lumo";

// One sweep runs over a folder holding every case at once, so the list it returns must name
// exactly the removable folders and nothing else. A second sweep after the close shows that only
// the open file had kept the last one.
TEST(UpdaterLeftovers, OnlyOurFoldersNotInUseAreRemoved) {
  const fs::path temp = lumo::test::fresh_dir("leftovers");
  const fs::path outside = lumo::test::fresh_dir("leftovers-outside");
  lumo::test::write_file(outside / "keep.txt", "not ours");

  // The names cover a plain version, one with pre-release and build parts, and a two-digit patch
  // number; the six-character endings cover mixed case, capitals only and digits only.
  const std::vector<std::string> ours = {
      installer_folder_name(kProduct, "1.45.0", "aB3xYz"),
      installer_folder_name(kProduct, "2.0.0-rc.1+build.7", "ZZZZZZ"),
      installer_folder_name(kProduct, "1.44.30", "000000"),
  };
  // Formed just like the names above, so only the open file inside can explain why this folder
  // stays.
  const std::string held = installer_folder_name(kProduct, "1.45.1", "Held01");
  // Each name breaks the pattern in one place: an ending of five or seven characters, none at all
  // or one with an underscore, a version with a leading v, two parts, a leading zero or nothing,
  // another word for updater, or another product, where a change of case or an added " 2" is
  // enough.
  const std::vector<std::string> foreign = {
      "Orkano Lumo-1.45.0-updater-abcde",    "Orkano Lumo-1.45.0-updater-abcdefg",
      "Orkano Lumo-v1.45.0-updater-abcdef",  "Orkano Lumo-1.45-updater-abcdef",
      "Orkano Lumo-01.45.0-updater-abcdef",  "Orkano Lumo-1.45.0-updater-abc_de",
      "Orkano Lumo-1.45.0-installer-abcdef", "Orkano Lumo 2-1.45.0-updater-abcdef",
      "orkano lumo-1.45.0-updater-abcdef",   "Other App-1.45.0-updater-abcdef",
      "Orkano Lumo-1.45.0-updater-",         "Orkano Lumo--updater-abcdef",
  };
  // Files at two levels make a removal that handles only empty or flat folders fail.
  for (const auto& name : ours) {
    fs::create_directories(temp / name / "inner");
    lumo::test::write_file(temp / name / (name + "-installer.msi"), "bundle");
    lumo::test::write_file(temp / name / "inner" / "setup.exe", "MZ");
  }
  // A link into another folder is removed as a link, never followed.
  fs::create_directory_symlink(outside, temp / ours[0] / "link");
  for (const auto& name : foreign) {
    fs::create_directory(temp / name);
    lumo::test::write_file(temp / name / "x", "foreign");
  }
  // Names of ours that are not folders of ours: a file, a link to a folder,
  // and a folder below the top.
  lumo::test::write_file(temp / installer_folder_name(kProduct, "1.45.0", "File00"), "a file");
  // The name matches, so only the entry's own type can rule it out; a check that follows links
  // would see a folder here.
  fs::create_directory_symlink(outside, temp / installer_folder_name(kProduct, "1.45.0", "Link00"));
  fs::create_directories(temp / "other" / installer_folder_name(kProduct, "1.45.0", "Deep00"));
  // In use: an installer someone still has open, deep inside.
  fs::create_directories(temp / held / "a" / "b");
  lumo::test::write_file(temp / held / "a" / "b" / "installer.msi", "bundle");
  lumo::test::write_file(temp / held / "other.txt", "x");
  // This descriptor must stay open across the first sweep, since it is all that marks the folder
  // as in use.
  const int fd = ::open((temp / held / "a" / "b" / "installer.msi").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  testing::internal::CaptureStderr();
  auto removed = remove_leftover_installer_folders(temp, kProduct);
  const std::string err = testing::internal::GetCapturedStderr();

  std::vector<fs::path> expected;
  for (const auto& name : ours) expected.push_back(temp / name);
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  // symlink_status looks at the entry itself; a plain exists would follow a link and report a
  // dangling one as gone.
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(fs::symlink_status(temp / name))) << name;
  for (const auto& name : foreign) EXPECT_EQ(lumo::test::read_file(temp / name / "x"), "foreign") << name;
  // Two links led here, one inside a removed folder and one with a matching name, so following
  // either could have cost this file.
  EXPECT_EQ(lumo::test::read_file(outside / "keep.txt"), "not ours");
  EXPECT_TRUE(fs::is_regular_file(temp / installer_folder_name(kProduct, "1.45.0", "File00")));
  EXPECT_TRUE(fs::is_symlink(temp / installer_folder_name(kProduct, "1.45.0", "Link00")));
  EXPECT_TRUE(fs::is_directory(temp / "other" / installer_folder_name(kProduct, "1.45.0", "Deep00")));
  EXPECT_EQ(lumo::test::read_file(temp / held / "a" / "b" / "installer.msi"), "bundle");
  EXPECT_EQ(lumo::test::read_file(temp / held / "other.txt"), "x");
  EXPECT_EQ(err, "") << "a folder in use is no failure";

  // Once it is closed, the next start removes it.
  ::close(fd);
  // The file, the link and the nested folder with matching names are still there, so a one-element
  // result also shows that they are passed over again.
  EXPECT_EQ(remove_leftover_installer_folders(temp, kProduct), std::vector<fs::path>{temp / held});
  EXPECT_FALSE(fs::exists(temp / held));
}

// The folder "gone" is never created below the fresh one, so listing it fails; the sweep must then
// return an empty list rather than throw.
TEST(UpdaterLeftovers, AnUnreadableTemporaryFolderIsOneLineOnStandardError) {
  const fs::path missing = lumo::test::fresh_dir("leftovers-missing") / "gone";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(remove_leftover_installer_folders(missing, kProduct).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  // Exactly one newline means one finished line: a message without its line end would count 0.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("orkano-lumo: could not look for leftover update folders in " + missing.string() + ": "))
      << err;
}

TEST(UpdaterLeftovers, FolderNames) {
  EXPECT_EQ(installer_folder_name(kProduct, "1.45.0", "aB3xYz"), "Orkano Lumo-1.45.0-updater-aB3xYz");
  EXPECT_TRUE(is_installer_folder_name("Orkano Lumo-1.45.0-updater-aB3xYz", kProduct));
  EXPECT_FALSE(is_installer_folder_name("Orkano Lumo-1.45.0-updater-aB3xYz", ""));
  // The last two bytes are one accented letter in UTF-8, so the ending has the right length of six
  // bytes (4 + 2) and only a check for ASCII letters and digits rejects it.
  EXPECT_FALSE(is_installer_folder_name("Orkano Lumo-1.45.0-updater-aB3x\xC3\xA9", kProduct));
}

}  // namespace
