#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/engine_error.h"
#include "media/file_system.h"

// Room the library keeps on its disk for the writes that end a capture. A disk that fills up
// while a recording runs fails the recording's next block; what is left to write then (the
// recording's end, its item's state) is small, but a full disk has no room for that either, and
// the window would go on showing a recording the library never ended. So the data folder holds
// a file of kSpaceReserveBytes, removed at the first write that finds the disk full, and made
// again once there is room for it.
namespace pellix::storage {

inline constexpr std::string_view kSpaceReserveFileName = "space-reserve";
inline constexpr std::uint64_t kSpaceReserveBytes = 1u << 20;

class SpaceReserve {
 public:
  SpaceReserve(std::shared_ptr<media::FileSystem> file_system, std::filesystem::path path)
      : file_system_(std::move(file_system)), path_(std::move(path)) {}

  // Makes the reserve when it is not held. A disk without room for it is left with none, and
  // with nothing half-written; the next keep() tries again.
  void keep();
  // Gives the reserve's room back to the disk: true when there was a reserve to give.
  bool release();
  bool held() const;

 private:
  const std::shared_ptr<media::FileSystem> file_system_;
  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  bool held_ = false;  // guarded by mutex_
};

// Runs `write` (returning a std::expected whose error is an engine::EngineError), and once more
// when it found the disk full and the reserve gave its room back. Only for a write that fails
// whole: a store operation whose failure left nothing changed.
template <class F>
auto with_room(SpaceReserve& reserve, F&& write) {
  auto written = write();
  if (!written && engine::is_disk_full(written.error()) && reserve.release()) written = write();
  return written;
}

}  // namespace pellix::storage
