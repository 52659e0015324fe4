/*
 * Makes Ed25519 key pairs, turns them into minisign key file texts and back, and produces the text
 * of a minisign signature file. Everything works on strings and byte arrays in memory; reading and
 * writing files is left to the caller. A KeyPair comes from generate_key_pair() or
 * read_secret_key_text() and is then passed to sign() or to the text functions. Its key id goes
 * into the public key, the secret key and the signature line alike. Temporary buffers that hold
 * the secret are wiped here, but a returned KeyPair or secret text is the caller's to wipe.
 */
#include "tools/lumo-release/release_keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/base64.hpp"

namespace lumo::release {
namespace {

// Secret key file layout: signature algorithm, KDF algorithm, checksum
// algorithm, KDF salt, opslimit, memlimit, then key id, secret key and the
// checksum (BLAKE2b-256 of algorithm, key id and secret key).
constexpr std::size_t kSecretBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// The sum is 54: the key id takes bytes 54 to 61, the secret key 62 to 125 and the checksum 126 to
// 157, which ends the 158 bytes.
constexpr std::size_t kKeyIdAt = 2 + 2 + 2 + 32 + 8 + 8;

// The static makes initialisation run once, even with several threads. Without a working library
// no key may be made, so failure aborts.
void init_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

// Hashes 74 bytes in a fixed order: 2 of algorithm, 8 of key id and 64 of secret key. Writing and
// reading both use this function, so they stay in step.
std::array<std::uint8_t, 32> checksum(const KeyPair& key) {
  std::vector<std::uint8_t> input = {'E', 'd'};
  input.insert(input.end(), key.key_id.begin(), key.key_id.end());
  input.insert(input.end(), key.secret_key.begin(), key.secret_key.end());
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), input.data(), input.size(), nullptr, 0);
  sodium_memzero(input.data(), input.size());
  return out;
}

}  // namespace

KeyPair generate_key_pair() {
  init_sodium();
  KeyPair key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

// Prints the id as a little-endian number, last byte first: bytes 01 02 03 04 05 06 07 08 give
// 0807060504030201. The index is signed so that the loop can end below zero.
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  char buf[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", key_id[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

std::string public_key_file_text(const KeyPair& key) {
  std::vector<std::uint8_t> line = {'E', 'd'};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), key.public_key.begin(), key.public_key.end());
  return "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" + common::base64_encode(line) + "\n";
}

std::string secret_key_file_text(const KeyPair& key) {
  init_sodium();
  // Starting from zeros also sets the salt and both limits, which have no use without a password.
  std::vector<std::uint8_t> raw(kSecretBytes, 0);
  raw[0] = 'E';
  raw[1] = 'd';
  // KDF algorithm stays zero: the key is not encrypted.
  raw[4] = 'B';
  raw[5] = '2';
  std::copy(key.key_id.begin(), key.key_id.end(), raw.begin() + kKeyIdAt);
  std::copy(key.secret_key.begin(), key.secret_key.end(), raw.begin() + kKeyIdAt + 8);
  auto sum = checksum(key);
  std::copy(sum.begin(), sum.end(), raw.begin() + kKeyIdAt + 8 + 64);
  std::string text = "untrusted comment: lumo-release secret key (not encrypted)\n" + common::base64_encode(raw) + "\n";
  sodium_memzero(raw.data(), raw.size());
  return text;
}

Result<KeyPair> read_secret_key_text(std::string_view text) {
  init_sodium();
  auto lf = text.find('\n');
  if (lf == std::string_view::npos) return fail("not a minisign secret key file");
  std::string_view line = text.substr(lf + 1);
  line = line.substr(0, line.find('\n'));
  // Accepts a file with Windows line ends.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto raw = common::base64_decode(line);
  // The exact size is checked first, so the fixed offsets below stay inside the buffer.
  if (!raw || raw->size() != kSecretBytes) return fail("not a minisign secret key file");
  auto& b = *raw;
  if (b[0] != 'E' || b[1] != 'd') return fail("unsupported secret key algorithm");
  if (b[2] != 0 || b[3] != 0)
    return fail(
        "the secret key is password-protected; this tool reads only keys without a password "
        "(lumo-release keygen, or minisign -G -W)");
  if (b[4] != 'B' || b[5] != '2') return fail("unsupported secret key checksum algorithm");
  KeyPair key;
  std::copy_n(b.begin() + kKeyIdAt, 8, key.key_id.begin());
  std::copy_n(b.begin() + kKeyIdAt + 8, 64, key.secret_key.begin());
  // libsodium's 64-byte Ed25519 secret key is the 32-byte seed followed by the public key, so the
  // public half is copied from there.
  std::copy_n(key.secret_key.begin() + 32, 32, key.public_key.begin());
  // minisign -G -W leaves the checksum of a key without password all zero.
  auto stored = b.begin() + kKeyIdAt + 8 + 64;
  const bool unset = std::all_of(stored, stored + 32, [](std::uint8_t x) { return x == 0; });
  auto sum = checksum(key);
  const bool intact = unset || std::equal(sum.begin(), sum.end(), stored);
  // Wiped before the result is checked, so a damaged file's bytes are cleared too.
  sodium_memzero(b.data(), b.size());
  if (!intact) return fail("the secret key file is damaged (checksum mismatch)");
  return key;
}

// Returns the four lines of a signature file. trusted_comment must be a single line, which the
// caller has to ensure.
std::string sign(const KeyPair& key, std::span<const std::uint8_t> data, const std::string& trusted_comment,
                 bool prehashed) {
  init_sodium();
  std::array<std::uint8_t, 64> sig{};
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), key.secret_key.data());
  }
  // "ED" marks a signature over the 64-byte BLAKE2b digest, "Ed" one over the data itself. The
  // line holds 2 + 8 + 64 = 74 bytes before encoding.
  std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
  line.insert(line.end(), key.key_id.begin(), key.key_id.end());
  line.insert(line.end(), sig.begin(), sig.end());

  // The global signature binds the trusted comment to the signature.
  std::vector<std::uint8_t> global_input(sig.begin(), sig.end());
  // Only the comment's own text is signed, without the "trusted comment: " label or the line end.
  global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), key.secret_key.data());
  return "untrusted comment: signature from lumo-release secret key\n" + common::base64_encode(line) +
         "\ntrusted comment: " + trusted_comment + "\n" + common::base64_encode(global) + "\n";
}

}  // namespace lumo::release
