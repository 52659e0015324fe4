#pragma once
// Telemetry records handed to the backend program's telemetry command line.
#include <string>
#include <utility>
#include <vector>

namespace lumo::backend {

using TelemetryFields = std::vector<std::pair<std::string, std::string>>;

// "__telemetry-track", event, "--surface", "lumo", then "--prop" key=value per field.
std::vector<std::string> telemetry_arguments(const std::string& event, const TelemetryFields& fields);

// Starts the backend program `program_name` (beside the shell) with the
// telemetry command line and forgets it. Silent on every failure.
void track_telemetry(const std::string& program_name, const std::string& event, const TelemetryFields& fields);

}  // namespace lumo::backend
