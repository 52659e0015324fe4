// The Linux half of platform/base/os_error.hpp: strerror's words.
#include "platform/base/os_error.hpp"

#include <system_error>

namespace lumo::platform {

// Trailing line breaks and spaces are trimmed so the number stays on the same line: code 2 gives
// "No such file or directory (os error 2)".
std::string os_error_text(unsigned long code) {
  const int number = static_cast<int>(code);
  std::string text = std::system_category().message(number);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text + " (os error " + std::to_string(number) + ")";
}

}  // namespace lumo::platform
