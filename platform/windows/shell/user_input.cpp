#include "platform/windows/shell/user_input.hpp"

namespace lumo::platform::windows {

bool is_press(const RAWINPUT& raw) {
  switch (raw.header.dwType) {
    case RIM_TYPEMOUSE: {
      constexpr USHORT kDown = RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_RIGHT_BUTTON_DOWN | RI_MOUSE_MIDDLE_BUTTON_DOWN |
                               RI_MOUSE_BUTTON_4_DOWN | RI_MOUSE_BUTTON_5_DOWN;
      return (raw.data.mouse.usButtonFlags & kDown) != 0;
    }
    case RIM_TYPEKEYBOARD:
      // The fake shift keys of some keyboards' extended keys do not count.
      return (raw.data.keyboard.Flags & RI_KEY_BREAK) == 0 && raw.data.keyboard.VKey != 0xFF;
    default:
      return false;
  }
}

HWND pressed_window(bool mouse, HWND foreground, HWND under_pointer) {
  const HWND front = foreground ? ::GetAncestor(foreground, GA_ROOT) : nullptr;
  if (!front) return nullptr;
  if (!mouse) return front;
  const HWND under = under_pointer ? ::GetAncestor(under_pointer, GA_ROOT) : nullptr;
  return under == front ? front : nullptr;
}

}  // namespace lumo::platform::windows
