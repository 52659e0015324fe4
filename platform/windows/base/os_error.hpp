#pragma once
// The system's text for a COM call's result (built on os_error_text).
#include <windows.h>

#include <string>

#include "platform/base/os_error.hpp"

namespace lumo::platform::windows {

// "Class not registered (os error 0x80040154)"
std::string hresult_text(HRESULT hr);

}  // namespace lumo::platform::windows
