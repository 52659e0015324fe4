#include "support/fault_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace lumo::test {
namespace {

using namespace std::chrono_literals;

bool write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request's target, or "" when no whole request head arrived.
std::string read_request_target(SSL* ssl) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return "";
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto first = head.find(' ');
  const auto second = head.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  return head.substr(first + 1, second - first - 1);
}

std::string head_of(const std::string& status, const std::string& type, std::size_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// A close with SO_LINGER at zero sends RST instead of FIN.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

}  // namespace

struct FaultServer::Ctx {
  SSL_CTX* ssl = nullptr;
  ~Ctx() { SSL_CTX_free(ssl); }
};

FaultServer::FaultServer(const ServerCert& cert) : ctx_(std::make_unique<Ctx>()) {
  // A client that hangs up while a fault is still writing must not end the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ssl || SSL_CTX_use_certificate_chain_file(ctx_->ssl, cert.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_->ssl, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fault server: bad certificate");

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("fault server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void FaultServer::script(const std::string& path, Script s) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(s);
}

void FaultServer::on_request(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(fn);
}

int FaultServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

std::string FaultServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that connects and then says nothing must not hold a
    // connection thread past the test.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Only a server that answers every path this way can reset this early.
    if (auto it = scripts_.find("*"); it != scripts_.end() && it->second.fault == Fault::reset_at_connect) {
      ++requests_["*"];
      // Once the client's hello is in, so that the reset meets a client
      // waiting for the server's part of the handshake.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000);
      return reset(fd);
    }
  }
  SSL* ssl = SSL_new(ctx_->ssl);
  SSL_set_fd(ssl, fd);
  const auto done = [&](bool clean) {
    if (clean) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  };
  // An untrusted or misnamed certificate ends here, on the client's side.
  if (SSL_accept(ssl) != 1) return done(false);
  const std::string target = read_request_target(ssl);
  if (target.empty()) return done(false);

  Script s;
  bool known = false;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    ++requests_[target];
    hook = on_request_;
    if (auto it = scripts_.find(target); it != scripts_.end()) {
      s = it->second;
      known = true;
    }
  }
  if (hook) hook(target);
  if (!known) {
    write_all(ssl, head_of("404 Not Found", "text/plain", 0));
    return done(true);
  }

  const std::string_view body = s.body;
  const std::string_view half = body.substr(0, partial_size(s));
  // Waits until the client gives up (closes), the stall's time is up or the
  // server stops.
  const auto stall = [&] {
    const auto end = s.stall_limit ? std::chrono::steady_clock::now() + *s.stall_limit
                                   : std::chrono::steady_clock::time_point::max();
    while (!stopping_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) break;
    }
  };
  switch (s.fault) {
    case Fault::answer:
      write_all(ssl, head_of("200 OK", s.content_type, body.size()));
      write_all(ssl, body);
      return done(true);
    case Fault::no_content: write_all(ssl, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"); return done(true);
    case Fault::redirect:
      write_all(ssl, "HTTP/1.1 302 Found\r\n" +
                         (s.location.empty() ? std::string() : "Location: " + s.location + "\r\n") +
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return done(true);
    case Fault::reset_at_connect:
    case Fault::reset_before_head: SSL_free(ssl); return reset(fd);
    case Fault::reset_mid_body:
      write_all(ssl, head_of("200 OK", s.content_type, body.size()));
      write_all(ssl, half);
      // Give the client time to read what was sent: a reset may throw away
      // data still waiting in its receive buffer.
      std::this_thread::sleep_for(200ms);
      SSL_free(ssl);
      return reset(fd);
    case Fault::stall_before_head: stall(); return done(true);
    case Fault::stall_mid_body:
      write_all(ssl, head_of("200 OK", s.content_type, body.size()));
      write_all(ssl, half);
      stall();
      return done(true);
    case Fault::short_length:
      write_all(ssl, head_of("200 OK", s.content_type, body.size() - s.length_error));
      write_all(ssl, body);
      return done(true);
    case Fault::long_length:
      write_all(ssl, head_of("200 OK", s.content_type, body.size() + s.length_error));
      write_all(ssl, body);
      return done(true);
  }
  done(false);
}

}  // namespace lumo::test
