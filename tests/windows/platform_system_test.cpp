// Facts about the process on Windows: executable path, arguments, the
// environment as UTF-8 and the temporary folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "platform/base/system.hpp"
#include "platform/base/utf8.hpp"
#include "platform/windows/base/wide.hpp"
#include "updater/install/install_method.hpp"

namespace {

using lumo::platform::env_var;

TEST(System, OwnExecutableIsThisTestProgram) {
  auto exe = lumo::platform::own_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), L"windows_platform_system_test.exe");
  EXPECT_TRUE(std::filesystem::exists(*exe));
  EXPECT_EQ(lumo::platform::own_pid(), ::GetCurrentProcessId());
}

TEST(System, EnvironmentIsReadAsUtf8AndUnsetIsNotEmpty) {
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", L"\u00e9t\u00e9 \u2014 \U0001F600");
  EXPECT_EQ(env_var("LUMO_ENV_TEST"), "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80");
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", L"");
  EXPECT_EQ(env_var("LUMO_ENV_TEST"), "");
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", nullptr);
  EXPECT_EQ(env_var("LUMO_ENV_TEST"), std::nullopt);
  // Longer than any first guess of the buffer.
  const std::wstring long_value(5000, L'v');
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", long_value.c_str());
  EXPECT_EQ(env_var("LUMO_ENV_TEST"), std::string(5000, 'v'));
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", nullptr);
}

TEST(System, ProgramFilesValueThatIsNotUnicodeCountsAsEmpty) {
  // A lone surrogate cannot be UTF-8. The value must not turn into a
  // replacement character that could then match a path.
  const wchar_t lone[] = {0xD800, 0};
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", lone);
  auto value = env_var("LUMO_ENV_TEST");
  ASSERT_TRUE(value);
  EXPECT_NE(lumo::platform::to_valid_utf8(*value), *value);
  ::SetEnvironmentVariableW(L"LUMO_ENV_TEST", nullptr);

  auto exe = lumo::platform::own_executable();
  ASSERT_TRUE(exe);
  const std::string folder = exe->parent_path().string();
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PROGRAMFILES") return folder;
    return std::nullopt;
  };
  EXPECT_EQ(lumo::updater::detect_install_method(env, exe), "msi");
  EXPECT_EQ(lumo::updater::detect_install_method([](const std::string&) { return std::nullopt; }, exe), "binary");

  // A program path holding a lone surrogate (NTFS allows it) is compared
  // with U+FFFD in its place, and does not throw.
  const std::wstring odd = exe->parent_path().wstring() + L"\\" + wchar_t(0xDC00) + L"\\orkano-lumo.exe";
  const lumo::Result<std::filesystem::path> odd_exe{std::filesystem::path(odd)};
  EXPECT_EQ(lumo::updater::detect_install_method(env, odd_exe), "msi");
  auto replaced = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PROGRAMFILES") return folder + "\\\xEF\xBF\xBD";
    return std::nullopt;
  };
  EXPECT_EQ(lumo::updater::detect_install_method(replaced, odd_exe), "msi");
}

TEST(System, ArgumentsComeFromTheWideCommandLine) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  ASSERT_NE(wide, nullptr);
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(lumo::platform::windows::from_wide(wide[i]));
  ::LocalFree(wide);
  lumo::platform::set_own_arguments(__argc, __argv);
  EXPECT_EQ(lumo::platform::own_arguments(), expected);

  // A list that is not the process's own is taken as given.
  char program[] = "prog", extra[] = "--flag", more[] = "x", last[] = "y", fifth[] = "z";
  char* argv[] = {program, extra, more, last, fifth};
  const int n = count == 5 ? 4 : 5;
  lumo::platform::set_own_arguments(n, argv);
  EXPECT_EQ(lumo::platform::own_arguments(), std::vector<std::string>(argv, argv + n));
}

TEST(System, TemporaryFolderAndRandomNames) {
  const auto tmp = lumo::platform::temp_dir();
  EXPECT_TRUE(std::filesystem::is_directory(tmp)) << tmp.string();
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  EXPECT_EQ(std::filesystem::path(std::wstring(buffer, n)).lexically_normal(), (tmp / L"").lexically_normal());
  const auto a = lumo::platform::random_alnum(6), b = lumo::platform::random_alnum(6);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
