/*
 * Turns an argument list into one of two modes, or into nothing when it does not fit. The first
 * argument picks the parser, and both parsers expect their flags at fixed positions, so reordered
 * or surplus arguments are refused.
 */
#include "command_line.hpp"

#include <climits>

namespace orkano {

const char* const usage_text =
    "usage: orkano __web --port <port> --no-open --dangerously-omit-auth --parent-pid <pid>\n"
    "       orkano __telemetry-track <event> --surface <surface> [--prop <key>=<value>]...\n";

std::optional<long long> parse_decimal(const std::string& text, long long min, long long max) {
  // Ten digits cover every value we accept and cannot overflow a long long.
  if (text.empty() || text.size() > 10) return std::nullopt;
  // A lone "0" passes and is left to the range check, while "080" is refused.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

namespace {

std::optional<Mode> parse_web(const std::vector<std::string>& args) {
  // The exact count also makes the fixed indexes below valid.
  if (args.size() != 7) return std::nullopt;
  if (args[1] != "--port" || args[3] != "--no-open" || args[4] != "--dangerously-omit-auth" ||
      args[5] != "--parent-pid")
    return std::nullopt;
  auto port = parse_decimal(args[2], 1, 65535);
  // pid 0 would make kill(0, 0) probe our own process group: never "gone".
  auto pid = parse_decimal(args[6], 1, INT_MAX);
  if (!port || !pid) return std::nullopt;
  return WebMode{static_cast<int>(*port), *pid};
}

std::optional<Mode> parse_telemetry(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[2] != "--surface") return std::nullopt;
  TelemetryMode mode{args[1], args[3], {}};
  // Steps over flag and value together; a trailing --prop without a value has i + 1 equal to the
  // size and is refused.
  for (std::size_t i = 4; i < args.size(); i += 2) {
    if (args[i] != "--prop" || i + 1 >= args.size()) return std::nullopt;
    const std::string& prop = args[i + 1];
    auto eq = prop.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // "a=b=c" gives key "a" and value "b=c"; "=x" gives an empty key, and repeated keys are all
    // kept.
    mode.props.emplace_back(prop.substr(0, eq), prop.substr(eq + 1));
  }
  return mode;
}

}  // namespace

std::optional<Mode> parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "__web") return parse_web(args);
  if (args[0] == "__telemetry-track") return parse_telemetry(args);
  return std::nullopt;
}

}  // namespace orkano
