/*
 * Answers questions about the running process and its surroundings from libc, /proc and
 * environment variables. The command line is the one piece of state kept here: set_own_arguments()
 * fills a static vector, and own_arguments() hands out a reference to it, empty until then.
 */
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/base/display_scaling.hpp"
#include "platform/base/system.hpp"
#include "platform/base/utf8.hpp"

namespace lumo::platform {
namespace {
std::vector<std::string>& arguments() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

std::string_view os_name() { return "linux"; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The kernel's link to the running binary does not depend on argv[0] or the current folder. A
// failure reads like "No such file or directory (os error 2)".
Result<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return p;
}

const std::vector<std::string>& own_arguments() { return arguments(); }

std::string path_to_utf8(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

void claim_display_scaling() {}

void set_own_arguments(int argc, char** argv) { arguments().assign(argv, argv + argc); }

// Set but empty gives an empty string, not nullopt, so callers test for both. The copy outlives a
// later unsetenv().
std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void unset_env_var(const std::string& name) { ::unsetenv(name.c_str()); }

// Only builds the path and creates nothing. With HOME=/home/u and identifier "app" it is
// /home/u/.local/share/app.
std::filesystem::path user_data_dir(const std::string& identifier) {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / identifier;
  if (auto home = env_var("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share" / identifier;
  return temp_dir() / identifier;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace lumo::platform
