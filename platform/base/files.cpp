#include "platform/base/files.hpp"

#include <system_error>

namespace lumo::platform {

// The system category words an error number as the system does: strerror on
// Linux, the system's message table on Windows.
std::string os_error_text(int code) {
  std::string text = std::system_category().message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace lumo::platform
