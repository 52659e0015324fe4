/*
 * Starts programs with posix_spawn and collects their end by polling waitpid without blocking. The
 * pid from spawn_child goes to one of the waiting functions, which share a single look that reaps
 * the child once it has ended. A pid can be reaped only once, so the first wait that sees the end
 * is the only one to get the exit code.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace lumo::test {

pid_t spawn_child(const std::vector<std::string>& argv_text, const std::vector<std::string>& env_extra,
                  const std::filesystem::path& out, const std::filesystem::path& err) {
  if (argv_text.empty()) {
    ADD_FAILURE() << "spawn_child without a program";
    return -1;
  }
  // posix_spawn wants mutable, null-terminated pointer arrays, so the strings are copied and must
  // outlive the call unchanged.
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("ORKANO_", 0) != 0) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env_extra.begin(), env_extra.end());
  // Pointers are taken only once env_text is complete, because growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
  return rc == 0 ? pid : -1;
}

namespace {

// not_ours is any waitpid failure, such as a child already reaped.
enum class Look { running, ended, not_ours };

Look look(pid_t pid, ChildEnd& end) {
  int status = 0;
  const pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == 0) return Look::running;
  if (done != pid) return Look::not_ours;
  end = {true, WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt};
  return Look::ended;
}

}  // namespace

ChildEnd wait_child(pid_t pid, std::chrono::steady_clock::duration limit) {
  ChildEnd end;
  // A pid of -1 or 0 would make waitpid (and kill) mean other processes.
  if (pid <= 0) return end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looking comes before the clock, so a limit of zero still notices a child that has already
  // ended.
  while (look(pid, end) == Look::running && std::chrono::steady_clock::now() <= deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return end;
}

// An unset `ended` can mean running or not ours, hence the second look before killing; it also
// picks up a child that ended just after the limit. After a kill, `ended` stays false.
ChildEnd wait_child_or_kill(pid_t pid, std::chrono::steady_clock::duration limit) {
  ChildEnd end = wait_child(pid, limit);
  // Kill only our own child that is still running: an unknown pid may be reused.
  if (!end.ended && pid > 0 && look(pid, end) == Look::running) kill_child(pid);
  return end;
}

void kill_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace lumo::test
