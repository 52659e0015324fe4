#pragma once
// Whole-file reads and writes, and reproducible filler bytes, for tests.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumo::test {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
// `size` pseudo-random bytes, the same for the same seed on every run.
std::string random_bytes(std::size_t size, unsigned seed);

}  // namespace lumo::test
