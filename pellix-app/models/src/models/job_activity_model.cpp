/*
 * Reads the engine's job activity and keeps the latest snapshot and issue, with two counters
 * telling what is still current. A read takes revision_ as its token before it waits, so a later
 * read, attach, set_unavailable or close makes its result stale. loop_ does the same for the loop
 * that request_refresh starts and close ends. The reading coroutines check a QPointer after each
 * wait, since the model may be gone by then.
 */
#include "models/job_activity_model.h"

#include <chrono>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

namespace pellix::app {
namespace {

constexpr auto kCoalescePeriod = std::chrono::milliseconds(100);

}  // namespace

void JobActivityModel::attach(bridge::JobActivityClient* client) {
  ++revision_;
  client_ = client;
  closed_ = false;
}

void JobActivityModel::set_unavailable(PresentationIssue issue) {
  ++revision_;
  client_ = nullptr;
  assign(error_, std::optional(std::move(issue)));
}

QCoro::Task<> JobActivityModel::refresh() {
  if (!client_ || closed_) co_return;
  const std::int64_t token = ++revision_;
  const QPointer<JobActivityModel> self(this);
  auto reading = client_->job_activity();
  auto read = co_await reading;
  if (!self || token != revision_ || closed_) co_return;
  if (read) {
    if (snapshot_ != *read) {
      snapshot_ = std::move(*read);
      ++snapshot_revision_;
      emit changed();
    }
    assign(error_, std::optional<PresentationIssue>());
  } else {
    assign(error_, std::optional(PresentationIssue::from(
                       read.error(), text_ref("Screen", "jobActivity.failure"))));
  }
}

void JobActivityModel::request_refresh() {
  if (closed_) return;
  needs_refresh_ = true;
  if (refresh_task_) return;
  // The coroutine runs at once up to its sleep. That first wait lets the task be stored here
  // before the loop can reach its own reset of refresh_task_.
  refresh_task_.emplace(refresh_loop(QPointer<JobActivityModel>(this), ++loop_));
}

QCoro::Task<> JobActivityModel::refresh_loop(QPointer<JobActivityModel> self, std::uint64_t loop) {
  const auto current = [&] { return self && self->loop_ == loop && !self->closed_; };
  while (current() && self->needs_refresh_) {
    QTimer sleep;
    sleep.setSingleShot(true);
    sleep.start(kCoalescePeriod);
    self->sleep_ = &sleep;
    co_await sleep;
    if (!current()) break;  // cancelled while asleep: no read
    // Cleared before the read, so a request made during it sets the flag again and brings another
    // pass.
    self->needs_refresh_ = false;
    auto reading = self->refresh();
    co_await reading;
  }
  // A close has already taken the loop out; a newer loop keeps its own.
  if (self && self->loop_ == loop) self->refresh_task_.reset();
}

QCoro::Task<> JobActivityModel::close() {
  closed_ = true;
  ++revision_;
  needs_refresh_ = false;
  if (!refresh_task_) co_return;
  // Advanced before the timer is woken, so the loop finds itself cancelled and leaves
  // refresh_task_ alone.
  ++loop_;
  if (sleep_) sleep_->start(0);
  QCoro::Task<> loop = std::move(*refresh_task_);
  refresh_task_.reset();
  co_await loop;
}

}  // namespace pellix::app

#include "moc_job_activity_model.cpp"
