#pragma once

// The manual subsystem's own state: the admission lock it shares with the AI side, the installed
// document provider, the table of running manual work (file imports and analysis jobs, each with
// its owner and its cancellation) and the bookkeeping of media removals.
//
// Lock order: the admission lock, then any one of the other mutexes, then the library's
// connection mutex. Each of the other mutexes is held for one lookup or update only.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "inference/foreign_manual_document_provider.h"
#include "jobs/job_request.h"
#include "records/activity_records.h"
#include "storage/kept_manual_works.h"

namespace pellix::engine {
class EngineState;
}  // namespace pellix::engine

namespace pellix::manual {

struct ManualWorkEntry {
  std::string owner_id;
  bool import = false;  // a file import (keyed by attachment id), else an analysis job
  jobs::JobCancellation cancellation;
};

class ManualState {
 public:
  // `admission` is the AI side's admission lock, so manual changes and AI admissions never
  // interleave.
  explicit ManualState(std::shared_ptr<std::mutex> admission) : admission_(std::move(admission)) {}
  ManualState(const ManualState&) = delete;
  ManualState& operator=(const ManualState&) = delete;

  std::mutex& admission() const { return *admission_; }

  // The executions of an owner's analysis plans, as the planning service builds them; set once at
  // open, before any call. Without it a snapshot lists none.
  using Executions = std::function<std::expected<std::vector<records::AnalysisExecutionSnapshot>,
                                                 engine::EngineError>(engine::EngineState&,
                                                                      std::string_view)>;
  Executions executions;

  std::shared_ptr<engine::ForeignManualDocumentProvider> provider() const;
  // Returns the previous provider, to be released outside every lock.
  std::shared_ptr<engine::ForeignManualDocumentProvider> set_provider(
      std::shared_ptr<engine::ForeignManualDocumentProvider> provider);

  void add_work(std::string key, ManualWorkEntry entry);
  void remove_work(std::string_view key);
  bool has_work() const;
  // The running work's keys with their entries, as one look at the table.
  std::map<std::string, ManualWorkEntry, std::less<>> work() const;
  bool is_running(std::string_view key) const;
  // Cancels the one running work under `key`; false when none runs.
  bool cancel(std::string_view key);
  // Cancels the owner's work (only its imports when `imports_only`) and returns the settle flags
  // to wait on.
  std::vector<jobs::SettleReceiver> cancel_work(std::string_view owner_id, bool imports_only);
  // Cancels every running work (the engine's shutdown).
  std::vector<jobs::SettleReceiver> cancel_all();

  // A removal job per owner at a time; an owner whose removal failed is not tried again while
  // the engine runs.
  bool begin_removal(const std::string& owner_id);
  void end_removal(const std::string& owner_id, bool failed);
  bool removal_running(std::string_view owner_id) const;

  // The open jobs as the dispatch passes read them; only under the admission lock.
  store::KeptManualWorks& open_works() { return open_works_; }

 private:
  const std::shared_ptr<std::mutex> admission_;
  store::KeptManualWorks open_works_;  // guarded by *admission_

  mutable std::mutex provider_mutex_;
  std::shared_ptr<engine::ForeignManualDocumentProvider> provider_;  // guarded by provider_mutex_

  mutable std::mutex work_mutex_;
  std::map<std::string, ManualWorkEntry, std::less<>> work_;  // guarded by work_mutex_

  mutable std::mutex removal_mutex_;
  std::set<std::string, std::less<>> removing_;         // guarded by removal_mutex_
  std::set<std::string> failed_removals_;  // guarded by removal_mutex_
};

}  // namespace pellix::manual
