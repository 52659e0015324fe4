/*
 * Builds minisign key and signature files in memory with libsodium, without running the minisign
 * program. generate() makes the key pair and a random key id; the text methods lay these out as
 * minisign files, and the base64 methods encode that whole text once more into a single line.
 */
#include "support/minisign_fixture.hpp"

#include <sodium.h>

#include <vector>

#include "common/base64.hpp"

namespace lumo::test {

std::string to_base64(std::string_view text) {
  return common::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TestKeyPair TestKeyPair::generate() {
  // sodium_init() returns 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) abort();
  TestKeyPair k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  return k;
}

std::string TestKeyPair::public_key_text() const {
  // Two algorithm letters, 8 bytes of key id and 32 of key make 42 bytes, or 56 base64 characters.
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), public_key.begin(), public_key.end());
  return "untrusted comment: test public key\n" + common::base64_encode(line) + "\n";
}

std::string TestKeyPair::public_key_base64() const { return to_base64(public_key_text()); }

std::string TestKeyPair::signature_text(std::span<const std::uint8_t> data, const std::string& trusted_comment,
                                        bool prehashed) const {
  std::array<std::uint8_t, 64> sig{};
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    // The prehashed form signs a 64-byte BLAKE2b digest instead of the data itself.
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_key.data());
  }
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key_id.begin(), key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());

  // The second signature covers the first one followed by the trusted comment, so neither can be
  // changed alone. For the comment "test" it signs 64 + 4 = 68 bytes; the algorithm letters and
  // key id are not among them.
  std::vector<std::uint8_t> global_msg(sig.begin(), sig.end());
  global_msg.insert(global_msg.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_msg.data(), global_msg.size(), secret_key.data());
  return "untrusted comment: test signature\n" + common::base64_encode(line) + "\ntrusted comment: " + trusted_comment +
         "\n" + common::base64_encode(global) + "\n";
}

std::string TestKeyPair::signature_base64(std::span<const std::uint8_t> data, const std::string& trusted_comment,
                                          bool prehashed) const {
  return to_base64(signature_text(data, trusted_comment, prehashed));
}

}  // namespace lumo::test
