#pragma once
// An update feed and bundle server on loopback HTTPS (test CA), bundles
// signed by the real minisign program, and helpers for the update flows'
// tests: ZIP archives, a recording installer and the stand-in backend.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/process.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_cli.hpp"
#include "updater/feed/settings.hpp"

namespace lumo::test {

class FlowsFeed {
 public:
  explicit FlowsFeed(const std::filesystem::path& dir);
  ~FlowsFeed();

  // Serves `manifest` at /feed (HTTP 200).
  void set_manifest(nlohmann::json manifest);
  // Serves `bytes` at /bundles/<name> (and without a Content-Length at /chunked/<name>); returns the signature (base64
  // of the minisign signature file) of `signed_bytes`, or of `bytes` when unset.
  std::string add_bundle(const std::string& name, const std::string& bytes,
                         const std::optional<std::string>& signed_bytes = std::nullopt);
  // A single-bundle manifest for a bundle served here.
  nlohmann::json manifest(const std::string& version, const std::string& bundle_name,
                          const std::string& signature) const;

  // Bundle requests wait while held.
  void hold_bundles();
  void release_bundles();
  // Runs when a bundle request arrives, before it is answered.
  void on_bundle_request(std::function<void()> fn);
  int bundle_requests() const;

  std::string url(const std::string& path) const { return server_->url(path); }
  // The CA the feed's certificate comes from, and that config() trusts.
  const TestCa& ca() const { return *ca_; }
  // Feed /feed, the minisign public key and the test CA.
  updater::UpdaterConfig config() const;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<TestCa> ca_;
  MinisignKey key_;
  std::unique_ptr<HttpsServer> server_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  nlohmann::json manifest_;
  std::map<std::string, std::string> bundles_;
  std::function<void()> on_bundle_;
  bool held_ = false;
  int bundle_requests_ = 0;
};

// What the running shell knows about itself, for the updater.
updater::RunningProgram running_program(std::vector<std::string> args = {"orkano-lumo"});

struct ZipEntry {
  enum class Kind { file, folder, symlink };
  std::string name;
  std::string content;  // a link's target for symlinks
  Kind kind = Kind::file;
};
// A ZIP archive made with libzip, names written exactly as given.
std::string make_zip(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries);

// Puts the recording installer into `folder` under `name` (executable).
void install_recorder(const std::filesystem::path& folder, const std::string& name);
// The records written so far: each {"argv0": ..., "args": [...]}. A record
// still being written is left out; a torn one fails the test.
std::vector<nlohmann::json> read_records(const std::filesystem::path& file);

// The stand-in backend in web mode on a free loopback port, ready to accept.
platform::Spawned start_web_stub();

// Bytes of a given size starting with `magic`, the rest pseudo-random.
std::string bundle_bytes(std::string_view magic, std::size_t size, unsigned seed = 1);

// The payloads of a shell's emitted events, in order; every event must be a
// status ("updater:state").
std::vector<nlohmann::json> update_statuses(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace lumo::test
