// One running copy per user on Linux: flock on a file in the user's runtime
// folder (the kernel drops it when the process dies, also on SIGKILL), and a
// local socket beside it that takes "show yourself" requests.
//
// Request: "show <token>\n" (the token may be empty); answer: "ok\n". A copy
// that has released its lock no longer listens, so a launch never takes a
// copy on its way out for a running one.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/single_instance.hpp"
#include "platform/base/single_instance_registry.hpp"
#include "platform/base/system.hpp"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAnswerWaitMs = 2000;  // the running copy's listener answers at once; this is for a loaded machine

bool own_private_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool socket_path_fits(const fs::path& dir, const std::string& identifier) {
  return (dir / (identifier + ".sock")).native().size() < sizeof(sockaddr_un{}.sun_path);
}

// The user's runtime folder: $XDG_RUNTIME_DIR; when unset (su, cron, a bare
// X session), /run/user/<uid> when it is the user's own, which is what the
// desktop session has; else a private folder in /tmp made for the purpose.
std::optional<fs::path> runtime_dir(const std::string& identifier) {
  std::error_code ec;
  if (auto xdg = env_var("XDG_RUNTIME_DIR"); xdg && !xdg->empty()) {
    const fs::path dir(*xdg);
    if (dir.is_absolute() && fs::is_directory(dir, ec) && socket_path_fits(dir, identifier)) return dir;
  }
  const std::string uid = std::to_string(::getuid());
  if (const fs::path run = fs::path("/run/user") / uid; own_private_dir(run)) return run;
  const fs::path tmp = fs::path("/tmp") / (identifier + "-" + uid);
  ::mkdir(tmp.c_str(), 0700);
  if (own_private_dir(tmp) && socket_path_fits(tmp, identifier)) return tmp;
  return std::nullopt;  // somebody else's folder under that name: no guard rather than a shared one
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Reads up to a line feed, at most `limit` bytes, waiting at most `wait_ms`
// in all. Empty when nothing whole came.
std::optional<std::string> read_line(int fd, std::size_t limit, int wait_ms) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (line.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands "show yourself" to the copy listening at `path`; true when it answered.
bool forward_show(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un addr = socket_address(path);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    std::string token;
    if (auto id = env_var("XDG_ACTIVATION_TOKEN"); id && !id->empty()) token = *id;
    else if (auto id2 = env_var("DESKTOP_STARTUP_ID"); id2 && !id2->empty()) token = *id2;
    // A token is one word of printable text; anything else is not passed on.
    for (char c : token)
      if (c <= ' ' || c == 0x7f) {
        token.clear();
        break;
      }
    if (write_all(fd, "show " + token + "\n")) {
      auto answer = read_line(fd, 16, kAnswerWaitMs);
      ok = answer && *answer == "ok";
    }
  }
  ::close(fd);
  return ok;
}

class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int lock_fd, int listen_fd, fs::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (listen_fd_ >= 0 && ::pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { listen(); });
    detail::register_instance_lock(this);
  }

  ~LinuxInstanceLock() override {
    detail::unregister_instance_lock(this);
    release();
  }

  void serve(std::function<void(const std::string&)> on_show) override {
    std::string token;
    bool pending = false;
    {
      std::lock_guard guard(mutex_);
      on_show_ = std::move(on_show);
      pending = pending_.has_value();
      if (pending) token = *pending_;
      pending_.reset();
    }
    if (pending) call(token);
  }

  void release() override {
    std::lock_guard once(release_mutex_);
    if (released_) return;
    released_ = true;
    // First stop answering, then let go of the socket, then of the lock: a
    // launch can bind the socket only after it holds the lock.
    if (thread_.joinable()) {
      const char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
      thread_.join();
    }
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // the flock goes with the last descriptor
    listen_fd_ = lock_fd_ = -1;
  }

 private:
  void listen() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Only the same user can reach the folder; the peer check keeps it so
      // should the folder be shared after all.
      ucred peer{};
      socklen_t len = sizeof peer;
      const bool same_user = ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
      auto request = same_user ? read_line(conn, 512, 1000) : std::nullopt;
      if (request && request->rfind("show", 0) == 0 && (request->size() == 4 || (*request)[4] == ' ') &&
          write_all(conn, "ok\n")) {
        const std::string token = request->size() > 5 ? request->substr(5) : std::string();
        bool now = false;
        {
          std::lock_guard guard(mutex_);
          if (on_show_) now = true;
          else pending_ = token;
        }
        if (now) call(token);
      }
      ::close(conn);
    }
  }

  void call(const std::string& token) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard guard(mutex_);
      fn = on_show_;
    }
    if (fn) fn(token);
  }

  int lock_fd_;
  int listen_fd_;
  fs::path socket_path_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::function<void(const std::string&)> on_show_;
  std::optional<std::string> pending_;
  std::mutex release_mutex_;
  bool released_ = false;
};

// The listening socket of the copy that holds the lock. A file left by a copy
// that died is in the way and goes first; no live copy owns it, because only
// the holder of the lock binds it.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  const sockaddr_un addr = socket_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

}  // namespace

namespace detail {
namespace {

class LinuxInstanceSite final : public InstanceSite {
 public:
  explicit LinuxInstanceSite(const fs::path& dir, const std::string& identifier)
      : lock_path_(dir / (identifier + ".lock")), socket_path_(dir / (identifier + ".sock")) {}

  Take take(std::unique_ptr<InstanceLock>& lock) override {
    const int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Take::Unavailable;  // the folder does not let us
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
    if (locked == 0) {
      lock = std::make_unique<LinuxInstanceLock>(fd, listen_at(socket_path_), socket_path_);
      return Take::Taken;
    }
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Take::Held : Take::Unavailable;  // flock not supported here
  }

  bool forward_show() override { return platform::forward_show(socket_path_); }

 private:
  fs::path lock_path_, socket_path_;
};

}  // namespace

std::unique_ptr<InstanceSite> instance_site(const std::string& identifier) {
  const auto dir = runtime_dir(identifier);
  if (!dir) return nullptr;
  return std::make_unique<LinuxInstanceSite>(*dir, identifier);
}

}  // namespace detail
}  // namespace lumo::platform
