#include "support/flows_feed.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/launch.hpp"
#include "platform/base/net.hpp"
#include "platform/base/system.hpp"
#include "support/journal.hpp"
#include "support/minisign_fixture.hpp"
#include "support/paths.hpp"

namespace lumo::test {

FlowsFeed::FlowsFeed(const std::filesystem::path& dir)
    : dir_(dir), ca_(std::make_unique<TestCa>(dir, "flows")), key_(minisign_generate(dir, "flows-release")) {
  // The certificate is issued by ca_, so ca_ must exist first. Routes go in before start(), and
  // their handlers capture `this`.
  server_ = std::make_unique<HttpsServer>(ca_->issue_loopback("flows-server"));
  auto& s = server_->routes();
  s.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(manifest_.dump(), "application/json");
  });
  s.Get(R"(/bundles/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // Counted before any waiting, so a test can see that a held request has arrived. Unknown
      // names count too; /chunked requests do not.
      ++bundle_requests_;
      hook = on_bundle_;
    }
    // The hook is copied out and run without the lock, so it may call methods that take mutex_
    // themselves, such as hold_bundles(); under the lock that would deadlock.
    if (hook) hook();
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !held_; });
    // The lookup comes after the wait, so a bundle replaced while requests are held is served in
    // its new form.
    auto it = bundles_.find(req.matches[1]);
    if (it == bundles_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  // The same bundles streamed without a Content-Length.
  s.Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = bundles_.find(req.matches[1]);
    if (it == bundles_.end()) {
      res.status = 404;
      return;
    }
    // The provider runs after this handler has returned and dropped the lock, so it owns a copy
    // that a later add_bundle() cannot change. A bundle of 40000 bytes goes out as 16384, 16384
    // and 7232; the next call finds the offset at the end and finishes the stream.
    auto bytes = std::make_shared<std::string>(it->second);
    res.set_chunked_content_provider("application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= bytes->size()) {
        sink.done();
        return true;
      }
      return sink.write(bytes->data() + offset, std::min<std::size_t>(16384, bytes->size() - offset));
    });
  });
  // Answers with whatever status the path names: /status/503 gives a 503.
  s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("no", "text/plain");
  });
  server_->start();
}

// Held requests are let go first, because stopping the server waits for its handlers. The stop has
// to happen here: mutex_, bundles_ and released_ are declared after server_ and so are destroyed
// before it, while handlers could still be using them.
FlowsFeed::~FlowsFeed() {
  release_bundles();
  server_->stop();
}

void FlowsFeed::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

// Signs a copy on disk but serves the bytes from memory. Passing other `signed_bytes` therefore
// yields a well-formed signature that does not match the download.
std::string FlowsFeed::add_bundle(const std::string& name, const std::string& bytes,
                                  const std::optional<std::string>& signed_bytes) {
  const auto file = dir_ / ("signed-" + name);
  write_file(file, signed_bytes.value_or(bytes));
  // minisign runs before the lock is taken, so requests are not blocked meanwhile.
  const auto sig = minisign_sign(key_, file, "lumo " + name);
  {
    std::lock_guard lock(mutex_);
    bundles_[name] = bytes;
  }
  return to_base64(read_file(sig));
}

nlohmann::json FlowsFeed::manifest(const std::string& version, const std::string& bundle_name,
                                   const std::string& signature) const {
  return {{"version", version},
          {"notes", "flows test"},
          {"pub_date", "2025-01-31T12:00:00Z"},
          {"url", url("/bundles/" + bundle_name)},
          {"signature", signature}};
}

void FlowsFeed::hold_bundles() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FlowsFeed::release_bundles() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Several requests may be waiting, each on its own server thread, so all are woken.
  released_.notify_all();
}

void FlowsFeed::on_bundle_request(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  on_bundle_ = std::move(fn);
}

int FlowsFeed::bundle_requests() const {
  std::lock_guard lock(mutex_);
  return bundle_requests_;
}

updater::UpdaterConfig FlowsFeed::config() const {
  updater::UpdaterConfig s;
  s.endpoints = {url("/feed")};
  // The key is the whole public key file in base64, comment line included, just as signatures are
  // whole files in base64.
  s.pubkey = to_base64(read_file(key_.public_key_file));
  s.extra_ca_file = ca_->cert_file().string();
  return s;
}

updater::RunningProgram running_program(std::vector<std::string> args) {
  updater::RunningProgram env;
  env.product_name = "Orkano Lumo";
  env.current_version = "1.44.30";
  env.args = std::move(args);
  env.executable = platform::own_executable();
  return env;
}

std::string make_zip(const std::filesystem::path& scratch, const std::vector<ZipEntry>& entries) {
  const auto file = scratch / "made.zip";
  std::filesystem::remove(file);
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_int64_t index = -1;
    if (e.kind == ZipEntry::Kind::folder) {
      index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller. libzip does not copy it and reads it only
      // in zip_close(), so `entries` must stay unchanged until then.
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A successful add hands the source to the archive; after a failed one it still belongs to
      // this function.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("zip add failed: " + e.name);
    // The upper 16 bits of the external attributes hold the Unix mode. S_IFLNK | 0777 is 0xA1FF,
    // stored as 0xA1FF0000, which marks the entry as a link; its content is the target path.
    if (e.kind == ZipEntry::Kind::symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // The archive reaches the disk only here, so the file is read back afterwards.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  return read_file(file);
}

void install_recorder(const std::filesystem::path& folder, const std::string& name) {
  const auto target = folder / name;
  std::filesystem::copy_file(source_dir() / "tests" / "tools" / "record_args.py", target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

std::vector<nlohmann::json> read_records(const std::filesystem::path& file) {
  // The recorder appends without a lock.
  return read_json_lines(file);
}

platform::Spawned start_web_stub() {
  const auto port = static_cast<std::uint16_t>(closed_port());
  auto cmd = platform::Command::sidecar("orkano");
  if (!cmd) throw std::runtime_error(cmd.error());
  cmd->args(backend::web_arguments(port, platform::own_pid()));
  auto s = cmd->spawn();
  if (!s) throw std::runtime_error(s.error());
  // Connects every 20 ms or so until the child accepts, for about five seconds at most.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!platform::tcp_connect(port, std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::move(s.value());
}

// The magic overwrites the first bytes rather than being prepended, so the size holds: size 10
// with a 4-byte magic leaves 6 random bytes. The magic should be no longer than `size`.
std::string bundle_bytes(std::string_view magic, std::size_t size, unsigned seed) {
  std::string out = random_bytes(size, seed);
  out.replace(0, magic.size(), magic);
  return out;
}

std::vector<nlohmann::json> update_statuses(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : events) {
    // A wrong name fails the test but does not stop the loop, so later payloads are still
    // collected.
    EXPECT_EQ(name, "updater:state");
    out.push_back(nlohmann::json::parse(payload));
  }
  return out;
}

}  // namespace lumo::test
