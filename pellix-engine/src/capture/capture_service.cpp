#include "capture/capture_service.h"

#include <utility>

namespace pellix::capture {

std::shared_ptr<runtime::AsyncMutex> CaptureService::item_lock(std::string_view item_id) {
  std::lock_guard lock(locks_mutex_);
  auto found = item_locks_.find(item_id);
  if (found != item_locks_.end()) return found->second;
  auto made = std::make_shared<runtime::AsyncMutex>();
  item_locks_.emplace(std::string(item_id), made);
  return made;
}

std::expected<void, engine::EngineError> CaptureService::begin_work(std::string_view owner,
                                                                    std::string_view key) {
  std::lock_guard removed(removed_mutex_);
  if (is_closed() || removed_.contains(owner)) return std::unexpected(engine::EngineError::Closed{});
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  if (found == work_.end()) found = work_.emplace(std::string(owner), std::set<std::string>{}).first;
  found->second.emplace(key);
  return {};
}

void CaptureService::end_work(std::string_view owner, std::string_view key) {
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  if (found == work_.end()) return;
  found->second.erase(std::string(key));
  if (found->second.empty()) work_.erase(found);
}

std::set<std::string> CaptureService::work_of(std::string_view owner) {
  std::lock_guard work(work_mutex_);
  auto found = work_.find(owner);
  return found == work_.end() ? std::set<std::string>{} : found->second;
}

void CaptureService::mark_removed(std::string_view item_id) {
  std::lock_guard removed(removed_mutex_);
  removed_.emplace(item_id);
}

bool CaptureService::is_removed(std::string_view item_id) {
  std::lock_guard removed(removed_mutex_);
  return removed_.contains(item_id);
}

std::shared_ptr<media::ForeignVideoCodec> CaptureService::video_codec() {
  std::lock_guard lock(codec_mutex_);
  return video_codec_;
}

void CaptureService::set_video_codec(std::shared_ptr<media::ForeignVideoCodec> codec) {
  std::lock_guard lock(codec_mutex_);
  video_codec_ = std::move(codec);
}

void CaptureService::close() {
  {
    // Under the removed lock, so a begin_work that passed its check has registered before the
    // close is seen.
    std::lock_guard removed(removed_mutex_);
    closed_.store(true, std::memory_order_release);
  }
  shutdown.cancel();
}

}  // namespace pellix::capture
