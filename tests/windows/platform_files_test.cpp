// New files and folders on Windows: bytes written as given (no text mode),
// names never reused, and each failure told in Windows' words for Windows'
// error number.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "platform/base/files.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wt = lumo::wintest;
using lumo::platform::NewFile;

std::string os_text(DWORD code) { return wt::system_text(code) + " (os error " + std::to_string(code) + ")"; }

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PlatformFiles, NewFileIsWrittenByteForByteAndNeverOverAnother) {
  const fs::path dir = wt::fresh_temp("lumo-files");
  static const char kText[] = "line\nCR LF\r\nend of file \x1A, nul \0 done";
  const std::string content = std::string(kText, sizeof kText - 1) + std::string(1 << 20, 'x');
  const fs::path path = dir / "installer.msi";
  {
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(bytes(content)));
    // Held without sharing until it is closed.
    const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(file->close()) << "closing again does nothing";
  }
  EXPECT_EQ(wt::read_file(path), content);

  auto again = NewFile::create(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os_text(ERROR_FILE_EXISTS));
  EXPECT_EQ(wt::read_file(path), content);

  auto nowhere = NewFile::create(dir / "missing" / "installer.msi");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), os_text(ERROR_PATH_NOT_FOUND));

  lumo::platform::remove_file(path);
  EXPECT_FALSE(fs::exists(path));
  lumo::platform::remove_file(path);  // gone already: nothing to say
}

TEST(PlatformFiles, FoldersAreMadeOnceAndOnlyRealFoldersAreKept) {
  const fs::path dir = wt::fresh_temp("lumo-folders");
  ASSERT_TRUE(lumo::platform::make_private_folder(dir / "update"));
  EXPECT_TRUE(fs::is_directory(dir / "update"));
  auto again = lumo::platform::make_private_folder(dir / "update");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os_text(ERROR_ALREADY_EXISTS));

  std::ofstream(dir / "file") << "x";
  const std::pair<const char*, std::string> cases[] = {
      {"made", ""},
      {"update", ""},
      {"file", os_text(ERROR_DIRECTORY)},
      {"missing\\deeper", os_text(ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& [name, error] : cases) {
    auto r = lumo::platform::make_or_keep_folder(dir / name);
    EXPECT_EQ(r ? "" : r.error(), error) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

}  // namespace
