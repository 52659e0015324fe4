#pragma once
#include <filesystem>

namespace lumo::test {

// The build folder (where orkano-lumo, orkano and the tools are).
std::filesystem::path build_dir();
std::filesystem::path source_dir();
// A fresh empty folder for one test, removed at process end is not promised.
std::filesystem::path fresh_dir(const std::string& name);

}  // namespace lumo::test
