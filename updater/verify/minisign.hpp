#pragma once
// minisign public keys and signatures: reading their text forms and checking
// a bundle against them (Ed25519; "ED" signs the BLAKE2b-512 digest of the
// bundle, "Ed" the bundle itself).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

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

// Unkeyed BLAKE2b-512, fed in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&&) noexcept;
  Blake2b512& operator=(Blake2b512&&) noexcept;
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify_bundle for a bundle that arrives in pieces: `add` each piece as it
// is stored, so that for a prehashed signature only the signature checks are
// left for `finish`. `finish` is given the stored bundle and gives the same
// answers as verify_bundle on it; if what was added is not exactly that
// bundle, it hashes the bundle again rather than trust the running digest.
class BundleCheck {
 public:
  BundleCheck(std::string_view pubkey_base64, std::string_view signature_base64);
  void add(std::span<const std::uint8_t> piece);
  // Whether `add` takes a digest at all (a usable prehashed pair); if not,
  // all the work is left for `finish`.
  bool streams() const { return hashing_; }
  Result<void> finish(std::span<const std::uint8_t> bundle);

 private:
  Result<PublicKey> key_;
  Result<Signature> sig_;
  Blake2b512 digest_;
  std::uint64_t added_ = 0;
  bool hashing_ = false;
};

}  // namespace lumo::updater
