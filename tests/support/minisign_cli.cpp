/*
 * Runs external programs without a shell and captures their output, then uses that to drive
 * minisign. run_program() resolves the name with find_program(), forks, and collects both output
 * streams until they close before reaping the child. The minisign wrappers turn a non-zero result
 * into an exception carrying that output.
 */
#include "support/minisign_cli.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumo::test {

std::filesystem::path find_program(const std::string& name) {
  // A name with a slash is returned unchecked; if it cannot be run, the child exits with 127.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args) {
  RunResult result;
  auto exe = find_program(program);
  if (exe.empty()) {
    result.error = program + ": not found";
    return result;
  }
  // Everything the child needs is made before the fork: another thread may
  // hold the allocator's lock at that moment, and the child would wait on it
  // for ever.
  std::string exe_s = exe.string();
  std::vector<std::string> copy = args;
  // These pointers refer into exe_s and `copy`, which must not change before the exec. execv()
  // needs the closing null.
  std::vector<char*> argv;
  argv.push_back(exe_s.data());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the new program and out of others started at the same
  // time, whose copies would delay end of file. The copies dup2() makes on 0, 1 and 2 lose the
  // flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  // _exit() skips the parent's exit handlers and buffered output, which the child has inherited.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(exe_s.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // With the parent's write ends closed, end of file comes once the child's are gone. Both pipes
  // are drained together, since a child blocked on a full one would never finish the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.output, &result.error};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll() ignores negative descriptors, so a closed stream drops out.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports -1.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

MinisignKey minisign_generate(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
  // Standard input is /dev/null, so no prompt could be answered: -W asks for no password and -f
  // overwrites existing files.
  auto r = run_program("minisign",
                       {"-G", "-W", "-f", "-p", key.public_key_file.string(), "-s", key.secret_key_file.string()});
  if (r.code != 0) throw std::runtime_error("minisign -G failed: " + r.output + r.error);
  return key;
}

std::filesystem::path minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                    const std::string& trusted_comment, bool legacy) {
  // Distinct suffixes let both kinds of signature for one file exist side by side.
  auto sig = std::filesystem::path(file.string() + (legacy ? ".legacy.minisig" : ".minisig"));
  std::vector<std::string> args = {
      "-S", "-s", key.secret_key_file.string(), "-m", file.string(), "-x", sig.string(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  auto r = run_program("minisign", args);
  if (r.code != 0) throw std::runtime_error("minisign -S failed: " + r.output + r.error);
  return sig;
}

}  // namespace lumo::test
