#pragma once
// The page command that downloads the newest release and hands it to the
// installer, reporting progress and failures as update statuses.
#include "common/result.hpp"
#include "updater/flows/update_context.hpp"

namespace lumo::updater {

inline constexpr const char* kNoUpdateAvailable = "No update available";
inline constexpr const char* kDownloadInProgress = "An update download is already in progress";

// Runs on the calling task. Statuses: "downloading" (0, null) first, one
// "downloading" per piece, "ready" after the last; every failure is
// classified, emitted as an error status and returned with the same text.
// The backend is stopped before any byte of the bundle is requested. A call
// while another runs fails at once with kDownloadInProgress, with no status
// and no telemetry. In the product a successful call does not return: the
// installer hand-off ends the process.
Result<void> start_update_download(const UpdateContext& ctx);

}  // namespace lumo::updater
