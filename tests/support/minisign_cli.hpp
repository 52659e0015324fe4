#pragma once
// The real minisign program, for signatures made and checked by a peer.
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::test {

struct RunResult {
  int code = -1;
  std::string output;  // standard output
  std::string error;  // standard error
};

// Runs a program found on PATH (or by path) with arguments, no shell.
RunResult run_program(const std::string& program, const std::vector<std::string>& args);
// Path of a program on PATH, or empty.
std::filesystem::path find_program(const std::string& name);

struct MinisignKey {
  std::filesystem::path public_key_file;
  std::filesystem::path secret_key_file;
};

// minisign -G -W: a key pair without a password.
MinisignKey minisign_generate(const std::filesystem::path& dir, const std::string& name);
// minisign -S (prehashed) or -S -l (legacy); returns the signature file.
std::filesystem::path minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                    const std::string& trusted_comment, bool legacy = false);

}  // namespace lumo::test
