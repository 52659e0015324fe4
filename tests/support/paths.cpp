/*
 * Resolves the tests' folders from paths fixed at compile time.
 */
#include "support/paths.hpp"

#include <unistd.h>

#include <string>

namespace lumo::test {

std::filesystem::path build_dir() { return LUMO_BUILD_DIR; }
std::filesystem::path source_dir() { return LUMO_SOURCE_DIR; }

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = build_dir() / "test-work" / (name + "-" + std::to_string(::getpid()));
  // A repeated name, or a reused process id, would otherwise bring old files along.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace lumo::test
