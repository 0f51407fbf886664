/*
 * Decides whether self-update is offered and holds an install back while the application is busy.
 * start() checks build, key and feed before it makes the updater, and the updater's later
 * questions are answered from the stored activity callback. A postponed install runs as a
 * coroutine tied to a generation number, so postponed_ tells each waiting task whether it is still
 * the current one.
 */
#include "models/update_controller.h"

#include "models/feed_updater.h"

#include <chrono>

#include <QByteArray>
#include <QPointer>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

namespace pellix::app {
namespace {

constexpr auto kIdleCheckPeriod = std::chrono::seconds(1);

// 31, 32 and 33 bytes all encode to 44 padded Base64 characters, so only the decoded size tells
// them apart. The abort option matters because Qt otherwise skips invalid characters and decodes
// the rest.
bool valid_signing_key(const std::optional<QString>& key) {
  if (!key) return false;
  const auto decoded = QByteArray::fromBase64Encoding(key->toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  return decoded && decoded.decoded.size() == 32;
}

// Installs once the application is idle, looking at once and then every second; ends without
// installing when the controller is gone or a newer wait (or the end of the cycle) replaced it.
QCoro::Task<> wait_until_idle(QPointer<UpdateController> self, std::function<void()> install,
                              std::function<bool(UpdateController&)> idle_and_current,
                              std::function<bool(UpdateController&)> current) {
  while (self && current(*self)) {
    if (idle_and_current(*self)) {
      install();
      co_return;
    }
    auto sleeping = QCoro::sleepFor(kIdleCheckPeriod);
    co_await sleeping;
  }
}

}  // namespace

UpdateController::UpdateController(MakeFramework make_framework, QObject* parent)
    : ObservedModel(parent), make_framework_(std::move(make_framework)) {}

UpdateController::~UpdateController() = default;

void UpdateController::start(Activity activity, bridge::AppEnvironment environment,
                             const UpdaterInfo& info) {
  if (controller_) return;
  if (environment == bridge::AppEnvironment::local) return;
  if (!valid_signing_key(info.public_key)) return;
  if (!info.feed_url || !allowed_update_url(QUrl(*info.feed_url))) return;
  // Stored before the updater is made and started, because idle() counts a missing callback as
  // busy.
  activity_ = std::move(activity);
  if (!make_framework_) return;
  auto framework = make_framework_(*this);
  if (!framework || !framework->start()) return;
  // Kept only after a successful start, so a failed attempt leaves controller_ empty and start()
  // can be called again.
  controller_ = std::move(framework);
  assign(is_available_, true);
}

void UpdateController::check_for_updates() {
  if (controller_) controller_->check_for_updates();
}

bool UpdateController::postpone_relaunch(std::function<void()> install) {
  if (idle()) {
    assign(installing_, true);
    return false;
  }
  // A new number makes any earlier wait stale: its next look finds another value in postponed_ and
  // ends without installing.
  const std::uint64_t generation = ++generation_;
  postponed_ = generation;
  wait_until_idle(
      QPointer<UpdateController>(this), std::move(install),
      [generation](UpdateController& controller) {
        if (controller.postponed_ != generation || !controller.idle()) return false;
        // Cleared, with installing_ set, before the install callback runs, so the callback already
        // sees the installing state.
        controller.postponed_.reset();
        controller.assign(controller.installing_, true);
        return true;
      },
      [generation](UpdateController& controller) {
        return controller.postponed_ == generation;
      });
  return true;
}

bool UpdateController::allows_relaunch() {
  if (idle()) return true;
  assign(installing_, false);
  return false;
}

void UpdateController::finish_update_cycle() {
  assign(installing_, false);
  postponed_.reset();
  ++generation_;
}

bool UpdateController::refuses_quit() {
  if (!installing_ || idle()) return false;
  assign(installing_, false);
  return true;
}

}  // namespace pellix::app

#include "moc_update_controller.cpp"
