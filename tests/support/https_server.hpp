#pragma once
// A loopback HTTPS server for updater tests: a certificate authority and
// server certificates made at test time, and a cpp-httplib server whose
// routes each test scripts for itself.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace lumo::test {

struct ServerCert {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TestCa {
 public:
  // Writes a fresh CA key and self-signed certificate into `dir`.
  TestCa(const std::filesystem::path& dir, const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& cert_file() const { return cert_file_; }

  // A server certificate for these DNS names and IP addresses.
  ServerCert issue(const std::string& name, const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses) const;
  // The usual one: localhost and 127.0.0.1.
  ServerCert issue_loopback(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path dir_;
  std::filesystem::path cert_file_;
};

class HttpsServer {
 public:
  explicit HttpsServer(const ServerCert& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register routes before start().
  httplib::Server& routes() { return server_; }
  void start();
  void stop();

  int port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  std::string url_for_host(const std::string& host, const std::string& path) const;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
};

// A loopback port the system has just handed out and nothing listens on:
// one that refuses connections, or one a server under test can take.
int closed_port();
// A developer's proxy must not see requests to loopback servers.
void bypass_proxies_for_loopback();

}  // namespace lumo::test
