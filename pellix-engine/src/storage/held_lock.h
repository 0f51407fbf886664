#pragma once

#include <mutex>
#include <utility>

#include "media/media_registry.h"

namespace pellix::storage {

// One of the media registry's locks (an owner's or a file's), held until this goes. It keeps
// its own reference, so a file lock stays the one every other caller of that path gets.
class HeldLock {
 public:
  explicit HeldLock(media::MediaRegistry::Lock lock) : lock_(std::move(lock)), guard_(*lock_) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  media::MediaRegistry::Lock lock_;
  std::unique_lock<std::mutex> guard_;  // declared after lock_, so released before it
};

}  // namespace pellix::storage
