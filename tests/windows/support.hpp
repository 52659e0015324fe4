#pragma once
// Helpers of the Windows tests: the helper program, its hex output, waiting.
#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace lumo::wintest
