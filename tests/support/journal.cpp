/*
 * Reads JSON-lines files that other processes may still be appending to, and checks processes
 * through /proc. Both readers share parse_lines() and differ in how they treat the end of the
 * file: read_journal() takes a shared lock and demands a finished last line, while
 * read_json_lines() takes none and tolerates a partial one. wait_for_record() polls through
 * read_journal().
 */
#include "support/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/files.hpp"

namespace lumo::test {
namespace {

enum class Tail { must_be_finished, may_be_unfinished };

std::vector<nlohmann::json> parse_lines(const std::string& text, const std::filesystem::path& file, Tail tail) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto newline = text.find('\n', start);
    const bool finished = newline != std::string::npos;
    const auto end = finished ? newline : text.size();
    const std::string line = text.substr(start, end - start);
    // Steps past the newline. For "{}\n" the newline is at 2 and start becomes 3, the size, so no
    // empty last line is seen.
    start = end + 1;
    if (!finished && tail == Tail::may_be_unfinished) break;
    // With exceptions off, bad JSON gives a discarded value, which is not an object. Blank lines,
    // arrays and bare numbers are therefore reported by the same check.
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object()) {
      ADD_FAILURE() << file.string() << ": not a whole record: " << line.substr(0, 200);
      continue;
    }
    if (!finished) ADD_FAILURE() << file.string() << ": last record has no newline";
    out.push_back(std::move(record));
  }
  return out;
}

// The whole file under a shared flock, so no append is seen half done.
std::string read_locked(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A signal can interrupt the wait for the lock, so it is retried. Closing the descriptor
  // releases the lock.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& file) {
  return parse_lines(read_file(file), file, Tail::may_be_unfinished);
}

std::vector<nlohmann::json> read_journal(const std::filesystem::path& file) {
  return parse_lines(read_locked(file), file, Tail::must_be_finished);
}

std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& records, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& rec : records)
    if (rec.value("kind", "") == kind) out.push_back(rec);
  return out;
}

nlohmann::json wait_for_record(const std::filesystem::path& file,
                               const std::function<bool(const nlohmann::json&)>& pred,
                               std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Looks at least once, even with a limit of zero, and reads the whole journal afresh each time.
  do {
    for (auto& r : read_journal(file))
      if (pred(r)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return nullptr;
}

bool process_alive(long pid) {
  // /proc alone decides: a process reaped between two looks has no stat file,
  // and that means gone, not "cannot tell".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return false;
  // The program name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the one that counts. In "42 (a) b) S 1" the state is the S two places after it.
  const auto close = s.rfind(')');
  if (close == std::string::npos || s.size() < close + 3) return false;
  const char state = s[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace lumo::test
