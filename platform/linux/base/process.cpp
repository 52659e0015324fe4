// Child processes on Linux: posix_spawn with three pipes, a pidfd so that a
// kill can never reach a later process that reuses the id, and one reader
// thread per child that turns its output into ordered events and reaps it.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/os_error.hpp"
#include "platform/base/process.hpp"
#include "platform/base/process_events.hpp"
#include "platform/base/system.hpp"
#include "platform/base/thread.hpp"

extern char** environ;

namespace lumo::platform {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = o.fd;
    o.fd = -1;
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class LinuxChild final : public ChildHandle {
 public:
  LinuxChild(pid_t pid, Fd pidfd, Fd stdin_write)
      : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(stdin_write)) {}
  Result<void> kill() override {
    if (pidfd_.fd < 0) return fail("process handle is not available");
    if (pidfd_send_signal(pidfd_.fd, SIGKILL) != 0) return fail("kill: " + os_error_text(errno));
    return {};
  }
  std::int64_t pid() const override { return pid_; }

 private:
  pid_t pid_;
  Fd pidfd_;
  Fd stdin_;  // kept open: the child's input is never written, never closed early
};

struct Spawn {
  pid_t pid = -1;
  Fd in, out, err;
};

// The program found on PATH, as posix_spawnp finds it; empty when it is not there.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// fork and exec, with the parent-death signal set in the child before exec
// (posix_spawn cannot set it). Between fork and exec the child calls only
// async-signal-safe functions. Returns 0 or the errno of the failed start.
int start_ending_with_parent(const std::string& program, bool search, int in, int out, int err, char* const* argv,
                             char* const* envp, pid_t& pid) {
  const std::string path = search ? find_on_path(program) : program;
  if (path.empty()) return ENOENT;
  int report[2];  // the child's errno when exec fails; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  // No signal handler of ours may run in the child.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    int e = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    // The shell may have died before the signal was asked for.
    else if (::getppid() != parent) e = ESRCH;
    else if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
    if (e == 0) {
      for (int s = 1; s < NSIG; ++s) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(s, &action, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv, envp);
      e = errno;
    }
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return child_errno ? child_errno : ECHILD;
  }
  return 0;
}

Result<Spawn> start(const Command& cmd) {
  Pipe in, out, err;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err)) return fail("pipe: " + os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = cmd.program().string();
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), cmd.arguments().begin(), cmd.arguments().end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment, with each set variable replacing an inherited one.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : cmd.environment()) replaced = replaced || name == k;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : cmd.environment()) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int rc = 0;
  if (cmd.ends_with_shell()) {
    rc = start_ending_with_parent(program, search, in.read.fd, out.write.fd, err.write.fd, argv.data(), envp.data(),
                                  pid);
  } else {
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("failed to spawn " + program + ": " + os_error_text(rc));

  Spawn s;
  s.pid = pid;
  s.in = std::move(in.write);
  s.out = std::move(out.read);
  s.err = std::move(err.read);
  return s;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads both output pipes until the child has exited (or both pipes close),
// then reaps it. Output still buffered in the pipes when it exits is read too.
template <class OnOut, class OnErr, class OnError>
std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> pump(pid_t pid, int pidfd, Fd out, Fd err,
                                                                         OnOut on_out, OnErr on_err, OnError on_error) {
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);
  // A child that writes fast (a backend's progress output) otherwise fills
  // the default 64 KiB pipe and waits for this thread at every 64 KiB: two
  // context switches each, which a loaded machine makes costly. With room
  // for kPipeBytes both sides run longer between switches. Best effort: the
  // system may refuse (a user over the pipe-memory limit) and 64 KiB does.
  constexpr int kPipeBytes = 1 << 20;
#ifdef F_SETPIPE_SZ
  (void)::fcntl(out.fd, F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(err.fd, F_SETPIPE_SZ, kPipeBytes);
#endif
  std::vector<char> buffer(256u << 10);
  char* const buf = buffer.data();
  const std::size_t buf_size = buffer.size();
  bool exited = pidfd < 0;
  auto drain = [&](Fd& fd, auto& sink) {
    while (fd.fd >= 0) {
      const ssize_t n = ::read(fd.fd, buf, buf_size);
      if (n > 0) {
        sink(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) on_error("read: " + os_error_text(errno));
      fd.reset();
    }
  };
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[3];
    int count = 0;
    if (out.fd >= 0) fds[count++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[count++] = {err.fd, POLLIN, 0};
    if (!exited) fds[count++] = {pidfd, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      on_error("poll: " + os_error_text(errno));
      break;
    }
    drain(out, on_out);
    drain(err, on_err);
    if (!exited && (fds[count - 1].revents & POLLIN)) {
      exited = true;
      // Descendants may keep the pipes open; what the child wrote is in them now.
      drain(out, on_out);
      drain(err, on_err);
      break;
    }
  }
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  std::optional<std::int32_t> code, sig;
  if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
  if (r == pid && WIFSIGNALED(status)) sig = WTERMSIG(status);
  return {code, sig};
}

}  // namespace

Result<Command> Command::sidecar(const std::string& name) {
  auto exe = own_executable();
  if (!exe) return fail(exe.error());
  if (!exe->has_parent_path()) return fail("the folder of the running executable cannot be determined");
  return Command(exe->parent_path() / name);
}

// A child's output is handed on in pieces of up to LineSplitter::kMaxLine
// (1 MiB), made on the reader thread and freed by whoever drains them. Left to
// itself, glibc's allocator serves pieces that size sometimes from mapped
// memory and sometimes from a heap it trims as soon as 2 MiB lie free, so
// from run to run a fast child's output lands in fresh pages (a fault every
// 4 KiB: measured up to 120,000 per GiB, doubling the drain's time) or in
// reused ones (a few hundred). Fixed thresholds make it the reused ones:
// pieces come from the heap, and the few MiB of them in flight stay there.
static void keep_output_pieces_in_the_heap() {
#ifdef M_MMAP_THRESHOLD
  static const bool once = [] {
    ::mallopt(M_MMAP_THRESHOLD, 2 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    return true;
  }();
  (void)once;
#endif
}

Result<Spawned> Command::spawn() const {
  keep_output_pieces_in_the_heap();
  // The reader thread comes first: when none can be made, no program is
  // started that nobody would read or reap.
  struct Handover {
    std::mutex mutex;
    std::condition_variable ready;
    bool decided = false;
    std::optional<Spawn> spawn;  // empty: the start failed
    Fd pidfd;
  };
  auto handover = std::make_shared<Handover>();
  auto [queue, stream] = ProcessEventQueue::make();
  auto reader = start_thread([queue = queue, handover] {
    std::unique_lock lock(handover->mutex);
    handover->ready.wait(lock, [&] { return handover->decided; });
    if (!handover->spawn) return;
    Spawn s = std::move(*handover->spawn);
    Fd pidfd = std::move(handover->pidfd);
    lock.unlock();
    LineSplitter out_lines, err_lines;
    auto to_out = [&](std::string line) { queue->push({ProcessEvent::Kind::Stdout, std::move(line), {}, {}}); };
    auto to_err = [&](std::string line) { queue->push({ProcessEvent::Kind::Stderr, std::move(line), {}, {}}); };
    auto [code, sig] = pump(
        s.pid, pidfd.fd, std::move(s.out), std::move(s.err),
        [&](const char* d, std::size_t n) { dropping_failures([&] { out_lines.feed(d, n, to_out); }); },
        [&](const char* d, std::size_t n) { dropping_failures([&] { err_lines.feed(d, n, to_err); }); },
        [&](std::string e) {
          dropping_failures([&] { queue->push({ProcessEvent::Kind::Error, std::move(e), {}, {}}); });
        });
    dropping_failures([&] {
      out_lines.finish(to_out);
      err_lines.finish(to_err);
    });
    // Copies: clang 14 cannot capture structured bindings.
    const auto exit_code = code;
    const auto exit_signal = sig;
    dropping_failures([&] { queue->push({ProcessEvent::Kind::Terminated, {}, exit_code, exit_signal}); });
    queue->close();
  });
  if (!reader) return fail(reader.error());

  auto s = start(*this);
  std::lock_guard lock(handover->mutex);
  handover->decided = true;
  handover->ready.notify_all();
  if (!s) return fail(s.error());
  const pid_t pid = s->pid;
  Fd stdin_write = std::move(s->in);
  handover->pidfd = Fd(pidfd_open(pid));
  Fd handle_fd(handover->pidfd.fd >= 0 ? ::fcntl(handover->pidfd.fd, F_DUPFD_CLOEXEC, 0) : -1);
  handover->spawn = std::move(*s);

  Spawned result;
  result.events = std::move(stream);
  result.child = std::make_unique<LinuxChild>(pid, std::move(handle_fd), std::move(stdin_write));
  return result;
}

Result<Output> Command::output() const {
  auto s = start(*this);
  if (!s) return fail(s.error());
  s->in.reset();
  Fd pidfd(pidfd_open(s->pid));
  Output out;
  auto [code, sig] = pump(
      s->pid, pidfd.fd, std::move(s->out), std::move(s->err),
      [&](const char* d, std::size_t n) { out.stdout_text.append(d, n); },
      [&](const char* d, std::size_t n) { out.stderr_text.append(d, n); }, [](const std::string&) {});
  out.code = code;
  out.signal = sig;
  return out;
}

}  // namespace lumo::platform
