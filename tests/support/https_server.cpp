/*
 * Makes a throwaway certificate authority with OpenSSL and serves HTTPS from certificates it
 * issues. TestCa creates its key and self-signed certificate once, then issue() signs a new key
 * pair per server and writes both as PEM files, whose paths feed HttpsServer. The server listens
 * on a thread of its own between start() and stop(), and its URLs are meaningful only after
 * start() has set the port. OpenSSL failures that are checked surface as exceptions.
 */
#include "support/https_server.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/base/net.hpp"

namespace lumo::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL both certificates, because some values are computed from them: "hash"
// needs the public key of `cert`, and "keyid" copies the issuer's subject key identifier. So the
// key must be set, and the CA's identifier added, before they are asked for.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext() stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns; issuer, extensions and signature are added
// later.
X509* new_cert(const std::string& common_name, EVP_PKEY* key) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // Valid from an hour ago until a day ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Lumo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

void write_pem(const std::filesystem::path& cert_path, X509* cert, const std::filesystem::path& key_path,
               EVP_PKEY* key) {
  FILE* f = std::fopen(cert_path.c_str(), "w");
  check(f && PEM_write_X509(f, cert) == 1, "writing certificate");
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  check(f && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing key");
  std::fclose(f);
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so a TestCa constructor that throws halfway still cleans up.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa(const std::filesystem::path& dir, const std::string& name)
    : impl_(std::make_unique<Impl>()), dir_(dir), cert_file_(dir / (name + "-ca.pem")) {
  std::filesystem::create_directories(dir);
  impl_->key = new_key();
  impl_->cert = new_cert(name + " CA", impl_->key);
  // Issuer equals subject, which makes this a self-signed root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "signing CA");
  write_pem(cert_file_, impl_->cert, dir / (name + "-ca.key"), impl_->key);
}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
TestCa::~TestCa() = default;

ServerCert TestCa::issue(const std::string& name, const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(name, key);
  // Verifiers find the CA by this name, so it must equal the CA's subject.
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_ext(cert, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "signing server certificate");
  ServerCert out{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  write_pem(out.cert_file, cert, out.key_file, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

ServerCert TestCa::issue_loopback(const std::string& name) const { return issue(name, {"localhost"}, {"127.0.0.1"}); }

HttpsServer::HttpsServer(const ServerCert& cert) : server_(cert.cert_file.c_str(), cert.key_file.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("HTTPS test server: bad certificate");
}

HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::start() {
  // Binding happens on the calling thread, so the port is known, and a failure can be thrown,
  // before the listener thread starts.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HTTPS test server: cannot bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits up to about a second (500 times 2 ms) for the listener, so that an immediate stop()
  // finds it running.
  for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpsServer::stop() {
  // Makes stop() harmless before start() and when repeated, as happens when the destructor follows
  // an explicit stop().
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string HttpsServer::url(const std::string& path) const { return url_for_host("127.0.0.1", path); }

std::string HttpsServer::url_for_host(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

int closed_port() {
  const auto port = platform::system_assigned_port();
  if (!port) throw std::runtime_error("no loopback port to be had");
  return *port;
}

// The final 1 replaces any NO_PROXY already set, for the whole process.
void bypass_proxies_for_loopback() { ::setenv("NO_PROXY", "127.0.0.1,localhost", 1); }

}  // namespace lumo::test
