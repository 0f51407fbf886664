#include "platform/screen/screenshot_coordinator.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <QThreadPool>
#include <vector>

#include "bridge/pool_task.h"
#include "platform/screen/screen_engine_calls.h"

// Every awaited task or future is first kept in a named variable, and so is its result, also when
// it is not used: GCC 12 can destroy the temporaries of a full expression holding a co_await twice.

namespace pellix::platform::screen {

using app::Cancelled;
using app::CaptureError;
using app::CaptureFailure;
using app::CaptureResult;

struct ScreenSnapshotCoordinator::Impl {
  bridge::EngineClient* client = nullptr;
  std::shared_ptr<ScreenFrameStore> frames;
  std::shared_ptr<ScreenBackend> backend;
  FrameSubmitter submit_frame;

  bool running = false;
  bool cancelled = false;
  int cancellations_in_flight = 0;
  bool closing = false;
  // The engine's item of the running request, from the moment it exists.
  std::optional<std::string> owner;
  // The running request's picture is in the engine (stored, or taken for an item kept only for
  // its analysis): until then a failure leaves nothing worth an item.
  bool pictured = false;
  std::shared_ptr<ScreenRequestControl> control;
  // cancel() calls waiting for the running request to end, in arrival order.
  std::vector<std::shared_ptr<QPromise<void>>> waiters;

  // The request's steps; a failure leaves the clean-up to abandon().
  QCoro::Task<app::Async<ScreenSnapshotResult>> perform(bridge::ScreenStart start,
                                                        TargetPointer target);
  QCoro::Task<app::Async<ScreenSnapshotResult>> abandon(CaptureFailure failure);

  bool stale() const { return cancelled || closing || (control && control->invalidated()); }

  void finish() {
    running = false;
    owner.reset();
    control.reset();
    auto taken = std::exchange(waiters, {});
    for (auto& waiter : taken) waiter->finish();
  }
};

std::shared_ptr<ScreenSnapshotCoordinator> ScreenSnapshotCoordinator::create(
    bridge::EngineClient* client, std::shared_ptr<ScreenFrameStore> frames,
    std::shared_ptr<ScreenBackend> backend, FrameSubmitter submit_frame) {
  std::shared_ptr<ScreenSnapshotCoordinator> made(new ScreenSnapshotCoordinator());
  made->impl_ = std::make_unique<Impl>();
  made->impl_->client = client;
  made->impl_->frames = std::move(frames);
  made->impl_->backend = std::move(backend);
  made->impl_->submit_frame = std::move(submit_frame);
  return made;
}

ScreenSnapshotCoordinator::~ScreenSnapshotCoordinator() = default;

CaptureFailure backend_failure(const std::string& error) {
  if (is_sharing_declined(error)) return app::SharingDeclined{};
  return CaptureError{error};
}

bool ScreenSnapshotCoordinator::closing() const { return impl_->closing; }

void ScreenSnapshotCoordinator::reopen() { impl_->closing = false; }

QCoro::Task<app::Async<ScreenSnapshotResult>> ScreenSnapshotCoordinator::capture(
    bridge::ScreenStart start, std::shared_ptr<ScreenRequestControl> control,
    TargetPointer target) {
  auto self = shared_from_this();
  Impl& s = *impl_;
  if (!start.snapshot || s.running || s.closing || s.cancellations_in_flight > 0 || !control ||
      control->invalidated() || !target) {
    co_return std::unexpected(CaptureFailure(Cancelled{}));
  }
  s.control = std::move(control);
  s.running = true;
  s.cancelled = false;
  s.pictured = false;
  auto performing = s.perform(std::move(start), std::move(target));
  auto performed = co_await performing;
  if (performed.result) {
    s.finish();
    co_return performed;
  }
  auto abandoning = s.abandon(performed.result.error());
  auto abandoned = co_await abandoning;
  co_return abandoned;
}

QCoro::Task<app::Async<ScreenSnapshotResult>> ScreenSnapshotCoordinator::Impl::perform(
    bridge::ScreenStart start, TargetPointer target) {
  const auto cancelled_result = [] { return std::unexpected(CaptureFailure(Cancelled{})); };
  auto starting = start_screen(client, start);
  auto started = co_await starting;
  if (!started) co_return std::unexpected(CaptureFailure(started.error()));
  const bridge::CaptureItem item = *started;
  owner = item.id;
  if (stale()) co_return cancelled_result();

  auto shooting = bridge::run_on(*QThreadPool::globalInstance(), [backend = backend, target] {
    return backend->screenshot(*target, target->stream_configuration(false));
  });
  auto shot = co_await shooting;
  if (!shot) co_return std::unexpected(backend_failure(shot.error()));
  if (stale()) co_return cancelled_result();
  const ScreenImage image = *shot;

  if (item.save_behavior != bridge::SaveBehavior::discard) {
    auto encoding =
        bridge::run_on(*QThreadPool::globalInstance(), [image] { return png_data(image); });
    auto encoded = co_await encoding;
    if (!encoded) co_return std::unexpected(CaptureFailure(CaptureError{encoded.error()}));
    if (stale()) co_return cancelled_result();
    auto storing = store_screen_image(client, item.id, std::move(*encoded));
    auto stored = co_await storing;
    if (!stored) co_return std::unexpected(CaptureFailure(stored.error()));
  }
  pictured = true;
  if (stale()) co_return cancelled_result();

  // The analysis: a failure here leaves the screenshot itself a success.
  std::optional<std::string> analysis_error;
  if (submit_frame) {
    auto copy = deep_copy(image);
    if (!copy) {
      analysis_error = copy.error();
    } else {
      const std::string handle = frames->store(std::move(*copy), item.id);
      auto submitting = submit_frame(screen_frame(item, 1, 0, handle));
      auto submitted = co_await submitting;
      if (!submitted) analysis_error = submitted.error().message();
    }
  }
  frames->retire(item.id);
  if (stale()) co_return cancelled_result();

  auto finishing = finish_screen(client, item.id, 0, std::nullopt);
  auto finished = co_await finishing;
  if (!finished) co_return std::unexpected(CaptureFailure(finished.error()));
  if (stale()) co_return cancelled_result();
  co_return ScreenSnapshotResult{std::move(*finished), std::move(analysis_error)};
}

QCoro::Task<app::Async<ScreenSnapshotResult>> ScreenSnapshotCoordinator::Impl::abandon(
    CaptureFailure failure) {
  if (owner) {
    const std::string id = *owner;
    // A screenshot that never reached the engine leaves no item: there is no picture to keep,
    // review or ask about, and the failure is said in the window instead.
    if (cancelled || closing || !pictured || app::is_cancelled(failure)) {
      auto discarding = discard_capture(client, id);
      auto discarded = co_await discarding;
      (void)discarded;
    } else {
      auto finishing = finish_screen(client, id, 0, app::description(failure));
      auto finished = co_await finishing;
      (void)finished;
    }
    frames->retire(id);
  }
  finish();
  if (cancelled || closing) co_return std::unexpected(CaptureFailure(Cancelled{}));
  co_return std::unexpected(std::move(failure));
}

QCoro::Task<> ScreenSnapshotCoordinator::cancel() {
  auto self = shared_from_this();
  Impl& s = *impl_;
  ++s.cancellations_in_flight;
  s.cancelled = true;
  if (s.control) s.control->invalidate();
  if (s.owner) {
    // Discarded at once; the request discards it again when it notices, which does no harm.
    auto discarding = discard_capture(s.client, *s.owner);
    auto discarded = co_await discarding;
    (void)discarded;
  }
  if (s.running) {
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    s.waiters.push_back(waiter);
    QFuture<void> ended = waiter->future();
    co_await ended;
  }
  --s.cancellations_in_flight;
}

QCoro::Task<> ScreenSnapshotCoordinator::close() {
  impl_->closing = true;
  auto cancelling = cancel();
  co_await cancelling;
}

}  // namespace pellix::platform::screen
