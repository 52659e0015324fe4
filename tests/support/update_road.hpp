#pragma once
// The update road's test fixture: a loopback HTTPS feed with signed bundles,
// the stand-in backend as the running backend (when a test holds one) and as
// the telemetry relay, a recording sink for the statuses, a scratch folder
// for installers and a recording msiexec.exe on PATH for the hand-off. Only
// a proxy variable a test sets itself is in force.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/backend_child.hpp"
#include "backend/telemetry.hpp"
#include "doubles/recording_sink.hpp"
#include "support/flows_feed.hpp"
#include "updater/flows/update_context.hpp"

namespace lumo::test {

class UpdateRoad : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using Fields = backend::TelemetryFields;

  // A telemetry record handed over, with what had happened by then.
  struct Handed {
    std::string event;
    Fields fields;
    std::size_t events_before;  // statuses emitted when it was handed over
    std::size_t lines_before;  // error lines written by then (see note_line)
    Clock::time_point at;
  };

  void SetUp() override;
  void TearDown() override;

  // Starts the stand-in backend and hands it to the backend holder.
  void hold_backend();

  // The context the assembly builds, with its statuses and telemetry
  // recorded (and the telemetry relayed), the held backend stopped as the
  // product stops it, and the installer hand-off kept to the scratch folder:
  // the order of before_exit, launch and exit is noted.
  updater::UpdateContext context(std::vector<std::string> args = {"orkano-lumo"});

  void note(const std::string& what);
  // An error line the code under test wrote (recorded with the records handed before it).
  void note_line(const std::string& line);

  std::vector<nlohmann::json> statuses() const;
  // The records handed over, as (event, fields).
  std::vector<std::pair<std::string, Fields>> handed() const;
  // Waits for the relay to journal a lumo_update_failure record with this category.
  void expect_failure_journaled(const std::string& category);
  // The relay's lumo_update_failure records so far.
  std::vector<nlohmann::json> failure_records() const;
  // Waits until the installer stand-in has written `count` records.
  std::vector<nlohmann::json> installer_runs(std::size_t count);

  RecordingSink pages_;
  backend::BackendChild backend_;
  std::int64_t stub_pid_ = 0;
  std::filesystem::path dir_, journal_, records_, bin_, tmp_;
  std::unique_ptr<FlowsFeed> feed_;

  mutable std::mutex mutex_;
  std::vector<Handed> handed_;
  struct Line {
    std::string text;
    std::size_t handed_before;
  };
  std::vector<Line> lines_;
  std::vector<std::string> order_;

 private:
  std::string old_path_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

}  // namespace lumo::test
