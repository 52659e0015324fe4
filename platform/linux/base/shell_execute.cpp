/*
 * Starts programs in two ways: shell_execute_open spawns a child and returns a handle to it, while
 * start_program replaces the running process. The handle carries the duty to reap the child:
 * wait() does so, and if it was never called the destructor passes the job to a background thread.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/shell_execute.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/windows_cmdline.hpp"

extern char** environ;

namespace lumo::platform {
namespace {

class SpawnedLaunch final : public ShellLaunch {
 public:
  explicit SpawnedLaunch(pid_t pid) : pid_(pid) {}
  ~SpawnedLaunch() override {
    if (waited_) return;
    // Reaped in the background so a process that lives on leaves no zombie.
    // Without a thread for that it is left to the shell's exit, which follows.
    (void)start_thread([pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    });
  }
  std::optional<int> wait() override {
    // A second call must not wait again, since the id of a reaped child can be reused.
    if (waited_) return std::nullopt;
    waited_ = true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    if (r < 0) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention: a child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return std::nullopt;
  }

 private:
  pid_t pid_;
  bool waited_ = false;
};

}  // namespace

Result<std::unique_ptr<ShellLaunch>> shell_execute_open(const std::string& file, const std::string& parameters) {
  std::vector<std::string> store{file};
  for (auto& a : split_windows_command_line(parameters)) store.push_back(std::move(a));
  std::vector<char*> argv;
  // argv points into store, so store must stay unchanged until the spawn.
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = file.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ)
                        : ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(std::strerror(rc));
  return std::unique_ptr<ShellLaunch>(std::make_unique<SpawnedLaunch>(pid));
}

}  // namespace lumo::platform

namespace lumo::platform {

void quiet_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  ::close(null);
}

Result<void> start_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> store{program.string()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards this process's memory, including unwritten stdio buffers, so they
  // are flushed first.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed, as it does not return on success.
  return fail(std::strerror(errno));
}

}  // namespace lumo::platform
