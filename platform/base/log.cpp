/*
 * Writes each diagnostic line to standard error and, while a run log is open, to that file with a
 * UTC time in front. One RunLog shared by the process holds the file and its byte count, and its
 * mutex is held for each opening, closing and write. open_run_log shifts the older files and
 * resets the count; log_line then adds to it until the limit is reached. log_note goes through
 * log_line, so both kinds of line meet the same bound.
 */
#include "platform/base/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "platform/base/folders.hpp"

namespace lumo::platform {
namespace {

struct RunLog {
  std::mutex lock;
  std::ofstream file;
  std::size_t written = 0;
  std::size_t limit = 0;
  bool full = false;
};

RunLog& run_log() {
  static RunLog* log = new RunLog;  // never destroyed: lines may come from threads at exit
  return *log;
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

std::filesystem::path numbered(const std::filesystem::path& folder, const std::string& name, std::size_t n) {
  return folder / path_from_utf8(n == 0 ? name + ".log" : name + "." + std::to_string(n) + ".log");
}

}  // namespace

Result<std::filesystem::path> log_folder(const std::string& identifier) {
#ifdef _WIN32
  auto base = known_folder(KnownFolder::local_data);
#else
  auto base = known_folder(KnownFolder::state);
#endif
  if (!base) return fail(base.error());
  return path_from_utf8(*base) / path_from_utf8(identifier) / "logs";
}

Result<std::filesystem::path> open_run_log(const std::filesystem::path& folder, const std::string& name,
                                           const LogLimits& limits) {
  RunLog& log = run_log();
  const std::lock_guard guard(log.lock);
  if (log.file.is_open()) log.file.close();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  // Oldest first: "<name>.<files-1>.log" goes, each other moves up one. A
  // file that cannot move (another program holds it) is written after.
  const std::size_t files = limits.files == 0 ? 1 : limits.files;
  // With three files, "<name>.2.log" is removed, then 1 becomes 2 and 0 becomes 1. Counting down
  // matters: each target name has been vacated before a file moves to it.
  std::filesystem::remove(numbered(folder, name, files - 1), ec);
  for (std::size_t n = files - 1; n > 0; --n) {
    const auto from = numbered(folder, name, n - 1);
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, numbered(folder, name, n), ec);
  }
  const auto path = numbered(folder, name, 0);
  // Appending keeps an earlier run's lines when its file could not be moved. With a single file
  // there is nowhere to shift to, so it starts empty.
  log.file.open(path, std::ios::binary | (files == 1 ? std::ios::trunc : std::ios::app));
  if (!log.file) return fail("cannot open the log file");
  // Counts this run's bytes only; lines left in the file by an earlier run do not use up the
  // limit.
  log.written = 0;
  log.limit = limits.bytes_per_run;
  log.full = false;
  return path;
}

void close_run_log() {
  RunLog& log = run_log();
  const std::lock_guard guard(log.lock);
  if (log.file.is_open()) log.file.close();
}

void log_note(std::string_view line) {
  std::string text(kLogPrefix);
  text += line;
  log_line(text);
}

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  RunLog& log = run_log();
  const std::lock_guard guard(log.lock);
  // Written under the lock, so that lines from several threads come in the same order here and in
  // the file.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (!log.file.is_open() || log.full) return;
  std::string entry = utc_now() + " " + text;
  // The time and the line feed count too. With a limit of 100 and 90 written, an entry of 20 is
  // replaced by the closing line, which may itself pass the limit.
  if (log.written + entry.size() > log.limit) {
    entry = utc_now() + " the log of this run is full; further lines only on standard error\n";
    log.full = true;
  }
  log.file.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  log.file.flush();
  log.written += entry.size();
}

}  // namespace lumo::platform
