#pragma once
// The updater service: built from the settings for one use, it checks the
// feed for a newer release and downloads and verifies an offered bundle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datetime.hpp"
#include "common/semver.hpp"
#include "common/result.hpp"
#include "platform/http/http.hpp"
#include "updater/feed/settings.hpp"

namespace lumo::updater {

// The most a bundle may have: it is held in memory until it is verified.
// Installers of this product are a few hundred MB at most.
inline constexpr std::uint64_t kMaxBundleSize = 4ull << 30;
// The most a feed answer may have; a manifest is a few KB.
inline constexpr std::size_t kMaxManifestSize = 16u << 20;

// What code may tune in a built updater beyond the configuration (target,
// requests, size limits); the shipped shell tunes none of it.
struct UpdaterTuning {
  std::optional<std::string> target;  // replaces the platform choice
  http::Headers headers;  // sent with every request
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::uint64_t max_bundle_size = kMaxBundleSize;
  std::size_t max_manifest_size = kMaxManifestSize;
};

// A newer release the feed offers, with what the download and the installer
// need from the updater that found it.
struct ReleaseOffer {
  std::string version;  // semantic-version text, without leading "v"
  std::string current_version;
  std::optional<common::DateTime> date;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // as in the manifest
  nlohmann::json raw_manifest;

  http::ClientSettings client;  // user agent, headers, TLS flags, proxy, time limit
  std::string pubkey;
  std::string product_name;
  std::optional<std::string> installer_mode;
  std::vector<std::string> installer_args;
  std::vector<std::string> args;
  std::filesystem::path extract_path;
  std::function<void()> before_exit;
  std::uint64_t max_bundle_size = kMaxBundleSize;  // larger bundles are refused
};

// The updater's product token.
std::string user_agent(const std::string& version);

class Updater {
 public:
  // Empty when the feed offers nothing newer.
  Result<std::optional<ReleaseOffer>> check() const;

  const common::Version& current_version() const { return current_; }
  const std::filesystem::path& extract_path() const { return extract_path_; }

 private:
  friend Result<Updater> build_updater(const UpdaterConfig&, const RunningProgram&, UpdaterTuning);
  Updater() = default;

  http::ClientSettings client_settings() const;
  Result<std::optional<ReleaseOffer>> check_feed() const;

  UpdaterConfig config_;
  RunningProgram program_;
  UpdaterTuning tuning_;
  common::Version current_;
  std::filesystem::path extract_path_;
};

Result<Updater> build_updater(const UpdaterConfig& config, const RunningProgram& program, UpdaterTuning tuning = {});

using PieceCallback = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;
using FinishedCallback = std::function<void()>;

// Downloads the offered bundle into memory, reporting each piece before it is
// kept, calls on_finished once after the last piece, then verifies the
// bundle's signature against the offer's public key. A bundle announced or
// grown past the offer's max_bundle_size, or one memory cannot hold, fails
// with a text that gives the size. Exceptions of the callbacks other than
// those of memory pass through.
Result<std::vector<std::uint8_t>> download(const ReleaseOffer& offer, const PieceCallback& on_piece,
                                           const FinishedCallback& on_finished);

// A Content-Length value as an announced size: visible ASCII, an optional
// "+", then a decimal that fits 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace lumo::updater
