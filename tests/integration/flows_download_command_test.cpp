// The download command end to end: loopback HTTPS feed and bundles signed by
// the real minisign, the stand-in backend as the running backend and as the
// telemetry relay, a recording sink for the statuses, and a recording
// msiexec.exe on PATH for the hand-off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <future>
#include <regex>
#include <thread>

#include "backend/telemetry.hpp"
#include "doubles/recording_sink.hpp"
#include "platform/base/shell_execute.hpp"
#include "platform/base/system.hpp"
#include "support/flows_feed.hpp"
#include "support/journal.hpp"
#include "support/paths.hpp"
#include "support/update_road.hpp"
#include "updater/flows/download_command.hpp"

using namespace std::chrono_literals;
using namespace lumo::updater;
using Clock = std::chrono::steady_clock;
using Fields = lumo::backend::TelemetryFields;
using nlohmann::json;

namespace {

// Put at the front of the bundles that are to be taken for an MSI. None of the eight bytes is
// zero, so building the string from a literal keeps them all.
const std::string kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
const std::string kUnknownHint =
    "Click Retry \u2014 if it keeps failing, copy the details below into a feedback report.";

// Fixture for whole download calls. It starts each test with a running backend process, so the
// tests can tell whether a call stopped it or left it alone.
class FlowsDownload : public lumo::test::UpdateRoad {
 protected:
  void SetUp() override {
    // The base set-up has to run first, as hold_backend builds on the fixture it prepares.
    UpdateRoad::SetUp();
    hold_backend();
  }

  // The total is passed as JSON so that nullptr can stand for an unknown size and a number for an
  // announced one.
  static json downloading(std::uint64_t n, json total) {
    return {{"state", "downloading"}, {"downloaded", n}, {"total", total}};
  }

  // The bundle statuses of a call: the first, the pieces (summed), what follows.
  struct Split {
    std::vector<json> pieces;
    std::uint64_t sum = 0;
    std::vector<json> after;
  };
  // Expects the statuses of one call, with at least one entry: index 0 is the opening status and
  // is skipped. Each "downloaded" is the size of one piece, not a running total. For example, 0,
  // 60, 40, ready gives two pieces, a sum of 100 and "ready" in after.
  static Split split(const std::vector<json>& s) {
    Split out;
    std::size_t i = 1;
    for (; i < s.size() && s[i]["state"] == "downloading"; ++i) {
      out.pieces.push_back(s[i]);
      out.sum += s[i]["downloaded"].get<std::uint64_t>();
    }
    out.after.assign(s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
    return out;
  }
};

TEST_F(FlowsDownload, NothingNewerRejectsAndKeepsTheBackend) {
  feed_->set_manifest(feed_->manifest("1.44.30", "none", "unused"));
  auto r = start_update_download(context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No update available");
  // The opening status goes out before the feed's answer is known, so even a call that finds
  // nothing newer emits it. Comparing the full list also rules out further statuses.
  EXPECT_EQ(statuses(), (std::vector<json>{downloading(0, nullptr),
                                           {{"state", "error"},
                                            {"category", "unknown"},
                                            {"message", "The update couldn't be installed."},
                                            {"hint", kUnknownHint},
                                            {"raw", "No update available"}}}));
  // The backend is stopped only once there is something to download, so this rejection leaves the
  // process running.
  EXPECT_TRUE(backend_.holds());
  EXPECT_TRUE(lumo::test::process_alive(stub_pid_));
  EXPECT_EQ(handed(),
            (std::vector<std::pair<std::string, Fields>>{{"lumo_update_failure", {{"category", "unknown"}}}}));
  expect_failure_journaled("unknown");
}

TEST_F(FlowsDownload, BadSignatureIsReadyFirstThenIntegrity) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 100'000);
  // The signature is genuine but made over the bundle plus one extra byte, so it does not match
  // the bytes that are served.
  const auto sig = feed_->add_bundle("lumo.msi", bundle, bundle + "x");
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  auto r = start_update_download(context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The signature verification failed");
  const auto parts = split(statuses());
  // The whole bundle arrives before the signature is checked, and "ready" is emitted between the
  // two. A "ready" status therefore does not mean the bundle was verified.
  EXPECT_EQ(parts.sum, bundle.size());
  ASSERT_EQ(parts.after.size(), 2u);
  EXPECT_EQ(parts.after[0], (json{{"state", "ready"}, {"version", "1.45.0"}}));
  EXPECT_EQ(parts.after[1]["category"], "integrity");
  EXPECT_EQ(parts.after[1]["raw"], "The signature verification failed");
  // An empty order also means that the exit clean-up did not run.
  EXPECT_TRUE(order_.empty()) << "nothing may be launched";
  EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "nothing may be written";
  expect_failure_journaled("integrity");
}

// The installer cannot be started after the exit clean-up: the failure is
// classified and rejected like any other, and then the program is brought
// back (the window went with the clean-up). A failure before the hand-off
// brings nothing back: the shell is still whole.
TEST_F(FlowsDownload, InstallerThatCannotStartIsReportedAndTheProgramComesBack) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 20'000);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  auto ctx = context();
  // Replaces the launcher with one that notes the attempt and fails, as when the user declines the
  // prompt.
  ctx.installer.launch = [this](const std::string&, const std::string&,
                                const std::filesystem::path&) -> lumo::Result<void> {
    note("launch");
    return lumo::fail("The operation was canceled by the user.");
  };
  // Stays empty if come_back is not called; otherwise it holds how many statuses had been emitted
  // by then. If that equals the final count, the error status went out first.
  std::optional<std::size_t> statuses_at_return;
  ctx.come_back = [&] { statuses_at_return = statuses().size(); };
  auto r = start_update_download(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The operation was canceled by the user.");
  const auto all = statuses();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["state"], "error");
  EXPECT_EQ(all.back()["raw"], "The operation was canceled by the user.");
  // No "exit" follows: a failed launch must not end the program.
  EXPECT_EQ(order_, (std::vector<std::string>{"before_exit", "launch"}));
  ASSERT_TRUE(statuses_at_return) << "the program did not come back";
  EXPECT_EQ(*statuses_at_return, all.size()) << "it came back before the page was told";
  ASSERT_EQ(handed().size(), 1u);
  EXPECT_EQ(handed()[0].first, "lumo_update_failure");

  // The same context is used again, now with nothing newer on the feed. The call fails before the
  // exit clean-up, so come_back must stay silent.
  statuses_at_return.reset();
  feed_->set_manifest(feed_->manifest("1.44.30", "none", "unused"));
  EXPECT_FALSE(start_update_download(ctx).ok());
  EXPECT_FALSE(statuses_at_return) << "nothing was cleaned up, nothing to bring back";
}

TEST_F(FlowsDownload, VerifiedMsiIsHandedToMsiexec) {
  // Large enough to arrive in more than one piece, which the piece count below relies on.
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 300'017);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  // Starts as true, so the test also fails if the bundle is never requested and the callback does
  // not run.
  std::atomic<bool> backend_alive_at_request{true};
  feed_->on_bundle_request([&] { backend_alive_at_request = lumo::test::process_alive(stub_pid_); });

  auto r = start_update_download(context());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(backend_alive_at_request) << "the backend must be stopped before the bundle is requested";

  const auto all = statuses();
  EXPECT_EQ(all.front(), downloading(0, nullptr));
  const auto parts = split(all);
  EXPECT_GT(parts.pieces.size(), 1u);
  EXPECT_EQ(parts.sum, bundle.size());
  for (const auto& p : parts.pieces) {
    // The feed announces the size here, so each piece carries the full total beside its own
    // length.
    EXPECT_EQ(p["total"], bundle.size());
    EXPECT_GT(p["downloaded"].get<std::uint64_t>(), 0u);
  }
  // A successful call ends with "ready": no status follows for the hand-off to the installer.
  EXPECT_EQ(parts.after, (std::vector<json>{{{"state", "ready"}, {"version", "1.45.0"}}}));
  EXPECT_TRUE(handed().empty());

  // The clean-up runs before the installer starts, and the program exits only after the launch has
  // succeeded.
  ASSERT_EQ(order_.size(), 3u);
  EXPECT_EQ(order_[0], "before_exit");
  EXPECT_EQ(order_[1], "launch msiexec.exe");
  EXPECT_EQ(order_[2], "exit");

  // One new folder with the installer file, whose bytes are the bundle's.
  std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(tmp_), {});
  ASSERT_EQ(folders.size(), 1u);
  // The folder name must match as a whole: product, version and a suffix of six letters or digits
  // that varies between runs.
  EXPECT_TRUE(
      std::regex_match(folders[0].filename().string(), std::regex("Orkano Lumo-1\\.45\\.0-updater-[A-Za-z0-9]{6}")))
      << folders[0];
  const auto installer = folders[0] / "Orkano Lumo-1.45.0-installer.msi";
  EXPECT_EQ(lumo::test::read_file(installer), bundle);

  const auto runs = installer_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::filesystem::path(runs[0]["argv0"].get<std::string>()).filename(), "msiexec.exe");
  // LAUNCHAPPARGS is passed even when there are no arguments to carry over, and then has an empty
  // value.
  EXPECT_EQ(runs[0]["args"], json::array({"/i", installer.string(), "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                                          "LAUNCHAPPARGS="}));
}

TEST_F(FlowsDownload, ShellArgumentsTravelToTheNewVersion) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 5000);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  auto r = start_update_download(context({"/opt/lumo/orkano-lumo", "--foo", "a b"}));
  ASSERT_TRUE(r.ok()) << r.error();
  const auto runs = installer_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // The first argument, the program's own path, is dropped. "a b" is quoted because of its space,
  // so it remains one argument.
  EXPECT_EQ(runs[0]["args"].back(), R"(LAUNCHAPPARGS=--foo "a b")");
}

TEST_F(FlowsDownload, ZipWithAnMsiInsideIsUnpackedAndInstalled) {
  const std::string msi = lumo::test::bundle_bytes(kMsiMagic, 40'000, 3);
  // The archive holds a folder entry and a nested text file ahead of the installer, so unpacking
  // has to create folders and the search has to pass over other files.
  const std::string zip = lumo::test::make_zip(dir_, {{"docs/", "", lumo::test::ZipEntry::Kind::folder},
                                                      {"docs/readme.txt", "read me"},
                                                      {"Orkano Lumo_1.45.0_x64_en-US.msi", msi}});
  const auto sig = feed_->add_bundle("lumo.msi.zip", zip);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi.zip", sig));
  auto r = start_update_download(context());
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(tmp_), {});
  ASSERT_EQ(folders.size(), 1u);
  // Unlike a plain MSI bundle, the installer keeps the name it has inside the archive.
  const auto installer = folders[0] / "Orkano Lumo_1.45.0_x64_en-US.msi";
  EXPECT_EQ(lumo::test::read_file(installer), msi);
  EXPECT_EQ(lumo::test::read_file(folders[0] / "docs" / "readme.txt"), "read me");
  const auto runs = installer_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"][1], installer.string());
}

TEST_F(FlowsDownload, ZipWithoutAnInstallerFailsAsUnknown) {
  const std::string zip = lumo::test::make_zip(dir_, {{"notes.txt", "just text"}});
  // The signature matches, so the call gets past verification and fails only when it looks for an
  // installer in the unpacked archive.
  const auto sig = feed_->add_bundle("lumo.zip", zip);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.zip", sig));
  auto r = start_update_download(context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "binary for the current target not found in the archive");
  const auto parts = split(statuses());
  ASSERT_EQ(parts.after.size(), 2u);
  EXPECT_EQ(parts.after[0]["state"], "ready");
  EXPECT_EQ(parts.after[1]["category"], "unknown");
  // The installer is looked for before the exit clean-up, so this failure leaves the shell whole.
  EXPECT_TRUE(order_.empty());
}

TEST_F(FlowsDownload, SecondCallWhileOneRunsIsRefusedAtOnce) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 20'000);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  // A promise can be set only once, and a second set_value would throw. The callback is therefore
  // removed as soon as the first request has been seen.
  std::promise<void> requested;
  feed_->on_bundle_request([&] { requested.set_value(); });
  feed_->hold_bundles();

  const auto ctx = context();
  auto first = std::async(std::launch::async, [&] { return start_update_download(ctx); });
  // Once the bundle is requested, the first call is known to be in the middle of its download,
  // held there by hold_bundles.
  ASSERT_EQ(requested.get_future().wait_for(10s), std::future_status::ready);
  feed_->on_bundle_request(nullptr);

  // Refused at once: it returns while the first still waits for its bundle.
  const auto events_before = pages_.events().size();
  // Runs on its own thread so that a second call that blocks shows up as a timeout here.
  auto second_call = std::async(std::launch::async, [&] { return start_update_download(ctx); });
  if (second_call.wait_for(30s) != std::future_status::ready) {
    // The bundles are released before leaving, because a future from std::async waits in its
    // destructor for its call to end.
    feed_->release_bundles();
    FAIL() << "the second call waited for the first";
  }
  // A zero wait only polls: a timeout means that the first call is still running.
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the first call ended before the bundle came";
  auto second = second_call.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "An update download is already in progress");
  EXPECT_EQ(pages_.events().size(), events_before) << "a refused call emits nothing";

  feed_->release_bundles();
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(handed().empty()) << "a refused call sends no telemetry";
  EXPECT_EQ(feed_->bundle_requests(), 1);

  // Once the first has ended, a new call runs again.
  feed_->set_manifest(feed_->manifest("1.44.30", "none", "unused"));
  // "No update available" rather than "already in progress" shows that the first call gave up its
  // claim when it ended.
  auto third = start_update_download(ctx);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "No update available");
}

// A bundle the shell cannot hold ends in an error status that names the
// size, with the usual rejection and telemetry: refused at once when its
// announced size is past the ceiling, and as soon as it grows past it when it
// comes without one.
TEST_F(FlowsDownload, BundlesPastTheCeilingFailWithTheirSize) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 300'017);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  const std::uint64_t ceiling = 100'000;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with Content-Length" : "without Content-Length");
    // Statuses pile up over both rounds, so the count so far marks where this round's slice
    // begins. The telemetry records are cleared instead.
    const auto earlier = statuses().size();
    {
      std::lock_guard lock(mutex_);
      handed_.clear();
    }
    auto m = feed_->manifest("1.45.0", "lumo.msi", sig);
    // The same bundle through a path that sends it in chunks, without announcing a length.
    if (!announced) m["url"] = feed_->url("/chunked/lumo.msi");
    feed_->set_manifest(m);
    auto ctx = context();
    ctx.tuning.max_bundle_size = ceiling;

    auto r = start_update_download(ctx);
    ASSERT_FALSE(r.ok());
    const auto all = statuses();
    const auto parts = split(std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end()));
    // With a length, 300017 is compared with 100000 before anything is read. Without one, the
    // message gives the sum of the reported pieces, so the piece that crosses the ceiling is still
    // reported before the call fails.
    const std::string expected =
        announced ? "The update bundle is too large: the server announced 300017 bytes, more than the 100000 "
                    "bytes the shell can hold"
                  : "The update bundle is too large: " + std::to_string(parts.sum) +
                        " bytes received, more than the 100000 bytes the shell can hold";
    EXPECT_EQ(r.error(), expected);
    if (announced) {
      EXPECT_TRUE(parts.pieces.empty()) << "no byte of a refused bundle is read";
    } else {
      EXPECT_GT(parts.sum, ceiling);
      // Less than the full bundle: reading stops soon after the ceiling instead of running to the
      // end.
      EXPECT_LT(parts.sum, bundle.size());
      for (const auto& p : parts.pieces) EXPECT_EQ(p["total"], nullptr);
    }
    ASSERT_EQ(parts.after.size(), 1u) << "no ready status";
    EXPECT_EQ(parts.after[0]["category"], "unknown");
    EXPECT_EQ(parts.after[0]["raw"], expected);
    EXPECT_EQ(handed(),
              (std::vector<std::pair<std::string, Fields>>{{"lumo_update_failure", {{"category", "unknown"}}}}));
    EXPECT_TRUE(order_.empty());
    EXPECT_TRUE(std::filesystem::is_empty(tmp_));
  }
  expect_failure_journaled("unknown");
}

// Memory that runs out half-way (here while a piece is reported) ends the
// call like any other failure: an error status, the rejection, telemetry.
TEST_F(FlowsDownload, RunningOutOfMemoryMidDownloadIsAnErrorNotAnAbort) {
  const std::string bundle = lumo::test::bundle_bytes(kMsiMagic, 300'017);
  const auto sig = feed_->add_bundle("lumo.msi", bundle);
  feed_->set_manifest(feed_->manifest("1.45.0", "lumo.msi", sig));
  // Event delivery runs out of memory at the third piece status.
  auto ctx = context();
  int pieces = 0;
  // Counts only statuses with a real piece: the opening one contains "downloaded":0, and is passed
  // over, and the increment comes last so other events do not reach it. The throw comes before the
  // recording, so the third piece is never seen by the page.
  ctx.sink.emit = [&pieces, &pages = pages_](const std::string& event, std::string payload) {
    if (payload.find("\"downloading\"") != std::string::npos &&
        payload.find("\"downloaded\":0,") == std::string::npos && ++pieces == 3)
      throw std::bad_alloc();
    pages.record(event, std::move(payload));
  };

  auto r = start_update_download(ctx);
  ASSERT_FALSE(r.ok());
  const auto parts = split(statuses());
  EXPECT_EQ(parts.pieces.size(), 2u);
  // The byte count in the message equals the two pieces that were recorded; the one whose report
  // failed is not included.
  EXPECT_EQ(r.error(),
            "Not enough memory to hold the update bundle (" + std::to_string(parts.sum) + " bytes received)");
  ASSERT_EQ(parts.after.size(), 1u);
  EXPECT_EQ(parts.after[0]["state"], "error");
  EXPECT_EQ(parts.after[0]["category"], "unknown");
  // The sink works again after its single throw, so the error status gets through and carries the
  // same text as the rejection.
  EXPECT_EQ(parts.after[0]["raw"], r.error());
  EXPECT_EQ(handed(),
            (std::vector<std::pair<std::string, Fields>>{{"lumo_update_failure", {{"category", "unknown"}}}}));
  EXPECT_TRUE(order_.empty());
}

}  // namespace
