#pragma once
// The first thing the program does, before it makes any window: on Windows,
// per-monitor DPI awareness (windows made before it are scaled blurrily by
// the system); a refusal is logged. Nothing elsewhere.

namespace lumo::platform {

void claim_display_scaling();

}  // namespace lumo::platform
