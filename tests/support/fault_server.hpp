#pragma once
// A loopback HTTPS server that answers each path with a scripted fault. It
// works at the socket level because the faults are what a well-behaved
// server library will not do: reset a connection, lie about Content-Length,
// stall half-way. One request per connection; the connection then closes.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.hpp"

namespace lumo::test {

enum class Fault {
  answer,  // 200, the body and its true Content-Length
  no_content,  // 204, no body
  redirect,  // 302 to `location`, or with no Location when it is empty
  reset_at_connect,  // the connection is reset in the TLS handshake, after the client's hello
  reset_before_head,  // the request is read, then the connection is reset
  reset_mid_body,  // true Content-Length, half the body, then a reset
  stall_before_head,  // the request is read, then nothing is sent
  stall_mid_body,  // true Content-Length, half the body, then nothing
                   // (a stall lasts until the client hangs up, or until
                   // `stall_limit` when set, then the server closes)
  short_length,  // Content-Length below the body's size, the whole body sent
  long_length,  // Content-Length above the body's size, the body, a clean close
};

struct Script {
  Fault fault = Fault::answer;
  std::string body;
  std::string location;  // for redirect
  std::string content_type = "application/octet-stream";
  // How many bytes Content-Length is off by, for short_length and long_length.
  std::size_t length_error = 1000;
  // How long a stall lasts before the server gives up and closes cleanly.
  std::optional<std::chrono::milliseconds> stall_limit;
};

class FaultServer {
 public:
  explicit FaultServer(const ServerCert& cert);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Unscripted paths answer 404. The path "*" with reset_at_connect resets
  // every connection before a path is known.
  void script(const std::string& path, Script s);
  // Runs with the path of each request, before it is answered.
  void on_request(std::function<void(const std::string& path)> fn);
  int requests(const std::string& path) const;

  int port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;

  // The bytes a mid-body fault sends before it resets or stalls.
  static std::size_t partial_size(const Script& s) { return s.body.size() / 2; }

 private:
  void accept_loop();
  void serve(int fd);

  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> requests_;
  std::function<void(const std::string&)> on_request_;
};

}  // namespace lumo::test
