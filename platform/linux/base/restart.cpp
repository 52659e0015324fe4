#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/restart.hpp"
#include "platform/base/single_instance.hpp"
#include "platform/base/system.hpp"

namespace lumo::platform {
namespace {

// The arguments as the kernel holds them, for a process whose entry point
// did not record its own.
std::vector<std::string> kernel_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1)
    args.push_back(all.substr(start, nul - start));
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

}  // namespace

void restart_process() {
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args = kernel_arguments();
  auto exe = own_executable();
  std::fflush(nullptr);
  // The new image must not find this process's lock taken and take itself
  // for a second launch.
  release_instance_locks();
  if (exe && !args.empty()) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe->c_str(), argv.data());
  }
  std::_Exit(1);
}

}  // namespace lumo::platform
