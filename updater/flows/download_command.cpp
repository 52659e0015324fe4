/*
 * Runs one update download at a time, from a new feed check to the installer hand-off.
 * start_update_download claims the shared flag, lets run_download do the steps, and turns every
 * failure or exception into a returned error. The failed callback links the two: it classifies a
 * text, emits the status and returns that text.
 */
#include "updater/flows/download_command.hpp"

#include <exception>
#include <new>

namespace lumo::updater {
namespace {

Result<void> run_download(const UpdateContext& ctx, const std::function<Result<void>(const std::string&)>& failed) {
  emit_update_status(ctx.sink, UpdateStatus::downloading(0, std::nullopt));

  auto updater = build_updater(ctx.config, ctx.program, ctx.tuning);
  if (!updater) return failed(updater.error());
  auto checked = updater->check();
  if (!checked) return failed(checked.error());
  // This text matches no keyword group, so the page sees it as category "unknown".
  if (!checked->has_value()) return failed(kNoUpdateAvailable);
  const ReleaseOffer& offer = **checked;

  // Comes after the offer is known, so a failed check or a missing update leaves the backend
  // running.
  if (ctx.sink.stop_backend) ctx.sink.stop_backend();

  const std::string version = offer.version;
  // Whether the hand-off ran the exit clean-up: the window is gone then, and
  // a launch that failed after it must bring the program back.
  bool cleaned_up = false;
  ReleaseOffer handed = offer;
  // Captures a local by reference, so this callback must not be called after run_download returns.
  handed.before_exit = [&cleaned_up, &ctx] {
    cleaned_up = true;
    if (ctx.sink.before_exit) ctx.sink.before_exit();
  };
  auto done = download_and_install(
      handed,
      [&ctx](std::size_t piece, std::optional<std::uint64_t> total) {
        emit_update_status(ctx.sink, UpdateStatus::downloading(piece, total));
      },
      [&ctx, version] { emit_update_status(ctx.sink, UpdateStatus::ready(version)); }, ctx.installer);
  if (!done) {
    // The failure is emitted before the program is brought back.
    auto reported = failed(done.error());
    if (cleaned_up && ctx.come_back) ctx.come_back();
    return reported;
  }
  return {};
}

}  // namespace

Result<void> start_update_download(const UpdateContext& ctx) {
  std::atomic<bool>& running = *ctx.download_running;
  // The exchange tests and sets in one step, so of two simultaneous calls only one gets past.
  if (running.exchange(true)) return fail(kDownloadInProgress);
  // Clears the flag on every way out, exceptions included; it is created after the claim, so a
  // refused call cannot clear the running one's flag.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{running};

  const auto failed = [&](const std::string& text) -> Result<void> {
    emit_update_status(ctx.sink, classify_update_failure(text, ctx.telemetry, feed_host(ctx.config)));
    return fail(text);
  };

  // Whatever the steps let out still ends as a failure the page is told of.
  std::string text;
  try {
    return run_download(ctx, failed);
  } catch (const std::bad_alloc&) {
    text = "Not enough memory for the update";
  } catch (const std::exception& e) {
    text = std::string("The update failed unexpectedly: ") + e.what();
  } catch (...) {
    text = "The update failed unexpectedly";
  }
  try {
    return failed(text);
  } catch (...) {
    // Reporting itself threw; the caller still gets the failure text.
    return fail(text);
  }
}

}  // namespace lumo::updater
