// Stand-in for the backend program the shell supervises. Web mode serves a
// small update page; telemetry mode records the record it was given.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "journal.hpp"
#include "web_server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> argv_list(argv, argv + argc);
  std::vector<std::string> args;
  // argc may be 0, and then begin() + 1 would run past the end of an empty vector.
  if (argc > 1) args.assign(argv_list.begin() + 1, argv_list.end());

  auto mode = orkano::parse_command_line(args);
  auto journal = orkano::Journal::from_environment();

  auto start = orkano::Journal::record("start");
  // Points into mode, which must therefore stay unchanged while web is in use; null means
  // telemetry or a refused command line.
  const orkano::WebMode* web = mode ? std::get_if<orkano::WebMode>(&*mode) : nullptr;
  start["mode"] = !mode ? "invalid" : web ? "web" : "telemetry";
  start["argv"] = argv_list;
  const char* compaction = std::getenv("ORKANO_COMPACTION_TARGET_SIZE");
  start["compaction_target_size"] = compaction ? nlohmann::ordered_json(compaction) : nlohmann::ordered_json(nullptr);
  start["parent_pid"] = web ? nlohmann::ordered_json(web->parent_pid) : nlohmann::ordered_json(nullptr);
  // Written before the mode is acted on, so a refused command line leaves a record too.
  journal.append(start);

  if (!mode) {
    std::fputs(orkano::usage_text, stderr);
    return 2;
  }
  if (web) return orkano::run_web(*web, journal);

  const auto& telemetry = std::get<orkano::TelemetryMode>(*mode);
  auto rec = orkano::Journal::record("telemetry");
  rec["event"] = telemetry.event;
  rec["surface"] = telemetry.surface;
  rec["props"] = nlohmann::ordered_json::array();
  // Pairs go in as arrays, not object members, to keep order and repeats: a=1 then a=2 gives
  // [["a","1"],["a","2"]].
  for (const auto& [key, value] : telemetry.props) rec["props"].push_back(nlohmann::ordered_json::array({key, value}));
  journal.append(rec);
  return 0;
}
