#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/base/memory.hpp"
#include "updater/feed/updater.hpp"
#include "updater/verify/minisign.hpp"

namespace lumo::updater {
namespace {

// Reserving from an announced size avoids regrowing a large bundle, but the
// size comes from the server: past this it is only a hint we do not follow.
constexpr std::uint64_t kMaxReserve = 4ull << 30;

// A fresh buffer costs a page fault per 4 KiB page on first touch, which
// for a large bundle is more than the transfer itself. Huge pages cut the
// faults 512-fold (measured here: 256 MiB filled in 0.24 s instead of 1.2 s;
// populating the range up front was slower than either).
void prefer_huge_pages(std::vector<std::uint8_t>& buffer) {
  platform::prefer_huge_pages(buffer.data(), buffer.capacity());
}

// Room for `more` bytes: doubling (so appends stay amortised), never past
// `ceiling` unless the bytes need it, and advising each new buffer.
void make_room(std::vector<std::uint8_t>& buffer, std::size_t more, std::uint64_t ceiling) {
  if (buffer.capacity() - buffer.size() >= more) return;
  const std::size_t needed = buffer.size() + more;
  std::size_t wanted = std::max({buffer.capacity() * 2, needed, static_cast<std::size_t>(1) << 20});
  if (wanted > ceiling) wanted = std::max<std::size_t>(needed, static_cast<std::size_t>(ceiling));
  buffer.reserve(wanted);
  prefer_huge_pages(buffer);
}

// Ends a transfer from inside a handler; http::get hands it back to us.
struct Refusal {
  std::string text;
};

std::string too_large(std::uint64_t size, std::uint64_t ceiling, bool announced) {
  return "The update bundle is too large: " + std::string(announced ? "the server announced " : "") +
         std::to_string(size) + " bytes" + (announced ? "" : " received") + ", more than the " +
         std::to_string(ceiling) + " bytes the shell can hold";
}

std::string out_of_memory(std::uint64_t received) {
  return "Not enough memory to hold the update bundle (" + std::to_string(received) + " bytes received)";
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<std::vector<std::uint8_t>> download(const ReleaseOffer& offer, const PieceCallback& on_piece,
                                           const FinishedCallback& on_finished) {
  const std::uint64_t ceiling = std::min<std::uint64_t>(offer.max_bundle_size, std::vector<std::uint8_t>().max_size());
  long status = 0;
  std::optional<std::uint64_t> total;
  std::vector<std::uint8_t> bundle;
  std::uint64_t received = 0;
  try {
    http::Headers extra;
    if (!http::has_header(offer.client.headers, "Accept")) extra.emplace_back("Accept", "application/octet-stream");
    // The digest follows the stored pieces, so only the signature checks
    // are left when the transfer ends. It is taken here, on the transfer's
    // thread: a thread of its own behind the transfer was measured slower
    // in every run (the transfer's own work and the other programs of the
    // machine leave it no free core), and a real link leaves this thread
    // idle between pieces far longer than hashing one takes.
    BundleCheck check(offer.pubkey, offer.signature);
    std::optional<std::string> refused;
    auto head = http::get(
        offer.download_url, offer.client, extra,
        [&](const http::ResponseHead& h) {
          status = h.status;
          if (status < 200 || status > 299) return false;
          if (auto length = http::find_header(h.headers, "Content-Length")) total = parse_content_length(*length);
          if (total && *total > ceiling) {
            refused = too_large(*total, ceiling, true);
            return false;
          }
          if (total && *total > 0 && *total <= kMaxReserve) {
            try {
              bundle.reserve(static_cast<std::size_t>(*total));
              prefer_huge_pages(bundle);
            } catch (const std::bad_alloc&) {
              // Grow as pieces come instead.
            }
          }
          return true;
        },
        [&](std::span<const std::uint8_t> piece) {
          if (on_piece) on_piece(piece.size(), total);
          received += piece.size();
          if (received > ceiling) throw Refusal{too_large(received, ceiling, false)};
          make_room(bundle, piece.size(), ceiling);
          const std::size_t at = bundle.size();
          bundle.insert(bundle.end(), piece.begin(), piece.end());
          check.add(std::span(bundle).subspan(at));
        });
    if (!head) return fail(head.error());
    if (refused) return fail(*refused);
    if (status < 200 || status > 299) {
      std::string_view reason = http::reason_phrase(status);
      return fail("`Download request failed with status: " + std::to_string(status) + " " +
                  std::string(reason.empty() ? "<unknown status code>" : reason) + "`");
    }
    if (on_finished) on_finished();

    auto verified = check.finish(bundle);
    if (!verified) return fail(verified.error());
    return bundle;
  } catch (const Refusal& r) {
    return fail(r.text);
  } catch (const std::bad_alloc&) {
    // What was received is freed before the text is made.
    bundle = std::vector<std::uint8_t>();
    return fail(out_of_memory(received));
  } catch (const std::length_error&) {
    bundle = std::vector<std::uint8_t>();
    return fail(out_of_memory(received));
  }
}

}  // namespace lumo::updater
