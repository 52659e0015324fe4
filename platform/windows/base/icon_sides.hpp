#pragma once
// The sides of the big and small icons at a DPI, so a window, a tray icon or
// a menu draws its icon from the image made for that scale instead of one
// made for the system's DPI and stretched.
#include <windows.h>
#include <shellscalingapi.h>  // GetDpiForMonitor: link shcore

namespace lumo::platform::windows {

struct IconSides {
  int big = 32;  // SM_CXICON: title bar at Alt+Tab size, taskbar
  int small = 16;  // SM_CXSMICON: title bar, tray, menu items
};

// The system's metrics at `dpi` where it has them; else the standard 32 and
// 16 pixels scaled to it (rounded, as the system scales them).
inline IconSides icon_sides_for_dpi(UINT dpi, int (*metric_for_dpi)(int, UINT) = &::GetSystemMetricsForDpi) {
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  IconSides sides;
  const int scaled_big = MulDiv(32, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  const int scaled_small = MulDiv(16, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
  const int big = metric_for_dpi ? metric_for_dpi(SM_CXICON, dpi) : 0;
  const int small = metric_for_dpi ? metric_for_dpi(SM_CXSMICON, dpi) : 0;
  sides.big = big > 0 ? big : scaled_big;
  sides.small = small > 0 ? small : scaled_small;
  return sides;
}

// The DPI of the monitor holding `point` (the nearest one).
inline UINT dpi_at(POINT point) {
  UINT x = USER_DEFAULT_SCREEN_DPI, y = USER_DEFAULT_SCREEN_DPI;
  if (FAILED(::GetDpiForMonitor(::MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), MDT_EFFECTIVE_DPI, &x, &y)) || !x)
    return USER_DEFAULT_SCREEN_DPI;
  return x;
}

}  // namespace lumo::platform::windows
