// New files and folders on a real file system: what is refused (existing
// names, links), the access the folders get and the system's words for each
// failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/base/files.hpp"
#include "support/paths.hpp"

namespace fs = std::filesystem;
using lumo::platform::NewFile;

namespace {

// Binary mode keeps line ends as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or empties an existing one. The stream is a temporary, so the text is written
// out and the file closed before the function returns.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The mask can be read only by setting it, so it is set to 0 and put back at once.
mode_t umask_now() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Looks at a link itself and not at its target. The file type is masked away and the permission
// bits remain, special bits included.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A view without a copy: the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class PlatformFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests do not meet each other's files.
    dir_ = lumo::test::fresh_dir(std::string("platform-files-") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  fs::path dir_;
};

TEST_F(PlatformFiles, NewFileIsWrittenWholeAndClosesOnce) {
  // Some MiB holding every byte value, line ends included.
  std::string content(3 << 20, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once: 0, 7, 14 and, at
  // index 37, 259 - 256 = 3.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const auto path = dir_ / "bundle.msi";
  {
    auto file = NewFile::create(path);
    ASSERT_TRUE(file) << file.error();
    auto written = file->write_all(bytes(content));
    ASSERT_TRUE(written) << written.error();
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(file->close()) << "closing again does nothing";
  }
  EXPECT_EQ(read_all(path), content);
  // The mask of whoever runs the test applies: 0644 stays 0644 under 022 and becomes 0600 under
  // 077.
  EXPECT_EQ(mode_of(path), 0644u & ~umask_now());
}

TEST_F(PlatformFiles, NewFileNeverReusesANameOrFollowsALink) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  // `prepare` puts the obstacle at the path, and `error` is the exact text that create() must then
  // give.
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"an existing file", "existing", [](const fs::path& p) { put(p, "before"); }, "File exists (os error 17)"},
      {"a link to a file not there yet", "dangling-link",
       [&](const fs::path& p) { fs::create_symlink(outside / "made-through-link", p); }, "File exists (os error 17)"},
      {"a link to an existing file", "link",
       [&](const fs::path& p) {
         put(outside / "target", "before");
         fs::create_symlink(outside / "target", p);
       },
       "File exists (os error 17)"},
      {"a folder", "folder", [](const fs::path& p) { fs::create_directory(p); }, "File exists (os error 17)"},
      {"a missing parent folder", "missing/file", [](const fs::path&) {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir_ / c.name;
    c.prepare(path);
    auto file = NewFile::create(path);
    // Fatal, since error() may be asked for only when there is no file.
    ASSERT_FALSE(file) << c.what;
    EXPECT_EQ(file.error(), c.error) << c.what;
  }
  // Opening through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(outside / "made-through-link"));
  // The old text shows that a refused file was not emptied either.
  EXPECT_EQ(read_all(outside / "target"), "before");
  EXPECT_EQ(read_all(dir_ / "existing"), "before");
}

TEST_F(PlatformFiles, PrivateFolderIsNewAndOnlyTheUsers) {
  const auto folder = dir_ / "update";
  ASSERT_TRUE(lumo::platform::make_private_folder(folder));
  // No mask is applied here: 022 or 077 would take nothing from the owner's bits.
  EXPECT_EQ(mode_of(folder), 0700u);

  // Even a folder made by the same call is refused the second time, unlike with
  // make_or_keep_folder().
  auto again = lumo::platform::make_private_folder(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists (os error 17)");
  fs::create_symlink(dir_ / "link-target", dir_ / "link");
  auto through = lumo::platform::make_private_folder(dir_ / "link");
  ASSERT_FALSE(through);
  // The refused link must not have led to a folder at its target.
  EXPECT_FALSE(fs::exists(dir_ / "link-target"));
}

TEST_F(PlatformFiles, FoldersToWalkIntoAreRealFolders) {
  fs::create_directory(dir_ / "kept");
  put(dir_ / "kept" / "inside", "stays");
  put(dir_ / "file", "x");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "folder-link");
  fs::create_symlink(dir_ / "nothing", dir_ / "dangling-link");
  // An empty text means success. "folder-link" is refused although it leads to a real folder: the
  // link itself is judged, not its target.
  const std::pair<const char*, std::string> cases[] = {
      {"made", ""},
      {"kept", ""},
      {"file", "Not a directory (os error 20)"},
      {"folder-link", "Not a directory (os error 20)"},
      {"dangling-link", "Not a directory (os error 20)"},
      {"missing/deeper", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, error] : cases) {
    auto r = lumo::platform::make_or_keep_folder(dir_ / name);
    EXPECT_EQ(r ? "" : r.error(), error) << name;
  }
  // A new folder here follows the mask, 0755 under 022 and 0700 under 077, where a private one is
  // 0700.
  EXPECT_EQ(mode_of(dir_ / "made"), 0755u & ~umask_now());
  // A folder that is kept also keeps its contents.
  EXPECT_EQ(read_all(dir_ / "kept" / "inside"), "stays");
  EXPECT_FALSE(fs::exists(dir_ / "nothing")) << "a dangling link is not made real";
}

TEST_F(PlatformFiles, RemovingAFileIsQuiet) {
  put(dir_ / "partial", "half");
  lumo::platform::remove_file(dir_ / "partial");
  EXPECT_FALSE(fs::exists(dir_ / "partial"));
  lumo::platform::remove_file(dir_ / "partial");  // gone already: nothing to say
  fs::create_directory(dir_ / "folder");
  // The folder is empty, so a general remove would succeed on it. This call must leave it.
  lumo::platform::remove_file(dir_ / "folder");
  EXPECT_TRUE(fs::is_directory(dir_ / "folder")) << "only files are removed";
}

}  // namespace
