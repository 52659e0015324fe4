/*
 * Gives the Windows tests their shared ways to find the helper program, start from an empty
 * folder, wait for another process and read what it left behind. Tests watch other processes
 * through files, so the readers here accept a file that is missing or unfinished and let the
 * caller ask again. A typical path is wait_until polling read_record, which splits the text with
 * lines and decodes it with unhex. Nothing is kept between calls.
 */
#include "support.hpp"

#include <windows.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/system.hpp"
#include "platform/windows/base/wide.hpp"

namespace lumo::wintest {

std::filesystem::path helper() { return platform::own_executable()->parent_path() / L"lumo-win-helper.exe"; }

std::string unhex(const std::string& hex) {
  std::string out;
  // Takes two digits per step, and the bound i + 1 drops an odd last digit: "616" gives "a".
  // std::stoi throws on a pair that does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The clock is read only after done() has failed, so the condition is tested at least once,
    // even with a limit of zero.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool read_record(const std::filesystem::path& file, Recorded& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  Recorded r;
  bool ended = false;
  for (const auto& line : lines(ss.str())) {
    if (line.rfind("cmdline ", 0) == 0) r.command_line = unhex(line.substr(8));
    else if (line.rfind("arg ", 0) == 0) r.argv.push_back(unhex(line.substr(4)));
    else if (line == "end") ended = true;
  }
  // Without the closing "end" line the record counts as unfinished and out keeps its old value, so
  // a polling caller never sees part of one.
  if (!ended) return false;
  out = std::move(r);
  return true;
}

bool process_alive(long long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // A process handle becomes signalled when the process ends, so a zero wait that times out means
  // it still runs.
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

std::filesystem::path build_root() { return helper().parent_path().parent_path(); }

std::filesystem::path fresh_temp(const std::string& name) {
  auto dir = platform::temp_dir() / (name + "-" + platform::random_alnum(8));
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> journal(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<nlohmann::json> out;
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a broken or half-written line yields a discarded value, which
    // is_object() then filters out.
    auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_object()) out.push_back(rec);
  }
  return out;
}

std::vector<nlohmann::json> web_starts(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  for (auto& rec : journal(file))
    if (rec.value("kind", "") == "start" && rec.value("mode", "") == "web") out.push_back(rec);
  return out;
}

namespace {
BOOL CALLBACK close_if_owned(HWND hwnd, LPARAM pid) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(hwnd, &owner);
  if (owner == static_cast<DWORD>(pid)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  // TRUE keeps the enumeration going, since one process can own several top-level windows.
  return TRUE;
}
}  // namespace

void close_windows_of(unsigned long pid) { ::EnumWindows(close_if_owned, static_cast<LPARAM>(pid)); }

std::string system_text(unsigned long code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The pointer stays null when the system has no text for the code, and the result is then empty.
  std::wstring w = text ? text : L"";
  ::LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  return platform::windows::from_wide(w);
}

}  // namespace lumo::wintest
