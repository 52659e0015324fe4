#include "backend/telemetry.hpp"

#include "platform/process.hpp"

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
  auto command = platform::Command::sidecar(program_name);
  if (!command) return;
  command->args(telemetry_arguments(event, fields));
  // Stream and handle are dropped at once; the service still reaps the process.
  (void)command->spawn();
}

}  // namespace lumo::backend
