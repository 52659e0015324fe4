// The paths service on Windows: the known folders as the system reports
// them, and UTF-8 paths that cross into the system as UTF-16.
#include <gtest/gtest.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/path_service.hpp"
#include "platform/base/folders.hpp"
#include "platform/windows/base/wide.hpp"
#include "support.hpp"

namespace {

using lumo::frontend::path_call;
using lumo::platform::KnownFolder;
using lumo::platform::windows::from_wide;

std::string system_known_folder(REFKNOWNFOLDERID id) {
  wchar_t* folder = nullptr;
  std::string path;
  if (::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &folder) == S_OK) path = from_wide(folder);
  ::CoTaskMemFree(folder);
  return path;
}

std::string directory(const char* name, const std::string& rest = "") {
  nlohmann::json args{{"directory", name}};
  if (!rest.empty()) args["path"] = rest;
  const auto r = path_call("path.resolve_directory", args, "ai.orkano.lumo");
  return r.ok() ? r.value().get<std::string>() : "error: " + r.error();
}

TEST(KnownFolders, AreWhatTheSystemReports) {
  const struct {
    const char* name;
    const KNOWNFOLDERID* id;
  } cases[] = {
      {"home", &FOLDERID_Profile},    {"data", &FOLDERID_RoamingAppData}, {"local_data", &FOLDERID_LocalAppData},
      {"desktop", &FOLDERID_Desktop}, {"document", &FOLDERID_Documents},  {"picture", &FOLDERID_Pictures},
      {"audio", &FOLDERID_Music},     {"video", &FOLDERID_Videos},
  };
  for (const auto& c : cases) {
    const std::string expected = system_known_folder(*c.id);
    ASSERT_FALSE(expected.empty()) << c.name;
    EXPECT_EQ(directory(c.name), expected) << c.name;
  }
  EXPECT_EQ(directory("app_data"), system_known_folder(FOLDERID_RoamingAppData) + "\\ai.orkano.lumo");
  EXPECT_EQ(directory("app_log"), system_known_folder(FOLDERID_LocalAppData) + "\\ai.orkano.lumo\\logs");
  // Downloads may not exist in an old prefix; asked without a check, it has a path.
  EXPECT_EQ(directory("download"), system_known_folder(FOLDERID_Downloads));
  EXPECT_EQ(directory("home").find('/'), std::string::npos);
  wchar_t exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(directory("resource"), from_wide(std::filesystem::path(exe).parent_path().native()));
}

// A user folder with letters outside ASCII (and outside the ANSI code page):
// the temporary folder and the working folder come back as UTF-8, and a
// UTF-8 path names the same file the system names.
TEST(KnownFolders, NonAsciiFoldersRoundTrip) {
  const std::wstring name = L"J\u00fcrgen \u0141\u00f3d\u017a \u65e5\u672c";
  const std::filesystem::path base = lumo::wintest::fresh_temp("folders") / name;
  std::filesystem::create_directories(base);
  const std::string base_utf8 = from_wide(base.native());
  ASSERT_NE(base_utf8.find("J\xC3\xBCrgen"), std::string::npos);

  wchar_t old_tmp[MAX_PATH] = {};
  const DWORD had_tmp = ::GetEnvironmentVariableW(L"TMP", old_tmp, MAX_PATH);
  ::SetEnvironmentVariableW(L"TMP", base.c_str());
  EXPECT_EQ(directory("temp"), base_utf8);
  ::SetEnvironmentVariableW(L"TMP", had_tmp ? old_tmp : nullptr);

  wchar_t old_cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ASSERT_TRUE(::SetCurrentDirectoryW(base.c_str()));
  const auto resolved = path_call("path.resolve", {{"paths", {"notes.txt"}}}, "ai.orkano.lumo");
  ::SetCurrentDirectoryW(old_cwd);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved.value(), base_utf8 + "\\notes.txt");

  std::ofstream(lumo::platform::path_from_utf8(resolved.value().get<std::string>())) << "x";
  EXPECT_TRUE(std::filesystem::exists(base / L"notes.txt"));
  const auto name_back = path_call("path.basename", {{"path", resolved.value()}}, "ai.orkano.lumo");
  ASSERT_TRUE(name_back.ok());
  EXPECT_EQ(name_back.value(), "notes.txt");
  const auto parent = path_call("path.dirname", {{"path", resolved.value()}}, "ai.orkano.lumo");
  ASSERT_TRUE(parent.ok());
  EXPECT_EQ(parent.value(), base_utf8);
}

}  // namespace
