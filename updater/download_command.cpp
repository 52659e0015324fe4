/*
 * Runs one update attempt: it claims a shared flag, checks the feed, stops the backend, then
 * downloads and installs, with later failures both emitted as a status and returned.
 */
#include "updater/download_command.hpp"

namespace lumo::updater {

Result<void> start_update_download(const UpdateContext& ctx) {
  std::atomic<bool>& running = *ctx.download_running;
  // The exchange sets the flag and reads its old value in one step, so one of two simultaneous
  // calls is refused. That call returns before `release` exists and so cannot clear the running
  // call's flag.
  if (running.exchange(true)) return fail(kDownloadInProgress);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{running};

  const auto failed = [&](const std::string& text) -> Result<void> {
    emit_update_status(ctx.shell, classify_update_failure(text, ctx.telemetry));
    return fail(text);
  };

  emit_update_status(ctx.shell, UpdateStatus::downloading(0, std::nullopt));

  auto updater = build_updater(ctx.settings, ctx.env, ctx.options);
  if (!updater) return failed(updater.error());
  auto checked = updater->check();
  if (!checked) return failed(checked.error());
  if (!checked->has_value()) return failed(kNoUpdateAvailable);
  const ReleaseOffer& offer = **checked;

  // Comes after the check, so a failed check or no offer leaves the backend untouched.
  backend::stop_backend(ctx.backend, ctx.stop_settle);

  const std::string version = offer.version;
  auto done = download_and_install(
      offer,
      [&ctx](std::size_t piece, std::optional<std::uint64_t> total) {
        emit_update_status(ctx.shell, UpdateStatus::downloading(piece, total));
      },
      [&ctx, version] { emit_update_status(ctx.shell, UpdateStatus::ready(version)); },
      ctx.installer);
  if (!done) return failed(done.error());
  return {};
}

}  // namespace lumo::updater
