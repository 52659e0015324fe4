#pragma once
// The two command lines the shell starts this program with.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orkano {

struct WebMode {
  int port = 0;
  long long parent_pid = 0;
};

struct TelemetryMode {
  std::string event;
  std::string surface;
  // In command-line order; each split at its first "=".
  std::vector<std::pair<std::string, std::string>> props;
};

using Mode = std::variant<WebMode, TelemetryMode>;

// `args` excludes the program path. Returns nothing for any other command line.
std::optional<Mode> parse_command_line(const std::vector<std::string>& args);

// Plain decimal digits, no sign, no blanks, no leading zero, within [min, max].
std::optional<long long> parse_decimal(const std::string& text, long long min, long long max);

extern const char* const usage_text;

}  // namespace orkano
