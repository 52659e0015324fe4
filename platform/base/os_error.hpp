#pragma once
// The system's text for one of its error numbers, one function per system.
#include <string>

namespace lumo::platform {

// The system's text for one of its error numbers, with the number:
// "File exists (os error 17)". Linux: errno values. Windows: system error
// codes, and HRESULTs (shown in hex, as they are documented).
std::string os_error_text(unsigned long code);

}  // namespace lumo::platform
