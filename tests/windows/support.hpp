#pragma once
// Helpers of the Windows tests: the helper program, its hex output, waiting,
// the stand-in backend's journal and the programs under test.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumo::wintest {

// lumo-win-helper.exe beside the test programs.
std::filesystem::path helper();
// "6162" -> "ab"
std::string unhex(const std::string& hex);
// Lines of text (CR LF or LF).
std::vector<std::string> lines(const std::string& text);
// Polls `done` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
// What the helper recorded into a LUMO_RECORD file: raw command line and
// the arguments the C runtime gave it (program first).
struct Recorded {
  std::string command_line;
  std::vector<std::string> argv;
};
bool read_record(const std::filesystem::path& file, Recorded& out);
// Whether a process with this id still runs.
bool process_alive(long long pid);

// The build folder (orkano-lumo.exe and orkano.exe are at its top).
std::filesystem::path build_root();
// A new, empty folder of its own in the temporary folder.
std::filesystem::path fresh_temp(const std::string& name);
std::string read_file(const std::filesystem::path& file);
// The records the stand-in backend wrote to its ORKANO_JOURNAL file, and of
// those the starts in web mode.
std::vector<nlohmann::json> journal(const std::filesystem::path& file);
std::vector<nlohmann::json> web_starts(const std::filesystem::path& file);
// Posts WM_CLOSE to every top-level window of the process, as a user closing
// it would.
void close_windows_of(unsigned long pid);
// Windows' own wording of an error number, as FormatMessage gives it,
// without the final full stop (the C++ library's text of a system error
// leaves it out).
std::string system_text(unsigned long code);

}  // namespace lumo::wintest
