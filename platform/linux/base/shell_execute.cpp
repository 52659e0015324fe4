#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "platform/base/shell_execute.hpp"
#include "platform/base/thread.hpp"
#include "platform/base/windows_cmdline.hpp"

extern char** environ;

namespace lumo::platform {

void shell_execute_open(const std::string& file, const std::string& parameters) {
  std::vector<std::string> store{file};
  for (auto& a : split_windows_command_line(parameters)) store.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = file.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ)
                        : ::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return;
  // Reaped in the background so a process that lives on leaves no zombie.
  // Without a thread for that it is left to the shell's exit, which follows.
  (void)start_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace lumo::platform
