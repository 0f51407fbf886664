#pragma once

// One screenshot from a picked target to a finished capture item: the engine's item, the
// picture, its PNG bytes stored in the engine unless the item is to be discarded after analysis,
// a private copy in the frame store handed to the engine's analysis, and the item finished. One
// request at a time; it can be cancelled while it works (the item is then discarded, as it is
// after any failure before the picture is in the engine) and closed for shutdown. Lives on the GUI
// thread like the screen capture coordinator; encoding and the backend's call run on worker
// threads.

#include <QCoro/QCoroTask>
#include <QFuture>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/capture_records.h"
#include "bridge/engine_client.h"
#include "capture/capture_error.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_frame_store.h"
#include "platform/screen/screen_request_control.h"
#include "platform/screen/screen_target.h"

namespace pellix::platform::screen {

// Hands a stored frame to the engine's analysis; the plan is none when the item's settings ask
// for no output.
using FrameSubmitter =
    std::function<QFuture<bridge::EngineResult<std::optional<bridge::AnalysisPlanSnapshot>>>(
        bridge::ScreenFrame frame)>;

inline constexpr const char* kScreenshotHasNoImageText = "The screenshot did not contain an image";

// A backend's failure as the coordinators report it: the user's refusal in the portal's dialog
// is a declined sharing, anything else an error with the backend's words.
app::CaptureFailure backend_failure(const std::string& error);

struct ScreenSnapshotResult {
  bridge::CaptureItem item;
  // Why the picture could not be handed to the analysis (copy or submission); none when it was,
  // and none when there is no analysis to hand it to: a screenshot not analysed did not fail.
  std::optional<std::string> analysis_error;
};

class ScreenSnapshotCoordinator : public std::enable_shared_from_this<ScreenSnapshotCoordinator> {
 public:
  static std::shared_ptr<ScreenSnapshotCoordinator> create(bridge::EngineClient* client,
                                                           std::shared_ptr<ScreenFrameStore> frames,
                                                           std::shared_ptr<ScreenBackend> backend,
                                                           FrameSubmitter submit_frame);
  ~ScreenSnapshotCoordinator();

  // `start.snapshot` must be true. Cancelled at once while another request runs, a cancel is
  // in flight, the coordinator is closed, or the token is invalidated.
  QCoro::Task<app::Async<ScreenSnapshotResult>> capture(
      bridge::ScreenStart start, std::shared_ptr<ScreenRequestControl> control,
      TargetPointer target);
  // Returns once the running request (if any) has ended, its item discarded.
  QCoro::Task<> cancel();
  // Refuses every request until reopen(), then cancels.
  QCoro::Task<> close();
  void reopen();
  bool closing() const;

 private:
  ScreenSnapshotCoordinator() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::platform::screen
