// TCP on the loopback address with Winsock; listeners through netstat and
// ending processes through taskkill, both started directly without a window.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/base/net.hpp"
#include "platform/base/netstat.hpp"
#include "platform/base/process.hpp"

namespace lumo::platform {
namespace {

void winsock_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Socket {
  SOCKET s;
  Socket()
      : s((winsock_init(), ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT))) {}
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// A plain listening socket: on Windows, without SO_REUSEADDR, a live
// listener on the port makes bind fail, which is what "free" means here.
bool open_listener(Socket& sock, std::uint16_t port) {
  if (sock.s == INVALID_SOCKET) return false;
  auto addr = loopback(port);
  return ::bind(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(sock.s, 1) == 0;
}

}  // namespace

bool tcp_connect(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket sock;
  if (sock.s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  if (::ioctlsocket(sock.s, FIONBIO, &nonblocking) != 0) return false;
  auto addr = loopback(port);
  if (::connect(sock.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(sock.s, &writable);
  FD_SET(sock.s, &failed);
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
  if (::select(0, nullptr, &writable, &failed, &tv) <= 0) return false;
  if (FD_ISSET(sock.s, &failed)) return false;
  int err = 0;
  int len = sizeof err;
  return ::getsockopt(sock.s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0;
}

bool can_listen(std::uint16_t port) {
  Socket sock;
  return open_listener(sock, port);
}

std::optional<std::uint16_t> system_assigned_port() {
  Socket sock;
  if (!open_listener(sock, 0)) return std::nullopt;
  sockaddr_in a{};
  int len = sizeof a;
  if (::getsockname(sock.s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return ntohs(a.sin_port);
}

std::optional<std::vector<ListenerRecord>> list_tcp_listeners() {
  auto out = Command("netstat").args({"-ano", "-p", "TCP"}).output();
  if (!out) return std::nullopt;
  return parse_netstat(out->stdout_text);
}

void kill_pid(const std::string& pid) {
  // The process-id text goes to taskkill as one argument, whatever it holds.
  (void)Command("taskkill").args({"/F", "/PID", pid}).output();
}

}  // namespace lumo::platform
