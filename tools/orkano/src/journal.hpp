#pragma once
// One JSON object per line, appended to the file named by ORKANO_JOURNAL.
// Several instances (web mode plus telemetry runs) may append at once.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orkano {

class Journal {
 public:
  // Reads ORKANO_JOURNAL; an unset or empty variable disables the journal.
  static Journal from_environment();
  explicit Journal(std::optional<std::string> path) : path_(std::move(path)) {}

  bool enabled() const { return path_.has_value(); }

  // Starts a record with "kind" and this process's "pid"; callers add fields.
  static nlohmann::ordered_json record(const char* kind);

  // Appends the record as one whole line. Failures are dropped: the journal
  // is for observers and must never change what the program does.
  void append(const nlohmann::ordered_json& record) const;

  // True when an earlier "report" line carries "what": <what>.
  bool has_report(const std::string& what) const;

 private:
  std::optional<std::string> path_;
};

}  // namespace orkano
