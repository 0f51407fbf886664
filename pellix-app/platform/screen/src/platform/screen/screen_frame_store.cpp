/*
 * Keeps pictures in memory under generated ids, grouped by owner, with one lock over both maps.
 * Storing, releasing and retiring each end by pruning that owner's pictures, while retaining
 * raises a reader count that holds a picture until a matching release.
 */
#include "platform/screen/screen_frame_store.h"

#include <QUuid>
#include <algorithm>
#include <set>

namespace pellix::platform::screen {

std::string ScreenFrameStore::store(ScreenImage image, const std::string& owner) {
  std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  std::lock_guard hold(lock_);
  // Appending keeps the list in age order, which prune relies on to find the newest pictures.
  owners_[owner].push_back(id);
  images_.emplace(id, Entry{.image = std::move(image), .owner = owner});
  prune(owner);
  return id;
}

std::optional<ScreenImage> ScreenFrameStore::image(const std::string& id,
                                                   const std::string& owner) const {
  std::lock_guard hold(lock_);
  auto found = images_.find(id);
  if (found == images_.end()) return std::nullopt;
  const Entry& entry = found->second;
  // A retired picture stays readable while it has a reader, though retain refuses new ones.
  if (entry.retired && entry.readers < 1) return std::nullopt;
  if (entry.owner != owner) return std::nullopt;
  return entry.image;
}

std::expected<void, std::string> ScreenFrameStore::retain(const std::string& id,
                                                          const std::string& owner) {
  std::lock_guard hold(lock_);
  auto found = images_.find(id);
  if (found == images_.end() || found->second.retired || found->second.owner != owner) {
    return std::unexpected(kSourceInputUnavailableText);
  }
  ++found->second.readers;
  return {};
}

void ScreenFrameStore::release(const std::string& id) {
  std::lock_guard hold(lock_);
  auto found = images_.find(id);
  if (found == images_.end()) return;
  // Stopping at zero keeps a surplus release from cancelling a later retain.
  found->second.readers = std::max<std::int64_t>(found->second.readers - 1, 0);
  // Copied because prune may erase the entry that holds this string.
  const std::string owner = found->second.owner;
  prune(owner);
}

void ScreenFrameStore::retire(const std::string& owner) {
  std::lock_guard hold(lock_);
  auto listed = owners_.find(owner);
  if (listed == owners_.end()) return;
  for (const std::string& id : listed->second) {
    if (auto found = images_.find(id); found != images_.end()) found->second.retired = true;
  }
  prune(owner);
}

// Takes no lock itself; the caller must hold lock_.
void ScreenFrameStore::prune(const std::string& owner) {
  auto listed = owners_.find(owner);
  if (listed == owners_.end()) return;
  std::vector<std::string>& ids = listed->second;
  // With five ids this is 3, so indexes 0 to 2 go unless they have readers. With two or fewer, age
  // removes nothing.
  const std::size_t keep_from = ids.size() > 2 ? ids.size() - 2 : 0;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto found = images_.find(ids[i]);
    if (found == images_.end()) continue;
    const Entry& entry = found->second;
    // Readers outweigh both age and retirement; without them, a retired picture goes even if it is
    // the newest.
    const bool stays = entry.readers > 0 || (!entry.retired && i >= keep_from);
    if (stays) {
      kept.push_back(ids[i]);
    } else {
      images_.erase(found);
    }
  }
  if (kept.empty()) {
    owners_.erase(listed);
  } else {
    ids = std::move(kept);
  }
}

std::size_t ScreenFrameStore::frame_count() const {
  std::lock_guard hold(lock_);
  return images_.size();
}

std::vector<std::string> ScreenFrameStore::frames_of(const std::string& owner) const {
  std::lock_guard hold(lock_);
  auto listed = owners_.find(owner);
  return listed == owners_.end() ? std::vector<std::string>{} : listed->second;
}

}  // namespace pellix::platform::screen
