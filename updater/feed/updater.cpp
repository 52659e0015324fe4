/*
 * Builds an updater from configuration and program facts, then asks the configured feed addresses
 * in order until one gives a usable answer. build_updater is the only way in and settles the
 * current version and extract path first. check wraps check_feed, which fetches, parses and
 * validates a manifest, compares versions, chooses the platform's bundle and packs an offer. The
 * offer carries copies of what download and installation need, so it can outlive the updater.
 */
#include "updater/feed/updater.hpp"

#include "updater/feed/feed_url.hpp"
#include "updater/feed/manifest.hpp"

namespace lumo::updater {
namespace {
// Ends a feed transfer from the body handler; http::get hands it back.
struct TooLarge {};
}  // namespace

std::string user_agent(const std::string& version) { return "orkano-lumo-updater/" + version; }

Result<Updater> build_updater(const UpdaterConfig& config, const RunningProgram& program, UpdaterTuning tuning) {
  if (config.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  auto current = common::parse_version(program.current_version);
  if (!current) return fail(current.error());
  if (!program.executable) return fail(program.executable.error());
  std::filesystem::path parent = program.executable->parent_path();
  // A bare file name has an empty parent and a root directory is its own parent; neither gives a
  // directory to extract into.
  if (parent.empty() || parent == *program.executable) return fail("Failed to determine updater package extract path.");
  Updater u;
  u.config_ = config;
  u.program_ = program;
  u.tuning_ = std::move(tuning);
  u.current_ = std::move(*current);
  u.extract_path_ = std::move(parent);
  return u;
}

http::ClientSettings Updater::client_settings() const {
  http::ClientSettings c;
  c.user_agent = user_agent(program_.current_version);
  c.headers = tuning_.headers;
  c.accept_invalid_certs = config_.accept_invalid_certs;
  c.accept_invalid_hostnames = config_.accept_invalid_hostnames;
  c.extra_ca_file = config_.extra_ca_file;
  c.timeout = tuning_.timeout;
  c.proxy = tuning_.proxy;
  c.no_proxy = tuning_.no_proxy;
  c.max_redirects = 10;
  return c;
}

// Only exhausted memory becomes a failure text here; other exceptions reach the caller.
Result<std::optional<ReleaseOffer>> Updater::check() const {
  try {
    return check_feed();
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to check the update feed");
  }
}

Result<std::optional<ReleaseOffer>> Updater::check_feed() const {
  const http::ClientSettings client = client_settings();
  http::Headers extra;
  // An Accept header set through the tuning wins over this default.
  if (!http::has_header(client.headers, "Accept")) extra.emplace_back("Accept", "application/json");

  // A target override takes the operating system's place in the address, while the architecture
  // stays the program's.
  FeedPlaceholders values{current_.to_string(), tuning_.target.value_or(program_.os), program_.arch,
                          std::string(feed_name(program_.package_kind))};

  // Holds the latest failure that did not end the loop, to be reported if no address delivers a
  // manifest.
  std::optional<std::string> remembered;
  std::optional<FeedManifest> manifest;
  nlohmann::json raw;
  for (const auto& endpoint : config_.endpoints) {
    auto url = expand_feed_url(endpoint, values);
    if (!url) return fail(url.error());

    long status = 0;
    std::string body;
    const auto fetch = [&]() -> Result<http::ResponseHead> {
      try {
        return http::get(
            *url, client, extra,
            [&](const http::ResponseHead& h) {
              // Kept outside the request so that it survives a failed transfer: still 0 afterwards
              // means that no head arrived.
              status = h.status;
              // Only a success other than 204 has a body worth reading.
              return status >= 200 && status <= 299 && status != 204;
            },
            [&](std::span<const std::uint8_t> piece) {
              // Earlier pieces passed this same test, so the subtraction cannot wrap, whereas
              // adding the sizes could. With the default limit of 16777216 bytes and 16777000
              // held, a piece of 216 fits and one of 217 ends the transfer.
              if (piece.size() > tuning_.max_manifest_size - body.size()) throw TooLarge{};
              body.append(piece.begin(), piece.end());
            });
      } catch (const TooLarge&) {
        return fail("request or response body error for url (" + *url + "): the answer is larger than the " +
                    std::to_string(tuning_.max_manifest_size) + " bytes a feed answer may have");
      }
    };
    auto head = fetch();
    if (!head) {
      // A failure before the head arrived is the sending's; remember it and
      // try the next address. A broken body ends the check.
      if (head.error().starts_with("request or response body error") && status >= 200 && status <= 299)
        return fail(head.error());
      remembered = head.error();
      continue;
    }
    if (status == 204) return std::optional<ReleaseOffer>{};
    // Leaves the remembered text alone: if the first address fails to connect and the second
    // answers 500, the connection failure is what gets reported.
    if (status < 200 || status > 299) continue;

    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      // An answer that is not JSON ends the check, unlike JSON that fails validation, which moves
      // on to the next address.
      return fail(http::decode_failure(head->url, e.what()));
    }
    auto read = read_manifest(doc);
    if (!read) {
      remembered = read.error();
      continue;
    }
    remembered.reset();
    manifest = std::move(*read);
    raw = std::move(doc);
    break;
  }
  if (!manifest) {
    if (remembered) return fail(*remembered);
    return fail("Could not fetch a valid release JSON from the remote");
  }

  // The first valid manifest decides, even if a later address would list a newer version.
  if (manifest->version <= current_) return std::optional<ReleaseOffer>{};

  PlatformChoice choice{program_.os, program_.arch, std::nullopt, tuning_.target};
  // An unrecognised kind leaves the suffix unset, so the name "unknown" never becomes part of a
  // platform key.
  if (program_.package_kind != PackageKind::unknown) choice.suffix = std::string(feed_name(program_.package_kind));
  auto entry = choose_platform(*manifest, choice);
  if (!entry) return fail(entry.error());

  ReleaseOffer offer;
  offer.version = manifest->version.to_string();
  offer.current_version = current_.to_string();
  offer.date = manifest->pub_date;
  offer.notes = manifest->notes;
  offer.download_url = entry->url;
  offer.signature = entry->signature;
  offer.raw_manifest = std::move(raw);
  // The download then runs with the same headers, proxy and certificate settings as the check.
  offer.client = client;
  offer.pubkey = config_.pubkey;
  offer.product_name = program_.product_name;
  offer.installer_mode = config_.installer_mode;
  offer.installer_args = config_.installer_args;
  offer.args = program_.args;
  offer.extract_path = extract_path_;
  offer.max_bundle_size = tuning_.max_bundle_size;
  return std::optional<ReleaseOffer>{std::move(offer)};
}

}  // namespace lumo::updater
