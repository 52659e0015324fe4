#pragma once
// minisign key files and signatures in their standard formats, so that keys
// and signatures move freely between this tool and the minisign program.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lumo::release {

struct KeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};  // libsodium form: seed then public key
};

KeyPair generate_key_pair();

// The key identifier as minisign shows it (little-endian, upper-case hex).
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

// Content of a public key file: two lines of 56 characters, each ending in LF.
std::string public_key_file_text(const KeyPair& key);
// Content of an unencrypted secret key file.
std::string secret_key_file_text(const KeyPair& key);
// Reads an unencrypted secret key file (ours or one from minisign -G -W).
Result<KeyPair> read_secret_key_text(std::string_view text);

// Content of a .minisig file: prehashed ("ED") or the whole data ("Ed").
std::string sign(const KeyPair& key, std::span<const std::uint8_t> data, const std::string& trusted_comment,
                 bool prehashed);

}  // namespace lumo::release
