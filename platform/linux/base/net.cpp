#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/base/net.hpp"
#include "platform/linux/base/proc_net.hpp"

namespace lumo::platform {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Owns one descriptor, so the early returns in the functions below still close it.
struct Socket {
  int fd;
  explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A listening socket on 127.0.0.1. SO_REUSEADDR gives the Windows meaning of
// "free": only a live listener (not a closed connection in TIME_WAIT) blocks it.
int open_listener(std::uint16_t port) {
  Socket s(SOCK_STREAM);
  if (s.fd < 0) return -1;
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (::listen(s.fd, 1) != 0) return -1;
  const int fd = s.fd;
  // Hands the descriptor to the caller; otherwise the destructor would close it on return.
  s.fd = -1;
  return fd;
}

// Yields an empty string when the file cannot be opened, which list_tcp_listeners takes as a table
// that is not there.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool tcp_connect(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and poll can bound the wait by limit.
  Socket s(SOCK_STREAM | SOCK_NONBLOCK);
  if (s.fd < 0) return false;
  auto addr = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // A refused connection also ends the poll. SO_ERROR tells the outcomes apart: it is 0 when the
  // connection was made.
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool can_listen(std::uint16_t port) {
  const int fd = open_listener(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::uint16_t> system_assigned_port() {
  // Port 0 makes the kernel pick a free port, which getsockname reads back. The listener is closed
  // before returning, so the number is not reserved for the caller.
  const int fd = open_listener(0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const bool ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return ntohs(a.sin_port);
}

namespace linux_proc {
namespace {

// Text that does not start with a hex digit leaves v at 0.
std::uint32_t hex32(std::string_view s) {
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

}  // namespace

std::vector<ProcListener> parse_tcp_table(std::string_view text, bool v6) {
  std::vector<ProcListener> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // The inode is the tenth field, so a row with fewer fields is skipped.
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string hex_addr = local.substr(0, colon);
    // For "0100007F:CAB6" this gives 0xCAB6, which is 51894.
    const auto port = hex32(std::string_view(local).substr(colon + 1));
    char text_addr[INET6_ADDRSTRLEN] = {};
    if (!v6 && hex_addr.size() == 8) {
      in_addr a{};
      a.s_addr = hex32(hex_addr);  // the table holds the address in host order of its bytes
      ::inet_ntop(AF_INET, &a, text_addr, sizeof text_addr);
    } else if (v6 && hex_addr.size() == 32) {
      in6_addr a{};
      // The address is printed as four 32-bit words, each as a host-order number. Copying each
      // number back into memory restores the byte order that in6_addr needs.
      for (int w = 0; w < 4; ++w) {
        const std::uint32_t word = hex32(std::string_view(hex_addr).substr(w * 8, 8));
        std::memcpy(&a.s6_addr[w * 4], &word, 4);
      }
      ::inet_ntop(AF_INET6, &a, text_addr, sizeof text_addr);
    } else {
      continue;
    }
    ProcListener l;
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string.
    l.address = v6 ? "[" : "";
    l.address += text_addr;
    l.address += v6 ? "]:" : ":";
    l.address += std::to_string(port);
    std::from_chars(inode.data(), inode.data() + inode.size(), l.inode);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace linux_proc

std::optional<std::vector<ListenerRecord>> list_tcp_listeners() {
  std::vector<linux_proc::ProcListener> sockets;
  bool any = false;
  for (auto [path, v6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
    const auto text = read_file(path);
    if (text.empty()) continue;
    any = true;
    auto part = linux_proc::parse_tcp_table(text, v6);
    sockets.insert(sockets.end(), part.begin(), part.end());
  }
  // One readable table is enough. nullopt means neither gave any text, while an empty list means
  // no listener was matched to a process.
  if (!any) return std::nullopt;

  // Which processes hold each socket: every /proc/<pid>/fd/* link "socket:[inode]".
  std::set<std::pair<std::uint64_t, std::string>> owners;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* p = ::readdir(proc)) {
      const std::string pid = p->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string fd_dir = "/proc/" + pid + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      while (dirent* f = ::readdir(fds)) {
        char target[64];
        const std::string link = fd_dir + "/" + f->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 8 || std::string_view(target, 8) != "socket:[") continue;
        std::uint64_t inode = 0;
        // The link text ends in "]", and the end pointer at n - 1 leaves it out.
        std::from_chars(target + 8, target + n - 1, inode);
        owners.emplace(inode, pid);
      }
      ::closedir(fds);
    }
    ::closedir(proc);
  }

  std::vector<ListenerRecord> out;
  for (const auto& s : sockets) {
    // The set is ordered by inode and then pid, and "" sorts before any pid, so lower_bound lands
    // on the first holder. A socket shared by two processes yields two records; one without a
    // known holder yields none.
    for (auto it = owners.lower_bound({s.inode, ""}); it != owners.end() && it->first == s.inode; ++it)
      out.push_back({s.address, it->second});
  }
  return out;
}

void kill_pid(const std::string& pid) {
  // Only a plain positive number: 0 or a negative id would reach process groups.
  long value = 0;
  const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
  // Text such as "12ab" is refused because parsing stops before its end.
  if (ec != std::errc() || end != pid.data() + pid.size() || value <= 0) return;
  ::kill(static_cast<pid_t>(value), SIGKILL);
}

}  // namespace lumo::platform
