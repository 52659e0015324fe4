#include "backend/telemetry.hpp"

#include "platform/base/process.hpp"

namespace lumo::backend {

std::vector<std::string> telemetry_arguments(const std::string& event, const TelemetryFields& fields) {
  std::vector<std::string> args{"__telemetry-track", event, "--surface", "lumo"};
  for (const auto& [key, value] : fields) {
    args.emplace_back("--prop");
    args.push_back(key + "=" + value);
  }
  return args;
}

void track_telemetry(const std::string& program_name, const std::string& event, const TelemetryFields& fields) {
  try {
    auto command = platform::Command::sidecar(program_name);
    if (!command) return;
    command->args(telemetry_arguments(event, fields));
    // Stream and handle are dropped at once; the service still reaps the
    // process. A failed start (no thread to read it, say) drops the record.
    (void)command->spawn();
  } catch (...) {
    // Telemetry never changes the caller's flow.
  }
}

}  // namespace lumo::backend
