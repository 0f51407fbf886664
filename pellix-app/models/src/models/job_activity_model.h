#pragma once

// The interface's picture of the engine's jobs: the last job activity read and the issue of the
// last failed read. Job events come in bursts, so a request only sets a flag; one loop reads
// 100 ms later and once more only for requests that came meanwhile. Of overlapping reads only
// the one started last applies its outcome. Lives on the GUI thread.

#include <cstdint>
#include <optional>

#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroTask>

#include "bridge/engine_client.h"
#include "models/job_activity_labels.h"
#include "models/observed_model.h"
#include "models/presentation_issue.h"

namespace pellix::app {

class JobActivityModel : public ObservedModel {
  Q_OBJECT

 public:
  using ObservedModel::ObservedModel;

  const std::optional<bridge::JobActivitySnapshot>& snapshot() const { return snapshot_; }
  // Raised whenever another snapshot is stored: a view compares numbers, not whole queues.
  std::uint64_t snapshot_revision() const { return snapshot_revision_; }
  const std::optional<PresentationIssue>& error() const { return error_; }
  // The whole activity in one line, for the job status button and the popover's overview.
  TextRef footer_text() const { return job_activity_footer(snapshot_, error_.has_value()); }
  bool closed() const { return closed_; }
  bool needs_refresh() const { return needs_refresh_; }
  // A refresh loop runs.
  bool refreshing() const { return refresh_task_.has_value(); }

  // Reads from `client` from now on; a read in flight is dropped and a closed model reads
  // again. Starts no read.
  void attach(bridge::JobActivityClient* client);
  // No engine will answer (it could not be started): the activity shows as unavailable, with
  // `issue`, until a read after the next attach succeeds.
  void set_unavailable(PresentationIssue issue);
  // One read now; it returns once its outcome is applied or dropped.
  QCoro::Task<> refresh();
  // Asks for a read 100 ms from now; requests before that read starts share it.
  void request_refresh();
  // Stops all reading: a read in flight is dropped and the refresh loop, if any, ends (a
  // sleeping one at once, without a read) before this returns.
  QCoro::Task<> close();

 private:
  static QCoro::Task<> refresh_loop(QPointer<JobActivityModel> self, std::uint64_t loop);

  std::optional<bridge::JobActivitySnapshot> snapshot_;
  std::uint64_t snapshot_revision_ = 0;
  std::optional<PresentationIssue> error_;
  bridge::JobActivityClient* client_ = nullptr;
  std::int64_t revision_ = 0;  // advanced by every read, attach and close
  std::optional<QCoro::Task<>> refresh_task_;
  std::uint64_t loop_ = 0;  // the running loop's number; advancing it cancels that loop
  QPointer<QTimer> sleep_;  // the running loop's sleep, woken early by a close
  bool needs_refresh_ = false;
  bool closed_ = false;
};

}  // namespace pellix::app
