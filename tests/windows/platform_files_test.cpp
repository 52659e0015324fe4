// New files and folders on Windows: bytes written as given (no text mode),
// names never reused, and each failure told in Windows' words for Windows'
// error number.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "platform/base/files.hpp"
#include "platform/windows/base/os_error.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace wt = lumo::wintest;
using lumo::platform::NewFile;

// Expected text for a plain system code, number in decimal: code 80 gives the system's words and
// then " (os error 80)".
std::string os_text(DWORD code) { return wt::system_text(code) + " (os error " + std::to_string(code) + ")"; }

// Borrows the string's memory, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PlatformFiles, NewFileIsWrittenByteForByteAndNeverOverAnother) {
  const fs::path dir = wt::fresh_temp("lumo-files");
  static const char kText[] = "line\nCR LF\r\nend of file \x1A, nul \0 done";
  // sizeof kText - 1 drops only the closing nul and keeps the one inside the text; a string made
  // from the pointer alone would stop there. The extra 1 << 20 characters add 1 MiB, so a large
  // write is covered too.
  const std::string content = std::string(kText, sizeof kText - 1) + std::string(1 << 20, 'x');
  const fs::path path = dir / "installer.msi";
  {
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->write_all(bytes(content)));
    // Held without sharing until it is closed.
    const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    // This open shares reading and writing, so it would succeed beside a writer that also shared
    // reading.
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) ::CloseHandle(other);
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(file->close()) << "closing again does nothing";
  }
  EXPECT_EQ(wt::read_file(path), content);

  auto again = NewFile::create(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os_text(ERROR_FILE_EXISTS));
  // Read again because a create that failed only after truncating would still report the right
  // error.
  EXPECT_EQ(wt::read_file(path), content);

  // The parent folder is absent, which Windows reports as path not found (3), not file not found
  // (2); create makes no parents.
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
  // make_private_folder refuses a folder that exists, unlike make_or_keep_folder below, which
  // accepts the same "update".
  auto again = lumo::platform::make_private_folder(dir / "update");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), os_text(ERROR_ALREADY_EXISTS));

  // The temporary stream closes at the end of this statement, so no handle is open on the file
  // when the cases run.
  std::ofstream(dir / "file") << "x";
  // An empty error means success. "made" is new and "update" is left from above; a plain file in
  // the way and an absent parent must fail, each with its own code.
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

// One text for every OS error: the system's words, then the number; system
// error codes in decimal, COM results in hex as they are documented.
TEST(PlatformFiles, OsErrorTextsInTheSystemsWords) {
  // Codes are held unsigned because an HRESULT is signed and failures are negative. Access denied
  // is 5, which HRESULT_FROM_WIN32 turns into 0x80070005.
  const struct {
    unsigned long code;
    bool hresult;
    const char* number;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, false, "2"},
      {ERROR_SHARING_VIOLATION, false, "32"},
      {static_cast<unsigned long>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), true, "0x80070005"},
      {static_cast<unsigned long>(E_NOINTERFACE), true, "0x80004002"},
  };
  for (const auto& c : cases) {
    const std::string words = wt::system_text(c.code);
    // The system may have no words for a code, and then "unknown error" takes their place before
    // the number.
    const std::string expected = (words.empty() ? "unknown error" : words) + " (os error " + c.number + ")";
    EXPECT_EQ(lumo::platform::os_error_text(c.code), expected) << c.number;
    // A COM result must read the same through either function.
    if (c.hresult) EXPECT_EQ(lumo::platform::windows::hresult_text(static_cast<HRESULT>(c.code)), expected) << c.number;
  }
  EXPECT_EQ(lumo::platform::os_error_text(ERROR_FILE_NOT_FOUND).find('.'), std::string::npos)
      << "the system's final full stop is kept";
}

}  // namespace
