/*
 * Keeps the shared state of the AI work behind several small mutexes, one per group of data, so
 * that a lookup in one group doesn't block the others. Each method locks for its own step and
 * hands back a copy, a count or a shared pointer, never a reference into the guarded containers. A
 * sequence of calls is therefore not atomic by itself; callers that need that hold the admission
 * lock around it.
 */
#include "ai/ai_runtime.h"

#include "runtime/uuid.h"
#include "runtime/wall_clock.h"

namespace pellix::ai {

inline constexpr std::string_view kRandomFailedText = "Random number generator failed";

std::uint64_t now() { return runtime::unix_ms(); }

std::expected<std::string, engine::EngineError> uid() {
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(engine::EngineError::Storage{std::string(kRandomFailedText)});
  return std::move(*id);
}

std::size_t AIRuntime::pending_count() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

void AIRuntime::forget_offer(std::string_view job_id) {
  std::lock_guard lock(memory_mutex_);
  if (auto found = memory_.offers.find(job_id); found != memory_.offers.end()) {
    memory_.offers.erase(found);
  }
  // Even when no offer was found, clearing the revision makes the next pass a full one instead of
  // trusting the parked state.
  memory_.parked_revision.reset();
}

void AIRuntime::forget_offers_of(std::string_view owner_id) {
  std::lock_guard lock(memory_mutex_);
  std::erase_if(memory_.offers,
                [&](const auto& entry) { return entry.second.request.owner_id == owner_id; });
  memory_.parked_revision.reset();
}

void AIRuntime::add_running(const std::string& job_id, std::shared_ptr<RunControl> control) {
  std::lock_guard lock(running_mutex_);
  running_[job_id] = std::move(control);
}

std::shared_ptr<RunControl> AIRuntime::running(std::string_view job_id) const {
  std::lock_guard lock(running_mutex_);
  auto found = running_.find(job_id);
  // The returned pointer shares ownership, so the control stays usable after finish_running erases
  // its entry.
  return found == running_.end() ? nullptr : found->second;
}

void AIRuntime::finish_running(std::string_view job_id,
                               const std::shared_ptr<RunControl>& control) {
  std::lock_guard lock(running_mutex_);
  auto found = running_.find(job_id);
  // The pointer comparison protects a newer run: if add_running has replaced control A with B
  // under the same id, a late finish for A finds B and leaves it in place.
  if (found != running_.end() && found->second == control) running_.erase(found);
}

std::vector<std::shared_ptr<RunControl>> AIRuntime::running_of(std::string_view owner_id) const {
  std::vector<std::shared_ptr<RunControl>> controls;
  std::lock_guard lock(running_mutex_);
  for (const auto& [id, control] : running_) {
    if (control->owner_id == owner_id) controls.push_back(control);
  }
  return controls;
}

std::vector<std::shared_ptr<RunControl>> AIRuntime::all_running() const {
  std::vector<std::shared_ptr<RunControl>> controls;
  std::lock_guard lock(running_mutex_);
  for (const auto& [id, control] : running_) controls.push_back(control);
  return controls;
}

bool AIRuntime::is_running(std::string_view job_id) const {
  std::lock_guard lock(running_mutex_);
  return running_.contains(job_id);
}

bool AIRuntime::any_running() const {
  std::lock_guard lock(running_mutex_);
  return !running_.empty();
}

std::shared_ptr<engine::ForeignModelImageProvider> AIRuntime::image_provider() const {
  std::lock_guard lock(provider_mutex_);
  return image_provider_;
}

std::shared_ptr<engine::ForeignModelImageProvider> AIRuntime::set_image_provider(
    std::shared_ptr<engine::ForeignModelImageProvider> provider) {
  std::lock_guard lock(provider_mutex_);
  // After the swap the parameter holds the previous provider, so returning it keeps its last
  // reference from being dropped under the lock.
  std::swap(image_provider_, provider);
  return provider;
}

engine::AnalysisResult<void> AIRuntime::retain(const std::string& job_id,
                                               std::string_view owner_id,
                                               std::string_view handle) {
  auto provider = image_provider();
  // Without a provider this succeeds but records nothing, so a later release_frame for the job
  // does nothing.
  if (!provider) return {};
  std::lock_guard lock(retained_mutex_);
  if (retained_.contains(job_id)) return {};
  // The handle is recorded only after the provider accepts. A failure leaves no entry, so a later
  // call tries again; holding the lock throughout stops two callers from retaining for one job.
  if (auto kept = provider->retain_frame(owner_id, handle); !kept) return kept;
  retained_.emplace(job_id, std::string(handle));
  return {};
}

void AIRuntime::release_frame(std::string_view job_id) {
  std::optional<std::string> handle;
  {
    std::lock_guard lock(retained_mutex_);
    auto found = retained_.find(job_id);
    if (found == retained_.end()) return;
    // Moving the handle out and erasing the entry under the lock means that of two concurrent
    // releases only one reaches the provider, which is called after the lock is dropped.
    handle = std::move(found->second);
    retained_.erase(found);
  }
  if (auto provider = image_provider()) provider->release_frame(*handle);
}

bool AIRuntime::any_retained() const {
  std::lock_guard lock(retained_mutex_);
  return !retained_.empty();
}

void AIRuntime::close_screen_input(const std::string& owner_id) {
  std::lock_guard lock(closed_mutex_);
  closed_inputs_.insert(owner_id);
}

bool AIRuntime::screen_input_closed(std::string_view owner_id) const {
  std::lock_guard lock(closed_mutex_);
  return closed_inputs_.contains(owner_id);
}

}  // namespace pellix::ai
