#include "jobs/job_registry.h"

#include <algorithm>
#include <exception>

#include "jobs/wait_change.h"
#include "runtime/run_blocking.h"
#include "runtime/runtime.h"
#include "runtime/waker.h"

namespace pellix::jobs {
namespace {

using engine::EngineError;

constexpr std::string_view kJobFailedPrefix = "Media worker failed: ";

std::map<ExecutionGroup, ExecutionPolicy> builtin_policies() {
  return {
      {ExecutionGroup::kCapture, {}},
      {ExecutionGroup::kAnalysis, {}},
      {ExecutionGroup::kMediaProcessing, {2, std::nullopt}},
      {ExecutionGroup::kMediaCleanup, {2, std::nullopt}},
  };
}

// The answer of a job body that threw: the failure's text, as the job's owner shows it.
JobResult thrown_job_failure(std::exception_ptr thrown) {
  std::string failure;
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = std::string(runtime::kUnknownFailureText);
  }
  return std::unexpected(EngineError::Storage{std::string(kJobFailedPrefix) + failure});
}

bool invalid_policy(const ExecutionPolicy& policy) {
  return (policy.capacity && *policy.capacity == 0) ||
         (policy.period && *policy.period == Clock::duration::zero());
}

}  // namespace

// ---- JobHandle --------------------------------------------------------------------------------

JobHandle::Guard::~Guard() {
  if (registry) registry->settle(id);
  // The settle flag turns true only after the record is gone, so a waiter woken by it never
  // finds the job still registered.
  settled.send(true);
}

asio::awaitable<void> JobHandle::wait_settled() const {
  auto receiver = guard_->settled.subscribe();
  auto is_true = [](bool value) { return value; };
  co_await receiver.wait_for(is_true);
}

// ---- registry ---------------------------------------------------------------------------------

std::shared_ptr<JobRegistry> JobRegistry::create(asio::io_context::executor_type executor,
                                                 WorkSignal signal, events::EventBus bus,
                                                 std::shared_ptr<scheduling::Scheduler> scheduler,
                                                 Runner runner) {
  return std::make_shared<JobRegistry>(executor, std::move(signal), std::move(bus),
                                       std::move(scheduler), std::move(runner));
}

JobRegistry::JobRegistry(asio::io_context::executor_type executor, WorkSignal signal,
                         events::EventBus bus, std::shared_ptr<scheduling::Scheduler> scheduler,
                         Runner runner)
    : executor_(executor),
      start_(Clock::now()),
      signal_(std::move(signal)),
      bus_(std::move(bus)),
      scheduler_(std::move(scheduler)),
      runner_(std::move(runner)),
      policies_(builtin_policies()) {}

void JobRegistry::set_policy(ExecutionGroup group, ExecutionPolicy policy) {
  std::lock_guard lock(mutex_);
  policies_[group] = policy;
}

void JobRegistry::send_activity_event() const { bus_.publish(events::EventKind::kJobActivity); }

void JobRegistry::publish_activity() const {
  signal_.notify();
  send_activity_event();
}

void JobRegistry::publish_bookkeeping() const {
  signal_.notify_bookkeeping();
  send_activity_event();
}

std::optional<Clock::time_point> JobRegistry::next_period_deadline(
    std::optional<Clock::duration> period, Clock::time_point now) const {
  if (!period) return std::nullopt;
  if (*period == Clock::duration::zero()) return now;
  using Ns = std::chrono::nanoseconds;
  const __int128 elapsed = std::chrono::duration_cast<Ns>(now - start_).count();
  const __int128 length = std::chrono::duration_cast<Ns>(*period).count();
  const __int128 ahead = length - (elapsed % length);
  const __int128 limit = std::chrono::duration_cast<Ns>(Clock::time_point::max() - now).count();
  if (ahead > limit) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(Ns(static_cast<std::int64_t>(ahead)));
}

std::optional<Clock::time_point> JobRegistry::group_deadline(ExecutionGroup group) const {
  std::optional<Clock::duration> period;
  {
    std::lock_guard lock(mutex_);
    period = policies_.at(group).period;
  }
  return next_period_deadline(period, Clock::now());
}

JobHandle JobRegistry::make_handle(std::uint64_t id, JobCancellation cancellation,
                                   std::optional<JobHandle> parent) {
  return JobHandle(
      std::make_shared<JobHandle::Guard>(shared_from_this(), id, std::move(cancellation.token),
                                         std::move(cancellation.settled), std::move(parent)));
}

std::expected<JobHandle, EngineError> JobRegistry::register_job(
    std::string_view owner, JobKind kind, JobCancellation cancellation,
    std::optional<std::string> external_id) {
  auto handle = register_quietly(owner, kind, std::move(cancellation), std::move(external_id));
  if (handle) publish_bookkeeping();
  return handle;
}

std::expected<JobHandle, EngineError> JobRegistry::register_quietly(
    std::string_view owner, JobKind kind, JobCancellation cancellation,
    std::optional<std::string> external_id, bool* admitted) {
  const auto group = group_of(kind);
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    const auto policy = policies_.at(group);
    if (invalid_policy(policy)) {
      lock.unlock();
      cancellation.settled.send(true);
      return std::unexpected(EngineError::InvalidInput{std::string(kInvalidPolicyText)});
    }
    if (closed_) {
      lock.unlock();
      cancellation.settled.send(true);
      return std::unexpected(EngineError::Closed{});
    }
    id = ++next_id_;
    JobRecord record(cancellation);
    record.owner = std::string(owner);
    record.external_id = std::move(external_id);
    record.waiting_on = kWaitingExecutionCapacity;
    record.group = group;
    record.kind = kind;
    if (policy.period) {
      const auto now = Clock::now();
      record.deadline = next_period_deadline(policy.period, now).value_or(now);
    }
    record.period = policy.period;
    auto placed = jobs_.emplace_hint(jobs_.end(), id, std::move(record));
    if (admitted != nullptr) *admitted = ready_and_admit_locked(placed);
  }
  return make_handle(id, std::move(cancellation), std::nullopt);
}

std::expected<VideoJob, EngineError> JobRegistry::register_video_job(std::string_view owner,
                                                                     JobKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(EngineError::Closed{});
    for (const auto& [id, record] : jobs_) {
      if (record.owner == owner &&
          (record.kind == JobKind::kAssembleVideo || record.kind == JobKind::kRecoverVideo) &&
          !record.settled.borrow()) {
        return VideoJob{std::nullopt, JobCancellation{record.cancellation, record.settled}};
      }
    }
  }
  // A registration racing this one between the scan and here is harmless: both register, and
  // the second save finds the first one's result.
  JobCancellation fresh;
  auto handle = register_job(owner, kind, fresh);
  if (!handle) return std::unexpected(handle.error());
  return VideoJob{std::move(*handle), fresh};
}

void JobRegistry::settle(std::uint64_t id) {
  // Taken out whole and dropped after the lock: its copies of the token and the settle flag go
  // without holding up the registry.
  Jobs::node_type gone;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    if (found != jobs_.end()) gone = jobs_.extract(found);
  }
  if (gone) {
    const auto& record = gone.mapped();
    // A capture job frees no slot the AI work waits for; what its end changes for that work
    // (the running captures) is read directly by the loops that care.
    if (record.group == ExecutionGroup::kCapture) {
      signal_.touch_bookkeeping(record.owner);
    } else {
      signal_.touch(record.owner);
    }
    send_activity_event();
  } else {
    publish_activity();
  }
}

// ---- submitting and running ---------------------------------------------------------------------

bool JobRegistry::admitted_by_scheduler(const JobRequest& request) const {
  return scheduler_ && group_of(request_kind(request)) == ExecutionGroup::kAnalysis &&
         request_external_id_ptr(request) != nullptr;
}

std::expected<JobReply, EngineError> JobRegistry::submit(JobRequest request) {
  // Registered, marked ready and tried under one lock and published as one change, unless the
  // scheduler admits the job: its task asks the scheduler and publishes then.
  TaskAdmission admission{.by_scheduler = admitted_by_scheduler(request)};
  admission.seen = signal_.version();
  auto handle = register_quietly(request_owner(request), request_kind(request),
                                 request_cancellation(request), request_external_id(request),
                                 admission.by_scheduler ? nullptr : &admission.admitted);
  if (!handle) return std::unexpected(handle.error());
  if (!admission.by_scheduler) publish_bookkeeping();
  return start_task(std::move(*handle), std::move(request), admission);
}

JobReply JobRegistry::spawn(JobHandle handle, JobRequest request) {
  TaskAdmission admission{.by_scheduler = admitted_by_scheduler(request)};
  admission.seen = signal_.version();
  {
    // The external id reaches the view with the job's readiness.
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) {
      if (const auto* external = request_external_id_ptr(request)) {
        found->second.external_id = *external;
      }
    }
    if (!admission.by_scheduler) {
      admission.admitted = found == jobs_.end() || ready_and_admit_locked(found);
    }
  }
  if (!admission.by_scheduler) publish_bookkeeping();
  return start_task(std::move(handle), std::move(request), admission);
}

JobReply JobRegistry::start_task(JobHandle handle, JobRequest&& request, TaskAdmission admission) {
  auto [sender, receiver] = runtime::make_oneshot<JobResult>();
  runtime::spawn_detached(executor_, execute(shared_from_this(), std::move(handle),
                                             std::move(request), std::move(sender), admission));
  return std::move(receiver);
}

asio::awaitable<void> JobRegistry::execute(std::shared_ptr<JobRegistry> registry, JobHandle handle,
                                           JobRequest request,
                                           runtime::OneshotSender<JobResult> reply,
                                           TaskAdmission admission) {
  // AI work submitted as a job is admitted by the scheduler; all other work by its group.
  std::optional<scheduling::SchedulerPermit> permit;
  if (admission.by_scheduler) {
    // What the wait copies out of the request lives in the wait's frame: in this one it would
    // make every job's frame larger than the runtime recycles.
    auto waiting = registry->acquire_analysis_for(handle, request);
    permit = co_await std::move(waiting);
  } else if (!admission.admitted) {
    // Most jobs are admitted on the spot: only the others take the frame of a wait.
    auto waiting = registry->wait_admission(handle, admission.seen);
    co_await std::move(waiting);
  }
  // The body runs in this frame rather than in run_body's: a frame fewer for every job.
  std::optional<JobResult> result;
  try {
    auto body = registry->runner_(std::move(request), JobContext{handle});
    result.emplace(co_await std::move(body));
  } catch (...) {
    result.emplace(thrown_job_failure(std::current_exception()));
  }
  reply.send(std::move(*result));
  // The handle goes with this frame: the job settles after its answer was sent.
}

JobReply JobRegistry::run_admitted(JobHandle handle, scheduling::SchedulerPermit permit,
                                   JobRequest request) {
  auto [sender, receiver] = runtime::make_oneshot<JobResult>();
  runtime::spawn_detached(executor_, execute_admitted(shared_from_this(), std::move(handle),
                                                      std::move(permit), std::move(request),
                                                      std::move(sender)));
  return std::move(receiver);
}

asio::awaitable<void> JobRegistry::execute_admitted(std::shared_ptr<JobRegistry> registry,
                                                    JobHandle handle,
                                                    scheduling::SchedulerPermit permit,
                                                    JobRequest request,
                                                    runtime::OneshotSender<JobResult> reply) {
  auto body = registry->run_body(std::move(request), JobContext{handle});
  auto result = co_await std::move(body);
  // The handle goes with this frame, just below, and its record's removal touches the owner:
  // that touch is the job end's news.
  permit.release_before_news();
  reply.send(std::move(result));
}

asio::awaitable<JobResult> JobRegistry::run_body(JobRequest request, JobContext context) {
  std::optional<JobResult> result;
  try {
    auto body = runner_(std::move(request), std::move(context));
    result.emplace(co_await std::move(body));
  } catch (...) {
    result.emplace(thrown_job_failure(std::current_exception()));
  }
  co_return std::move(*result);
}

asio::awaitable<JobResult> JobRegistry::run(JobRequest request) {
  auto reply = submit(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  auto answer = reply->recv();
  auto result = co_await std::move(answer);
  if (!result) co_return std::unexpected(EngineError::Closed{});
  co_return std::move(*result);
}

asio::awaitable<JobResult> JobRegistry::run_settled(JobReply reply, SettleReceiver settled) {
  // A job that ran on the spot has answered and settled by now: neither needs a wait.
  auto result = reply.try_recv();
  if (!result) {
    auto answer = reply.recv();
    result.emplace(co_await std::move(answer));
  }
  if (!settled.borrow_and_mark_seen()) {
    auto is_true = [](bool value) { return value; };
    auto settling = settled.wait_for(is_true);
    co_await std::move(settling);
  }
  if (!*result) co_return std::unexpected(EngineError::Closed{});
  co_return std::move(**result);
}

JobResult JobRegistry::submit_blocking(JobRequest request) {
  // Once closed, the runtime behind the executor may already be gone: asking the executor
  // anything would read freed memory.
  if (is_closed()) return std::unexpected(EngineError::Closed{});
  // Waiting here on a worker would take one of the threads the job needs.
  if (executor_.running_in_this_thread()) {
    return std::unexpected(EngineError::InvalidState{std::string(kBlockingOnRuntimeText)});
  }
  auto reply = submit(std::move(request));
  if (!reply) return std::unexpected(reply.error());
  auto result = reply->blocking_recv();
  if (!result) return std::unexpected(EngineError::Closed{});
  return std::move(*result);
}

// ---- admission ---------------------------------------------------------------------------------

bool JobRegistry::try_admit(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  DecisionTime now;
  return admit_locked(id, now);
}

bool JobRegistry::admit_locked(std::uint64_t id, DecisionTime& now) {
  return admit_locked(jobs_.find(id), now);
}

bool JobRegistry::admit_locked(Jobs::iterator found, DecisionTime& now) {
  if (found == jobs_.end()) return true;
  auto& job = found->second;
  if (job.phase != JobPhase::kWaiting) return true;
  const auto group = job.group;
  const bool uses_media_io = media_io_weight(job.kind) == 1;
  const bool media_processing = is_media_processing(job.kind);
  if (job.cancellation.is_cancelled()) {
    job.phase = JobPhase::kStarting;
    return true;
  }
  if (now.before(job.deadline)) return false;

  auto postpone = [&] {
    if (job.period) {
      job.deadline = next_period_deadline(job.period, now.get()).value_or(job.deadline);
    }
    return false;
  };
  // Counts are taken only where a limit applies: a job of an unlimited group without media work
  // (every capture job) looks at nothing but the jobs registered before it.
  const auto capacity = policies_.at(group).capacity;
  // Owners with an admitted media-processing job; gathered for media-processing jobs only.
  std::vector<std::string_view> busy_owners;
  if (capacity || uses_media_io || media_processing) {
    std::uint32_t running = 0;
    std::uint32_t media_in_use = 0;
    for (const auto& [other_id, other] : jobs_) {
      if (!other.admitted) continue;
      if (other.group == group) ++running;
      if (media_io_weight(other.kind) == 1) ++media_in_use;
      if (media_processing && other.group == ExecutionGroup::kMediaProcessing) {
        busy_owners.push_back(other.owner);
      }
    }
    if (std::find(busy_owners.begin(), busy_owners.end(), job.owner) != busy_owners.end()) {
      return postpone();
    }
    if ((uses_media_io && media_in_use > 1) || (capacity && running >= *capacity)) {
      return postpone();
    }
  }

  // Fairness: the earliest ready and due job of the group goes first. An earlier media job held
  // back by its own owner's running job does not hold this one back.
  for (auto it = jobs_.begin(); it != found; ++it) {
    const auto& earlier = it->second;
    if (earlier.admitted || earlier.phase != JobPhase::kWaiting || !earlier.ready ||
        earlier.group != group || now.before(earlier.deadline) ||
        earlier.cancellation.is_cancelled()) {
      continue;
    }
    if (!media_processing) return false;
    if (std::find(busy_owners.begin(), busy_owners.end(), earlier.owner) == busy_owners.end()) {
      return false;
    }
  }
  job.phase = JobPhase::kStarting;
  job.admitted = true;
  return true;
}

asio::awaitable<void> JobRegistry::wait_change(std::uint64_t seen,
                                               const runtime::CancellationToken& token,
                                               std::optional<Clock::time_point> deadline) {
  auto waiting = wait_change_or_deadline(executor_, signal_, seen, deadline, &token);
  co_await std::move(waiting);
}

bool JobRegistry::ready_and_try_admit(std::uint64_t id) {
  // Marked ready and tried at once under one lock: a job admitted on the spot is never seen
  // ready and waiting, so it holds nobody back, and its registration, readiness and admission
  // are published as one change.
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(id);
    admitted = found == jobs_.end() || ready_and_admit_locked(found);
  }
  publish_bookkeeping();
  return admitted;
}

bool JobRegistry::ready_and_admit_locked(Jobs::iterator found) {
  found->second.ready = true;
  DecisionTime now;
  return admit_locked(found, now);
}

asio::awaitable<void> JobRegistry::acquire(JobHandle handle) {
  // Read before the first try: a change between that try and the wait is not slept through.
  const auto seen = signal_.version();
  if (ready_and_try_admit(handle.id())) co_return;
  auto waiting = wait_admission(std::move(handle), seen);
  co_await std::move(waiting);
}

asio::awaitable<void> JobRegistry::wait_admission(JobHandle handle, std::uint64_t seen) {
  const auto id = handle.id();
  bool admitted = false;
  while (!admitted) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mutex_);
      auto found = jobs_.find(id);
      if (found != jobs_.end() && found->second.deadline != kDueAtOnce &&
          found->second.deadline > Clock::now()) {
        deadline = found->second.deadline;
      }
    }
    auto change = wait_change(seen, handle.token(), deadline);
    co_await std::move(change);
    seen = signal_.version();
    admitted = try_admit(id);
    if (admitted) publish_bookkeeping();
  }
}

void JobRegistry::requeue(const JobHandle& handle, JobKind kind) {
  const auto group = group_of(kind);
  {
    std::lock_guard lock(mutex_);
    const auto period = policies_.at(group).period;
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) {
      auto& job = found->second;
      job.kind = kind;
      job.group = group;
      job.phase = JobPhase::kWaiting;
      job.admitted = false;
      job.ready = false;
      job.period = period;
      job.deadline = kDueAtOnce;
      if (period) {
        const auto now = Clock::now();
        job.deadline = next_period_deadline(period, now).value_or(now);
      }
    }
  }
  publish_activity();
}

std::optional<std::pair<JobHandle, scheduling::SchedulerPermit>>
JobRegistry::try_start_analysis_job(std::string_view owner, std::string_view external_id,
                                    JobKind kind, JobCancellation cancellation) {
  std::optional<scheduling::SchedulerPermit> permit;
  std::uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      cancellation.settled.send(true);
      return std::nullopt;
    }
    const auto& policy = policies_.at(ExecutionGroup::kAnalysis);
    if (policy.capacity) {
      const auto admitted = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
        return entry.second.admitted && entry.second.group == ExecutionGroup::kAnalysis;
      });
      if (static_cast<std::uint32_t>(admitted) >= *policy.capacity) return std::nullopt;
    }
    if (!scheduler_) return std::nullopt;
    permit = scheduler_->try_acquire(external_id, false);
    if (!permit) return std::nullopt;
    id = ++next_id_;
    JobRecord record(cancellation);
    record.owner = std::string(owner);
    record.external_id = std::string(external_id);
    record.admitted = true;
    record.ready = true;
    record.group = ExecutionGroup::kAnalysis;
    record.phase = JobPhase::kStarting;
    record.kind = kind;
    record.period = policy.period;
    jobs_.emplace(id, std::move(record));
  }
  publish_bookkeeping();
  return std::pair{make_handle(id, std::move(cancellation), std::nullopt), std::move(*permit)};
}

asio::awaitable<std::optional<scheduling::SchedulerPermit>> JobRegistry::acquire_analysis_for(
    JobHandle handle, const JobRequest& request) {
  std::optional<scheduling::SchedulerRequest> shared;
  if (const auto* joined = request_shared_admission(request)) shared = *joined;
  // Not a coroutine: the wait's frame takes its own copies.
  return acquire_analysis(std::move(handle), *request_external_id_ptr(request), std::move(shared));
}

asio::awaitable<std::optional<scheduling::SchedulerPermit>> JobRegistry::acquire_analysis(
    JobHandle handle, std::string external_id, std::optional<scheduling::SchedulerRequest> shared) {
  // The external id and readiness reach the view as one change.
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) {
      found->second.external_id = external_id;
      found->second.ready = true;
    }
  }
  publish_bookkeeping();
  std::optional<scheduling::SchedulerPermit> permit;
  bool done = false;
  while (!done) {
    const auto seen = signal_.version();
    if (handle.token().is_cancelled()) {
      set_job_state(handle, JobPhase::kStarting);
      done = true;
      continue;
    }
    // A shared request leaves the queue when one of its jobs is admitted, and the scheduler when
    // the last hold on it goes; a job that comes later queues it again rather than wait for an
    // entry that no longer exists. Queued or running, it stays as it is.
    if (shared) scheduler_->submit(*shared);
    {
      std::lock_guard lock(mutex_);
      const auto& policy = policies_.at(ExecutionGroup::kAnalysis);
      const auto usage = std::count_if(jobs_.begin(), jobs_.end(), [](const auto& entry) {
        return entry.second.group == ExecutionGroup::kAnalysis &&
               entry.second.phase != JobPhase::kWaiting && !entry.second.media_io_borrowed;
      });
      auto found = jobs_.find(handle.id());
      if (found == jobs_.end()) {
        done = true;  // settled meanwhile: nothing to admit
      } else if (!policy.capacity || static_cast<std::uint32_t>(usage) < *policy.capacity) {
        permit = shared ? scheduler_->try_acquire(shared->id, true)
                        : scheduler_->try_acquire(external_id, false);
        if (permit) {
          found->second.phase = JobPhase::kStarting;
          found->second.admitted = true;
          done = true;
        }
      }
    }
    if (!done) {
      auto change = wait_change(seen, handle.token(), std::nullopt);
      co_await std::move(change);
    }
  }
  if (permit) publish_bookkeeping();
  co_return std::move(permit);
}

// ---- parent and child jobs ---------------------------------------------------------------------

std::expected<JobHandle, EngineError> JobRegistry::reserve_child_media_io(
    const JobHandle& parent, std::string_view owner, JobKind kind, JobCancellation cancellation) {
  if (parent.registry().get() != this) {
    return std::unexpected(EngineError::InvalidState{std::string(kUnrelatedParentText)});
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(parent.id());
    if (found == jobs_.end() || found->second.phase == JobPhase::kWaiting ||
        found->second.settled.borrow()) {
      return std::unexpected(EngineError::InvalidState{std::string(kParentSettledText)});
    }
    const auto& up = found->second;
    if (media_io_weight(kind) == 1 &&
        !(media_io_weight(up.kind) == 1 && (up.admitted || up.media_io_borrowed))) {
      return std::unexpected(EngineError::InvalidState{std::string(kNoMediaReservationText)});
    }
    id = ++next_id_;
    JobRecord record(cancellation);
    record.parent = parent.id();
    record.owner = std::string(owner);
    record.media_io_borrowed = true;
    record.ready = true;
    record.group = group_of(kind);
    record.phase = JobPhase::kRunning;
    record.kind = kind;
    jobs_.emplace(id, std::move(record));
  }
  // A child never frees or takes a slot: waiting jobs need not look again.
  send_activity_event();
  return make_handle(id, std::move(cancellation), parent);
}

asio::awaitable<JobResult> JobRegistry::run_child(JobHandle parent, JobRequest request) {
  auto cancellation = request_cancellation(request);
  auto child = reserve_child_media_io(parent, request_owner(request), request_kind(request),
                                      cancellation);
  if (!child) co_return std::unexpected(child.error());
  auto body = run_body(std::move(request), JobContext{std::move(*child)});
  // The child's handle lives in the body's context and goes when the body ends.
  co_return co_await std::move(body);
}

// ---- state changes and queries ------------------------------------------------------------------

void JobRegistry::set_job_state(const JobHandle& handle, JobPhase phase) {
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) {
      found->second.phase = phase;
      found->second.waiting_on.reset();
    }
  }
  send_activity_event();
}

void JobRegistry::mark_ready(const JobHandle& handle) {
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) found->second.ready = true;
  }
  publish_bookkeeping();
}

void JobRegistry::set_external_id(const JobHandle& handle, std::string_view external_id) {
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(handle.id());
    if (found != jobs_.end()) found->second.external_id = std::string(external_id);
  }
  send_activity_event();
}

bool JobRegistry::has_job(std::string_view owner, JobKind kind) const {
  std::lock_guard lock(mutex_);
  return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
    return entry.second.owner == owner && entry.second.kind == kind;
  });
}

void JobRegistry::cancel_owner(std::string_view owner) {
  std::vector<runtime::CancellationToken> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_) {
      if (job.owner == owner && job.kind != JobKind::kRemoveHistory) {
        tokens.push_back(job.cancellation);
      }
    }
  }
  // Cancelling wakes waiters; that happens outside the registry lock.
  for (const auto& token : tokens) token.cancel();
  publish_activity();
}

void JobRegistry::cancel_all() {
  std::vector<runtime::CancellationToken> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_) tokens.push_back(job.cancellation);
  }
  for (const auto& token : tokens) token.cancel();
  publish_activity();
}

void JobRegistry::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  publish_activity();
}

bool JobRegistry::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

asio::awaitable<bool> JobRegistry::wait_drained(std::vector<JobKind> kinds,
                                                std::optional<Clock::time_point> deadline) {
  const runtime::CancellationToken never;
  bool drained = false;
  bool expired = false;
  while (!drained && !expired) {
    const auto seen = signal_.version();
    {
      std::lock_guard lock(mutex_);
      drained = std::all_of(jobs_.begin(), jobs_.end(), [&](const auto& entry) {
        return std::find(kinds.begin(), kinds.end(), entry.second.kind) != kinds.end();
      });
    }
    expired = !drained && deadline && Clock::now() >= *deadline;
    if (!drained && !expired) {
      auto change = wait_change(seen, never, deadline);
      co_await std::move(change);
    }
  }
  co_return drained;
}

std::vector<JobSnapshot> JobRegistry::snapshot() const {
  std::vector<JobSnapshot> rows;
  std::lock_guard lock(mutex_);
  rows.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) {
    rows.push_back(JobSnapshot{
        job.parent, job.owner, job.external_id, id, job.waiting_on, job.media_io_borrowed,
        job.admitted, job.ready, job.group,
        job.cancellation.is_cancelled() ? JobPhase::kSettling : job.phase, job.kind});
  }
  return rows;
}

std::size_t JobRegistry::job_count() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace pellix::jobs
