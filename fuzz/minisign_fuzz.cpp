// minisign keys and signatures as the feed and the build hand them over: the
// single-line base64 forms and the file texts inside them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "common/base64.hpp"
#include "updater/verify/minisign.hpp"

using namespace lumo::updater;

namespace {

template <std::size_t... N>
std::string encoded(const std::array<std::uint8_t, N>&... parts) {
  std::vector<std::uint8_t> bytes;
  (bytes.insert(bytes.end(), parts.begin(), parts.end()), ...);
  return lumo::common::base64_encode(bytes);
}

// Writing a decoded key back out as a key file reads back the same key.
void key_round_trip(const PublicKey& key) {
  const std::string text =
      "untrusted comment: minisign public key\n" + encoded(key.algorithm, key.key_id, key.key) + "\n";
  const auto again = read_public_key_text(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->algorithm == key.algorithm && again->key_id == key.key_id && again->key == key.key);
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const auto line = decode_public_key(lumo::common::base64_encode(bytes));
  FUZZ_CHECK(line && line->key == key.key);
}

void signature_round_trip(const Signature& sig) {
  FUZZ_CHECK(sig.trusted_comment.find('\n') == std::string::npos);
  // A carriage return closing the comment line is taken as part of its ending.
  if (!sig.trusted_comment.empty() && sig.trusted_comment.back() == '\r') return;
  const std::string text = "untrusted comment: signature\n" + encoded(sig.algorithm, sig.key_id, sig.signature) +
                           "\ntrusted comment: " + sig.trusted_comment + "\n" + encoded(sig.global_signature) + "\n";
  const auto again = read_signature_text(text);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->algorithm == sig.algorithm && again->key_id == sig.key_id && again->signature == sig.signature &&
             again->trusted_comment == sig.trusted_comment && again->global_signature == sig.global_signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Base64 itself: what decodes encodes back to the same text.
  if (const auto bytes = lumo::common::base64_decode(input)) FUZZ_CHECK(lumo::common::base64_encode(*bytes) == input);

  auto key = read_public_key_text(input);
  if (key) key_round_trip(*key);
  auto sig = read_signature_text(input);
  if (sig) signature_round_trip(*sig);

  auto line_key = decode_public_key(input);
  if (line_key) key_round_trip(*line_key);
  auto line_sig = decode_signature(input);
  if (line_sig) signature_round_trip(*line_sig);

  // "<key>\n--\n<signature>": the pair checked against a fixed bundle. A
  // signature that holds for it must fail for the bundle with one bit changed.
  if (const auto cut = input.find("\n--\n"); cut != std::string_view::npos) {
    const auto key_part = input.substr(0, cut + 1);
    const auto sig_part = input.substr(cut + 4);
    auto k = decode_public_key(key_part);
    if (!k) k = read_public_key_text(key_part);
    auto s = decode_signature(sig_part);
    if (!s) s = read_signature_text(sig_part);
    if (k && s) {
      std::vector<std::uint8_t> bundle{'a', ' ', 'b', 'u', 'n', 'd', 'l', 'e', '\n'};
      const auto checked = verify(*k, *s, bundle);
      if (k->key_id != s->key_id) FUZZ_CHECK(!checked && checked.error().find("different key") != std::string::npos);
      if (checked) {
        bundle[0] ^= 1;
        FUZZ_CHECK(!verify(*k, *s, bundle));
      }
    }
  }
  return 0;
}
