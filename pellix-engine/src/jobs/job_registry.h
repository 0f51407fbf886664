#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/engine_error.h"
#include "events/event_bus.h"
#include "jobs/job_kind.h"
#include "jobs/job_request.h"
#include "base/work_signal.h"
#include "runtime/cancellation_token.h"
#include "runtime/oneshot.h"
#include "scheduling/scheduler.h"

namespace pellix::jobs {

inline constexpr std::string_view kInvalidPolicyText = "Invalid execution group policy";
inline constexpr std::string_view kUnrelatedParentText = "Unrelated parent job";
inline constexpr std::string_view kParentSettledText = "Parent job has already settled";
inline constexpr std::string_view kNoMediaReservationText =
    "Parent does not own a media IO reservation";
inline constexpr std::string_view kBlockingOnRuntimeText =
    "A job cannot be awaited synchronously on an engine worker";

// Labels of why a job waits, as the job-activity document reads them.
inline constexpr std::string_view kWaitingExecutionCapacity = "execution_capacity";

using Clock = std::chrono::steady_clock;

class JobRegistry;

// Whoever drives a job holds a handle. Copies share one guard: when the last copy goes, the job
// settles (its record leaves the registry and its settle flag turns true). A child's handle holds
// a copy of its parent's, so a parent settles only after all of its children.
class JobHandle {
 public:
  std::uint64_t id() const;
  const runtime::CancellationToken& token() const;
  // Copies of the job's token and settle-flag sender, for work the job starts.
  JobCancellation cancellation() const;
  bool is_settled() const;
  // Returns once the flag is true, or once nobody could set it any more.
  asio::awaitable<void> wait_settled() const;
  const std::shared_ptr<JobRegistry>& registry() const;
  // Copies alive (tests of the settle rule).
  long use_count() const { return guard_.use_count(); }

 private:
  friend class JobRegistry;
  struct Guard;
  explicit JobHandle(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
  std::shared_ptr<Guard> guard_;
};

struct JobHandle::Guard {
  std::shared_ptr<JobRegistry> registry;
  std::uint64_t id = 0;
  runtime::CancellationToken token;
  SettleSender settled;
  std::optional<JobHandle> parent;
  ~Guard();
};

inline std::uint64_t JobHandle::id() const { return guard_->id; }
inline const runtime::CancellationToken& JobHandle::token() const { return guard_->token; }
inline JobCancellation JobHandle::cancellation() const { return {guard_->token, guard_->settled}; }
inline bool JobHandle::is_settled() const { return guard_->settled.borrow(); }
inline const std::shared_ptr<JobRegistry>& JobHandle::registry() const { return guard_->registry; }

// What a job body gets besides its request.
struct JobContext {
  JobHandle handle;
};

// The answer of one job; closed without a value when the job task went without answering.
using JobReply = runtime::OneshotReceiver<JobResult>;

// One row of the registry as the job-activity view reads it.
struct JobSnapshot {
  std::optional<std::uint64_t> parent;
  std::string owner;
  std::optional<std::string> external_id;
  std::uint64_t id = 0;
  std::optional<std::string_view> waiting_on;
  bool media_io_borrowed = false;
  bool admitted = false;
  bool ready = false;
  ExecutionGroup group{};
  JobPhase phase{};
  JobKind kind{};
};

struct ExecutionPolicy {
  std::optional<std::uint32_t> capacity;
  std::optional<Clock::duration> period;
};

// The result of register_video_job: the live job of the owner it attached to, or a new one.
struct VideoJob {
  std::optional<JobHandle> created;  // set when a new job was registered
  JobCancellation cancellation;      // the job's pair either way
};

// The engine's book of background work: every job is registered here before it runs, waits here
// for admission into its execution group, and leaves when its last handle goes.
//
// One mutex guards the id counter, the records and the closed flag. It is held only for map
// work, never across a suspension, and the only lock taken under it is the scheduler's. The work
// signal and the job-activity event are sent after it is released.
class JobRegistry : public std::enable_shared_from_this<JobRegistry> {
 public:
  // Runs the body of a started job. The engine hands in its job runner; it never fails, its
  // body reports through the JobResult.
  // Taken by reference so that the call hands the request on to the body's frame in one move.
  using Runner = std::function<asio::awaitable<JobResult>(JobRequest&&, JobContext&&)>;

  static std::shared_ptr<JobRegistry> create(asio::io_context::executor_type executor,
                                             WorkSignal signal, events::EventBus bus,
                                             std::shared_ptr<scheduling::Scheduler> scheduler,
                                             Runner runner);
  // Replaces the group policies (tests of the period and policy rules).
  void set_policy(ExecutionGroup group, ExecutionPolicy policy);

  // Registers the request's job and starts a task that waits for admission, runs the body and
  // answers through the reply.
  std::expected<JobReply, engine::EngineError> submit(JobRequest request);
  // Runs the request as the job of an already registered handle.
  JobReply spawn(JobHandle handle, JobRequest request);
  // submit, then the job's own result; Closed when the job task went without answering.
  asio::awaitable<JobResult> run(JobRequest request);
  // Awaits the reply, then the settle flag.
  static asio::awaitable<JobResult> run_settled(JobReply reply, SettleReceiver settled);
  // For threads outside the runtime: blocks until the job's result arrives.
  JobResult submit_blocking(JobRequest request);

  std::expected<JobHandle, engine::EngineError> register_job(std::string_view owner, JobKind kind,
                                                             JobCancellation cancellation,
                                                             std::optional<std::string> external_id = std::nullopt);
  std::expected<VideoJob, engine::EngineError> register_video_job(std::string_view owner,
                                                                  JobKind kind);

  // Admission.
  bool try_admit(std::uint64_t id);
  asio::awaitable<void> acquire(JobHandle handle);
  void requeue(const JobHandle& handle, JobKind kind);
  std::optional<std::pair<JobHandle, scheduling::SchedulerPermit>> try_start_analysis_job(
      std::string_view owner, std::string_view external_id, JobKind kind,
      JobCancellation cancellation);
  // `shared`: the scheduler request the job joins instead of its own external id's.
  asio::awaitable<std::optional<scheduling::SchedulerPermit>> acquire_analysis(
      JobHandle handle, std::string external_id,
      std::optional<scheduling::SchedulerRequest> shared = std::nullopt);
  // Runs the request as the job of a handle that try_start_analysis_job admitted: no further
  // admission; the scheduler's permit is held until the body ends.
  JobReply run_admitted(JobHandle handle, scheduling::SchedulerPermit permit, JobRequest request);
  std::optional<Clock::time_point> group_deadline(ExecutionGroup group) const;

  // Parent and child jobs.
  std::expected<JobHandle, engine::EngineError> reserve_child_media_io(
      const JobHandle& parent, std::string_view owner, JobKind kind, JobCancellation cancellation);
  asio::awaitable<JobResult> run_child(JobHandle parent, JobRequest request);

  void set_job_state(const JobHandle& handle, JobPhase phase);
  void mark_ready(const JobHandle& handle);
  void set_external_id(const JobHandle& handle, std::string_view external_id);
  bool has_job(std::string_view owner, JobKind kind) const;
  void cancel_owner(std::string_view owner);
  // Cancels every registered job (the engine's shutdown, once its grace period ran out).
  void cancel_all();
  void close();
  bool is_closed() const;
  // Returns once every registered job has one of `kinds` (an empty list: no job at all), or
  // with false once `deadline` passed.
  asio::awaitable<bool> wait_drained(std::vector<JobKind> kinds,
                                     std::optional<Clock::time_point> deadline = std::nullopt);

  // The version to wait from with the work signal (`watch`).
  std::uint64_t watch() const { return signal_.version(); }
  void publish_activity() const;
  std::vector<JobSnapshot> snapshot() const;
  std::size_t job_count() const;

  const WorkSignal& work_signal() const { return signal_; }
  asio::io_context::executor_type executor() const { return executor_; }

  JobRegistry(asio::io_context::executor_type executor, WorkSignal signal, events::EventBus bus,
              std::shared_ptr<scheduling::Scheduler> scheduler, Runner runner);

 private:
  friend struct JobHandle::Guard;
  struct JobRecord {
    // Made with the job's own token and settle flag: a record never makes (and drops) its own.
    explicit JobRecord(const JobCancellation& job)
        : cancellation(job.token), settled(job.settled) {}

    std::optional<std::uint64_t> parent;
    std::string owner;
    std::optional<std::string> external_id;
    std::optional<std::string_view> waiting_on;
    bool media_io_borrowed = false;
    bool admitted = false;
    bool ready = false;
    ExecutionGroup group{};
    JobPhase phase = JobPhase::kWaiting;
    JobKind kind{};
    // When the job may be admitted; kDueAtOnce for a job of a group without a period.
    Clock::time_point deadline = kDueAtOnce;
    std::optional<Clock::duration> period;
    runtime::CancellationToken cancellation;
    SettleSender settled;
  };

  // register_job without publishing activity; the caller publishes. With `admitted` the job is
  // also marked ready and tried for admission under the same lock, the answer stored there.
  std::expected<JobHandle, engine::EngineError> register_quietly(
      std::string_view owner, JobKind kind, JobCancellation cancellation,
      std::optional<std::string> external_id, bool* admitted = nullptr);
  // A deadline every job has passed: the clock need not be read to compare with it.
  static constexpr Clock::time_point kDueAtOnce = Clock::time_point::min();
  // The time of one admission decision, read from the clock at most once and only when a
  // deadline other than kDueAtOnce is compared with it: most jobs have none.
  class DecisionTime {
   public:
    Clock::time_point get() {
      if (!now_) now_ = Clock::now();
      return *now_;
    }
    // Whether `deadline` has not come yet.
    bool before(Clock::time_point deadline) { return deadline != kDueAtOnce && get() < deadline; }

   private:
    std::optional<Clock::time_point> now_;
  };
  using Jobs = std::map<std::uint64_t, JobRecord>;
  // try_admit's decision, under mutex_.
  bool admit_locked(std::uint64_t id, DecisionTime& now);
  bool admit_locked(Jobs::iterator found, DecisionTime& now);
  // Marks the job ready and tries it, under mutex_.
  bool ready_and_admit_locked(Jobs::iterator found);
  // How a started task comes to run its body: through the scheduler, on the spot (admitted by
  // whoever started it), or after a wait from the signal version read before the first try.
  struct TaskAdmission {
    bool by_scheduler = false;
    bool admitted = false;
    std::uint64_t seen = 0;
  };
  // Whether the scheduler, rather than the job's group, admits the request's job.
  bool admitted_by_scheduler(const JobRequest& request) const;
  // acquire in two parts: the first try, which marks the job ready, and the wait after a
  // refusal, from the signal version read before that try.
  bool ready_and_try_admit(std::uint64_t id);
  asio::awaitable<void> wait_admission(JobHandle handle, std::uint64_t seen);
  void send_activity_event() const;
  // publish_activity for a change that only the registry's own waiters act on (a job registered,
  // ready or admitted): every waiter wakes, but the work signal brings no news.
  void publish_bookkeeping() const;
  void settle(std::uint64_t id);
  JobReply start_task(JobHandle handle, JobRequest&& request, TaskAdmission admission);
  static asio::awaitable<void> execute(std::shared_ptr<JobRegistry> registry, JobHandle handle,
                                       JobRequest request, runtime::OneshotSender<JobResult> reply,
                                       TaskAdmission admission);
  static asio::awaitable<void> execute_admitted(std::shared_ptr<JobRegistry> registry,
                                                JobHandle handle,
                                                scheduling::SchedulerPermit permit,
                                                JobRequest request,
                                                runtime::OneshotSender<JobResult> reply);
  asio::awaitable<JobResult> run_body(JobRequest request, JobContext context);
  // acquire_analysis for a submitted request with an external id.
  asio::awaitable<std::optional<scheduling::SchedulerPermit>> acquire_analysis_for(
      JobHandle handle, const JobRequest& request);
  JobHandle make_handle(std::uint64_t id, JobCancellation cancellation,
                        std::optional<JobHandle> parent);
  std::optional<Clock::time_point> next_period_deadline(std::optional<Clock::duration> period,
                                                        Clock::time_point now) const;
  // Waits for the first of: a work-signal change after `seen`, the token, the deadline.
  asio::awaitable<void> wait_change(std::uint64_t seen, const runtime::CancellationToken& token,
                                    std::optional<Clock::time_point> deadline);

  const asio::io_context::executor_type executor_;
  const Clock::time_point start_;
  mutable WorkSignal signal_;  // a handle: waking it changes nothing here
  const events::EventBus bus_;
  const std::shared_ptr<scheduling::Scheduler> scheduler_;
  const Runner runner_;

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;                      // guarded by mutex_
  Jobs jobs_;                                      // guarded by mutex_
  bool closed_ = false;                            // guarded by mutex_
  std::map<ExecutionGroup, ExecutionPolicy> policies_;  // guarded by mutex_
};

}  // namespace pellix::jobs
