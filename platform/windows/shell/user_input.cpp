/*
 * Decides which raw input records are presses and which top-level window they belong to, and keeps
 * the raw input registration in step with the program's activation.
 */
#include "platform/windows/shell/user_input.hpp"

#include <initializer_list>

namespace lumo::platform::windows {

bool is_press(const RAWINPUT& raw) {
  switch (raw.header.dwType) {
    case RIM_TYPEMOUSE: {
      constexpr USHORT kDown = RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_RIGHT_BUTTON_DOWN | RI_MOUSE_MIDDLE_BUTTON_DOWN |
                               RI_MOUSE_BUTTON_4_DOWN | RI_MOUSE_BUTTON_5_DOWN;
      return (raw.data.mouse.usButtonFlags & kDown) != 0;
    }
    // Auto-repeat of a held key sends further records without RI_KEY_BREAK, so each counts as a
    // press.
    case RIM_TYPEKEYBOARD:
      // The fake shift keys of some keyboards' extended keys do not count.
      return (raw.data.keyboard.Flags & RI_KEY_BREAK) == 0 && raw.data.keyboard.VKey != 0xFF;
    default: return false;
  }
}

HWND pressed_window(bool mouse, HWND foreground, HWND under_pointer) {
  // Both handles are brought to their top-level window, so a child under the pointer matches its
  // parent in front.
  const HWND front = foreground ? ::GetAncestor(foreground, GA_ROOT) : nullptr;
  if (!front) return nullptr;
  if (!mouse) return front;
  const HWND under = under_pointer ? ::GetAncestor(under_pointer, GA_ROOT) : nullptr;
  return under == front ? front : nullptr;
}

// available_ is settled here once; if this fails, follow_activation does nothing from then on.
RawInputWatch::RawInputWatch(HWND target) : target_(target) { available_ = target_ && set(true); }

RawInputWatch::~RawInputWatch() {
  if (registered_) set(false);
}

void RawInputWatch::follow_activation(bool active) {
  if (available_ && active != registered_) set(active);
}

bool RawInputWatch::set(bool on) {
  const DWORD flags = on ? RIDEV_INPUTSINK : RIDEV_REMOVE;
  // RIDEV_REMOVE requires a null target.
  const HWND target = on ? target_ : nullptr;
  const RAWINPUTDEVICE devices[] = {{0x01, 0x02, flags, target}, {0x01, 0x06, flags, target}};
  if (!::RegisterRawInputDevices(devices, 2, sizeof devices[0])) return false;
  // Changed only on success, so a failed call is tried again at the next follow_activation.
  registered_ = on;
  return true;
}

bool mouse_button_down() {
  // The high bit means down now; the low bit, a press since an earlier call, is ignored.
  for (const int vk : {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2})
    if (::GetAsyncKeyState(vk) & 0x8000) return true;
  return false;
}

}  // namespace lumo::platform::windows
