#pragma once

// The one place where screen images wait between their capture and the moment the engine's
// visual work reads them. The engine only ever holds a frame's id (the handle of a ScreenFrame)
// and its owner (the capture item's id); it pins a frame while a job needs it.
//
// Memory stays small by itself: per owner at most the two most recently stored unpinned frames
// survive, pinned frames stay until their last release, and everything of a retired owner goes
// as soon as nothing pins it. Every operation takes the store's lock itself and runs whole under
// it; none calls out while holding it.
//
// The owner is required on every read and pin: a handle alone never serves another owner's
// frame.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/screen_image.h"

namespace pellix::platform::screen {

// What a pin of a frame that cannot be pinned (never stored, gone, retired, another owner's)
// answers; the engine knows the text.
inline constexpr const char* kSourceInputUnavailableText = "source_input_unavailable";

class ScreenFrameStore {
 public:
  ScreenFrameStore() = default;
  ScreenFrameStore(const ScreenFrameStore&) = delete;
  ScreenFrameStore& operator=(const ScreenFrameStore&) = delete;

  // Adds the image under `owner` and returns its new id (an upper-case UUID). Store a deep copy:
  // the store keeps the pixels as long as the engine may read them.
  std::string store(ScreenImage image, const std::string& owner);
  // The image, while the frame is stored for that owner and not retired (or retired but pinned).
  std::optional<ScreenImage> image(const std::string& id, const std::string& owner) const;
  // One more pin. Fails with kSourceInputUnavailableText for an unknown or retired frame or
  // another owner's.
  std::expected<void, std::string> retain(const std::string& id, const std::string& owner);
  // One pin less (never below none); an unknown id changes nothing.
  void release(const std::string& id);
  // The owner's frames may no longer be pinned; the unpinned ones go at once.
  void retire(const std::string& owner);

  // For tests and memory checks.
  std::size_t frame_count() const;
  std::vector<std::string> frames_of(const std::string& owner) const;

 private:
  struct Entry {
    ScreenImage image;
    std::string owner;
    std::int64_t readers = 0;
    bool retired = false;
  };
  void prune(const std::string& owner);  // lock_ held

  mutable std::mutex lock_;
  std::map<std::string, Entry> images_;  // guarded by lock_
  // Per owner its frames' ids, oldest first; an owner without frames has no key.
  std::map<std::string, std::vector<std::string>> owners_;  // guarded by lock_
};

}  // namespace pellix::platform::screen
