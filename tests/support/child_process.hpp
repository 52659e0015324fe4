#pragma once
// Programs under test started as child processes: a chosen environment and
// output files, and waiting for their end with a time limit.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

// Starts argv[0] (a path; PATH is not searched) with standard input from
// /dev/null and standard output and error into `out` and `err` (truncated).
// The environment is the test's own without any ORKANO_ variable, so a
// developer's settings never reach the stand-in backend, plus `env_extra`
// ("NAME=value"). Returns the pid, or -1 after failing the running test.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
                  const std::filesystem::path& out, const std::filesystem::path& err);

struct ChildEnd {
  bool ended = false;  // reaped within the limit
  std::optional<int> code;  // its exit status, unless a signal ended it
};
// Waits up to `limit` (at least one look) for the child to end; one still
// running is left running.
ChildEnd wait_child(pid_t pid, std::chrono::steady_clock::duration limit);
// The same, but a child still running at the limit is killed and reaped.
ChildEnd wait_child_or_kill(pid_t pid, std::chrono::steady_clock::duration limit);
// Kills and reaps a child that may still be running.
void kill_child(pid_t pid);

}  // namespace lumo::test
