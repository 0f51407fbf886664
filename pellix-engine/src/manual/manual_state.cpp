/*
 * Guards the provider, the running work and the removal bookkeeping with a mutex each, and no
 * method here takes two of them. Work is listed from add_work until remove_work: cancelling fires
 * its token and hands out settle receivers but leaves the entry in place. Removals are bracketed
 * per owner by begin_removal and end_removal.
 */
#include "manual/manual_state.h"

namespace pellix::manual {

std::shared_ptr<engine::ForeignManualDocumentProvider> ManualState::provider() const {
  std::lock_guard lock(provider_mutex_);
  return provider_;
}

std::shared_ptr<engine::ForeignManualDocumentProvider> ManualState::set_provider(
    std::shared_ptr<engine::ForeignManualDocumentProvider> provider) {
  std::lock_guard lock(provider_mutex_);
  // The parameter now holds the old provider, so its last reference can drop in the caller, after
  // the lock is released.
  std::swap(provider_, provider);
  return provider;
}

void ManualState::add_work(std::string key, ManualWorkEntry entry) {
  std::lock_guard lock(work_mutex_);
  work_.insert_or_assign(std::move(key), std::move(entry));
}

void ManualState::remove_work(std::string_view key) {
  std::lock_guard lock(work_mutex_);
  if (auto it = work_.find(key); it != work_.end()) work_.erase(it);
}

bool ManualState::has_work() const {
  std::lock_guard lock(work_mutex_);
  return !work_.empty();
}

std::map<std::string, ManualWorkEntry, std::less<>> ManualState::work() const {
  std::lock_guard lock(work_mutex_);
  return work_;
}

bool ManualState::is_running(std::string_view key) const {
  std::lock_guard lock(work_mutex_);
  return work_.find(key) != work_.end();
}

bool ManualState::cancel(std::string_view key) {
  std::lock_guard lock(work_mutex_);
  auto found = work_.find(key);
  if (found == work_.end()) return false;
  found->second.cancellation.token.cancel();
  return true;
}

std::vector<jobs::SettleReceiver> ManualState::cancel_work(std::string_view owner_id,
                                                           bool imports_only) {
  std::vector<jobs::SettleReceiver> settled;
  std::lock_guard lock(work_mutex_);
  for (auto& [key, entry] : work_) {
    if (entry.owner_id != owner_id || (imports_only && !entry.import)) continue;
    entry.cancellation.token.cancel();
    // Subscribed under the same lock as the cancel, so the entry cannot be removed in between.
    settled.push_back(entry.cancellation.settled.subscribe());
  }
  return settled;
}

std::vector<jobs::SettleReceiver> ManualState::cancel_all() {
  std::vector<jobs::SettleReceiver> settled;
  std::lock_guard lock(work_mutex_);
  for (auto& [key, entry] : work_) {
    entry.cancellation.token.cancel();
    settled.push_back(entry.cancellation.settled.subscribe());
  }
  return settled;
}

bool ManualState::begin_removal(const std::string& owner_id) {
  std::lock_guard lock(removal_mutex_);
  if (failed_removals_.contains(owner_id)) return false;
  // False when the owner is already in the set, so only one of two callers starts.
  return removing_.insert(owner_id).second;
}

void ManualState::end_removal(const std::string& owner_id, bool failed) {
  std::lock_guard lock(removal_mutex_);
  removing_.erase(owner_id);
  // Recorded under the lock that clears the running mark, so no new removal slips in between.
  if (failed) failed_removals_.insert(owner_id);
}

bool ManualState::removal_running(std::string_view owner_id) const {
  std::lock_guard lock(removal_mutex_);
  return removing_.find(owner_id) != removing_.end();
}

}  // namespace pellix::manual
