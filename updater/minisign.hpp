#pragma once
// minisign public keys and signatures: reading their text forms and checking
// a bundle against them (Ed25519; "ED" signs the BLAKE2b-512 digest of the
// bundle, "Ed" the bundle itself).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumo::updater {

// The tool named in texts about signature files.
inline constexpr std::string_view kSigningToolName = "lumo-release";

struct PublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};

  bool prehashed() const { return algorithm[1] == 'D'; }
};

// The content of a public key file / a signature file.
Result<PublicKey> read_public_key_text(std::string_view text);
Result<Signature> read_signature_text(std::string_view text);

// The single-line forms: base64 of those files' content.
Result<PublicKey> decode_public_key(std::string_view base64);
Result<Signature> decode_signature(std::string_view base64);

// Checks key identifiers, the signature and the global signature.
Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> bundle);

// The whole check of a downloaded bundle from the single-line forms.
Result<void> verify_bundle(std::span<const std::uint8_t> bundle, std::string_view pubkey_base64,
                           std::string_view signature_base64);

bool is_valid_utf8(std::string_view text);

}  // namespace lumo::updater
