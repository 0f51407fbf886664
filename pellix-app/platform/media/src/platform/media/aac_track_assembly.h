#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/audio_codec.h"

namespace pellix::platform::media {

// Shared by a running assembly and whoever cancels it. The assembly checks `cancelled` before
// each part and at every packet; cancellers that arrive before it ends are answered when it
// ends, so a cancel never returns while the assembly may still write its file.
class ExportControl {
 public:
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Marks the assembly cancelled; `done` answers once it has ended (at once if it has).
  void cancel(AudioCompletion<void> done);
  // Called once by the assembly after it has answered its own caller.
  void end();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex lock_;
  bool ended_ = false;                             // guarded by lock_
  std::vector<AudioCompletion<void>> cancellers_;  // guarded by lock_
};

// Frames of audio in the file at `path`, at 48 kHz, encoder priming and end padding excluded.
AudioResult<std::uint64_t> inspect_audio_duration(const std::string& path);

// Writes an M4A file at `output_path` from the AAC packets of `parts`, laid end to end, without
// decoding them: the first part's priming is trimmed at the start, the last packet's surplus at
// the end, and every frame count is checked against the request. A failed or cancelled
// assembly removes the file it was writing.
AudioResult<void> export_track(const std::vector<AssemblyPart>& parts,
                               const std::string& output_path, std::uint64_t total_frames,
                               const ExportControl& control,
                               const std::function<void()>& before_part = {});

}  // namespace pellix::platform::media
