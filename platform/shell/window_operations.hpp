#pragma once
// The window and web-view operations pages may call, as one table over the
// host's window and the window's view.
#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"
#include "platform/shell/engine.hpp"
#include "platform/shell/host.hpp"

namespace lumo::platform {

// Carries out `operation` on the window and its view (nullptr while it has
// none); fails with "unknown window operation …" for a name not in the table.
// The lists of windows and views are the shell's, not a window's.
Result<nlohmann::json> run_window_operation(const std::string& operation, HostWindow& window, EngineView* view,
                                            const nlohmann::json& args);

}  // namespace lumo::platform
