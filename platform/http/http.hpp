#pragma once
// HTTPS GET on libcurl. Every call makes its own client (easy handle), used
// for that one request and dropped. Failure texts start with a fixed phrase,
// name the request's URL and then give libcurl's own words after "curl: ",
// so that every transport failure carries the client's name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace lumo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Header names compare without regard to ASCII case.
bool has_header(const Headers& headers, std::string_view name);
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct ClientSettings {
  std::string user_agent;
  Headers headers;  // sent with every request
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // A PEM file of extra trusted certificates, added to the system's store.
  std::string extra_ca_file;
  std::optional<std::chrono::milliseconds> timeout;
  // A proxy for every scheme; no_proxy wins over it and over the environment.
  // With neither, the conventional proxy variables apply.
  std::optional<std::string> proxy;
  bool no_proxy = false;
  long max_redirects = 10;
};

struct ResponseHead {
  long status = 0;
  std::string url;  // after redirects
  Headers headers;  // of the final response
};

// Called once with the final response's head, before any piece of the body.
// Returning false ends the transfer without reading the body; that is not
// a failure.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called for each piece of the body as the transport delivers it.
using PieceHandler = std::function<void(std::span<const std::uint8_t>)>;

// Sends GET with the settings' headers plus `extra` (which come after them).
// Redirects are followed up to the settings' limit. On success returns the
// final head (also when on_head stopped the transfer).
Result<ResponseHead> get(const std::string& url, const ClientSettings& settings, const Headers& extra,
                         const HeadHandler& on_head, const PieceHandler& on_piece);

// The text for a body that arrived but could not be decoded.
std::string decode_failure(const std::string& url, std::string_view detail);

// Standard reason phrase of an HTTP status code, or "" when it has none.
std::string_view reason_phrase(long status);

}  // namespace lumo::http
