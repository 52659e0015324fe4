// The background update check against a loopback HTTPS feed, with telemetry
// relayed through the stand-in backend and statuses seen by a recording sink.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "backend/telemetry.hpp"
#include "doubles/recording_sink.hpp"
#include "support/flows_feed.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"
#include "support/update_road.hpp"
#include "updater/flows/background_check.hpp"

using namespace std::chrono_literals;
using namespace lumo::updater;
using Clock = std::chrono::steady_clock;
using Fields = lumo::backend::TelemetryFields;

namespace {

// Fixture for the check that runs on its own thread. Each recorded hand-over carries the number of
// statuses and lines seen before it, so the tests can compare order without relying on timestamps.
class FlowsBackgroundCheck : public lumo::test::UpdateRoad {
 protected:
  BackgroundCheckOptions options() {
    BackgroundCheckOptions o;
    // Both waits are short to keep the tests quick, but run_cycles measures against them: 300ms
    // before the first record and 450ms between records. Change these values and those bounds
    // together.
    o.first_wait = 300ms;
    o.interval = 500ms;
    o.install_method = [this]() -> std::string_view {
      // Answers differently after the first call: only the first may count.
      return method_calls_++ == 0 ? "msi" : "binary";
    };
    o.error_line = [this](const std::string& line) { note_line(line); };
    return o;
  }

  // Runs the check until `cycles` records have been handed over.
  void run_cycles(const UpdateContext& ctx, std::size_t cycles) {
    // Taken before the thread exists, so the time to the first record can only come out longer
    // than the real wait, not shorter.
    const auto start = Clock::now();
    // The lambda borrows ctx and the fixture by reference. That holds because the thread is joined
    // before this function returns.
    std::jthread task([&](std::stop_token st) { run_background_update_check(st, ctx, options()); });
    // Three cycles need about 300 + 2 * 500 = 1300ms. The 10s limit turns a check that hands over
    // too little into a failed assertion below.
    while (Clock::now() - start < 10s) {
      {
        // The inner block drops the lock before the sleep, so the task can record while this
        // thread waits.
        std::lock_guard lock(mutex_);
        if (handed_.size() >= cycles) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Stopping and joining come before the assertions, so the records no longer change while they
    // are read here and in the calling test.
    task.request_stop();
    task.join();
    std::lock_guard lock(mutex_);
    // A further cycle may finish before the stop is noticed, so there can be more records than
    // asked for. A failure here leaves only this helper; the calling test carries on.
    ASSERT_GE(handed_.size(), cycles);
    // Nothing before the first record (each test checks that its statuses
    // and lines come after their records), and that not before the first wait.
    EXPECT_EQ(handed_[0].events_before, 0u) << "status during the first wait";
    EXPECT_EQ(handed_[0].lines_before, 0u) << "a line during the first wait";
    EXPECT_GE(handed_[0].at - start, 300ms);
    // The interval is 500ms, and 50ms of slack is allowed for timing jitter.
    for (std::size_t i = 1; i < handed_.size(); ++i) EXPECT_GE(handed_[i].at - handed_[i - 1].at, 450ms);
  }

  // Every record handed over also reached the stand-in backend.
  void expect_journaled(const Fields& fields, std::size_t count) {
    // Builds an array of pairs such as [["install_method","msi"],...], so the comparison also
    // covers the order of the fields.
    nlohmann::json props = nlohmann::json::array();
    for (const auto& [k, v] : fields) props.push_back({k, v});
    const auto matches = [&](const nlohmann::json& r) {
      return r["kind"] == "telemetry" && r["event"] == "update_check" && r["surface"] == "lumo" && r["props"] == props;
    };
    // The predicate ignores the record it is given and recounts the whole journal, because several
    // identical records are needed. The result is dropped: the count after it decides and prints
    // the fields on failure.
    lumo::test::wait_for_record(
        journal_,
        [&](const nlohmann::json&) {
          std::size_t n = 0;
          for (const auto& r : lumo::test::read_journal(journal_)) n += matches(r);
          return n >= count;
        },
        30s);
    std::size_t n = 0;
    for (const auto& r : lumo::test::read_journal(journal_)) n += matches(r);
    EXPECT_GE(n, count) << props.dump();
  }

  // Atomic because the check's thread increments it. The old value is compared, so the first call
  // sees 0 and answers "msi".
  std::atomic<int> method_calls_{0};
};

TEST_F(FlowsBackgroundCheck, UpToDateEmitsIdleAfterItsRecord) {
  // The feed offers the version that is already running, so there is nothing newer to announce.
  feed_->set_manifest(feed_->manifest("1.44.30", "none", "unused"));
  run_cycles(context(), 2);
  const Fields expected{{"install_method", "msi"}, {"current_version", "1.44.30"}, {"outcome", "up_to_date"}};
  const auto events = pages_.events();
  ASSERT_GE(events.size(), 2u);
  for (std::size_t i = 0; i < handed_.size(); ++i) {
    EXPECT_EQ(handed_[i].event, "update_check");
    EXPECT_EQ(handed_[i].fields, expected);
    // Record 0 has seen no status, record 1 has seen one: each cycle hands over its record and
    // then emits exactly one status.
    EXPECT_EQ(handed_[i].events_before, i) << "the record must come before its status";
  }
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "updater:state");
    EXPECT_EQ(payload, R"({"state":"idle"})");
  }
  EXPECT_TRUE(lines_.empty());
  // Two or more cycles ran, yet the install method was asked for once and reused.
  EXPECT_EQ(method_calls_, 1);
  expect_journaled(expected, 2);
}

TEST_F(FlowsBackgroundCheck, AvailableReleaseIsAnnouncedEveryCycle) {
  // The leading "v" must not reach the output: telemetry and status both carry "1.45.0".
  feed_->set_manifest(feed_->manifest("v1.45.0", "none", "unused"));
  run_cycles(context(), 3);
  const Fields expected{{"install_method", "msi"},
                        {"current_version", "1.44.30"},
                        {"latest_version", "1.45.0"},
                        {"outcome", "available"}};
  const auto events = pages_.events();
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i < handed_.size(); ++i) {
    EXPECT_EQ(handed_[i].fields, expected);
    EXPECT_EQ(handed_[i].events_before, i);
  }
  // Compared as raw text, which fixes the key order as well as the values.
  for (const auto& e : events) EXPECT_EQ(e.second, R"({"state":"available","version":"1.45.0","current":"1.44.30"})");
  EXPECT_EQ(feed_->bundle_requests(), 0) << "the check only announces";
  expect_journaled(expected, 3);
}

TEST_F(FlowsBackgroundCheck, UnreachableFeedWritesALineAfterItsRecordAndGoesOn) {
  auto ctx = context();
  const std::string feed = "https://127.0.0.1:" + std::to_string(lumo::test::closed_port()) + "/feed";
  ctx.config.endpoints = {feed};
  run_cycles(ctx, 2);
  const Fields expected{{"install_method", "msi"}, {"current_version", "1.44.30"}, {"outcome", "network_error"}};
  EXPECT_TRUE(pages_.events().empty()) << "a failed check tells the page nothing";
  ASSERT_GE(lines_.size(), 2u);
  for (std::size_t i = 0; i < handed_.size(); ++i) {
    EXPECT_EQ(handed_[i].fields, expected);
    EXPECT_EQ(handed_[i].lines_before, i);
  }
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    // Only the start is compared, since the rest of the line is the underlying connection error.
    EXPECT_TRUE(lines_[i].text.starts_with("Update check failed: error sending request for url (" + feed + ")"))
        << lines_[i].text;
    EXPECT_TRUE(lines_[i].text.ends_with("\n"));
    // One newline in all, and at the end, so each failure stays on a single line.
    EXPECT_EQ(std::count(lines_[i].text.begin(), lines_[i].text.end(), '\n'), 1);
    EXPECT_EQ(lines_[i].handed_before, i + 1) << "the record must come before the line";
  }
  expect_journaled(expected, 2);
}

TEST_F(FlowsBackgroundCheck, UnavailableUpdaterEndsTheTaskForGood) {
  auto ctx = context();
  // With no endpoint the updater cannot be built, which ends the task instead of counting as a
  // failed cycle.
  ctx.config.endpoints.clear();
  const auto start = Clock::now();
  auto done = std::async(std::launch::async, [&] {
    // Stop is never requested on this source, so the task can only finish by returning on its own.
    std::stop_source never;
    run_background_update_check(never.get_token(), ctx, options());
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the task must end by itself";
  // The first wait still applies: the missing endpoints are reported after it, not at start-up.
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "Updater unavailable: Updater does not have any endpoints set.\n");
  EXPECT_TRUE(handed_.empty());
  EXPECT_TRUE(pages_.events().empty());
  // Nothing reached the relay either: a marker sent after the task ended is
  // the only record there.
  lumo::backend::track_telemetry("orkano", "test_marker", {});
  // Waiting for the marker keeps the loop below from passing merely because the journal is still
  // empty.
  ASSERT_FALSE(lumo::test::wait_for_record(
                   journal_, [](const auto& r) { return r["kind"] == "telemetry" && r["event"] == "test_marker"; }, 10s)
                   .is_null());
  for (const auto& r : lumo::test::read_journal(journal_))
    if (r["kind"] == "telemetry") {
      EXPECT_EQ(r["event"], "test_marker") << r.dump();
    }
}

}  // namespace
