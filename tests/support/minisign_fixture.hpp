#pragma once
// Test-side minisign material made with libsodium directly, so unit tests
// can build exact keys and signatures (including broken ones).
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace lumo::test {

struct TestKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static TestKeyPair generate();

  // Content of the public key file and its single-line (base64) form.
  std::string public_key_text() const;
  std::string public_key_base64() const;

  // Content of a signature file; prehashed is "ED", otherwise "Ed".
  std::string signature_text(std::span<const std::uint8_t> data, const std::string& trusted_comment,
                             bool prehashed = true) const;
  std::string signature_base64(std::span<const std::uint8_t> data, const std::string& trusted_comment,
                               bool prehashed = true) const;
};

std::string to_base64(std::string_view text);

}  // namespace lumo::test
