/*
 * Moves whole files between disk and strings in binary mode, so bytes pass unchanged, and makes
 * filler data from a seeded generator.
 */
#include "support/files.hpp"

#include <fstream>
#include <random>
#include <sstream>

namespace lumo::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // Each draw gives 32 bits, of which the cast keeps the low eight.
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace lumo::test
