#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/media/aac_stream.h"
#include "platform/media/aac_track_assembly.h"
#include "platform/media/audio_codec.h"

namespace pellix::platform::media {

// The application's AAC codec: encoder streams and track assemblies keyed by the engine's
// request id, plus the duration probe. An id stays taken until cancel releases it, also after
// the stream finished. Encoding runs on each stream's own queue; probes and assemblies run on
// threads of their own, so no call waits for another request's work.
class NativeMediaCodec final : public AudioCodec {
 public:
  NativeMediaCodec();
  explicit NativeMediaCodec(AudioWorkHooks hooks);
  // Cancels every stream and assembly and waits for them and for running probes to end.
  ~NativeMediaCodec() override;
  NativeMediaCodec(const NativeMediaCodec&) = delete;
  NativeMediaCodec& operator=(const NativeMediaCodec&) = delete;

  void start_stream(EncoderConfig config, AudioCompletion<void> done) override;
  void append(std::string request_id, std::vector<std::uint8_t> pcm_f32le,
              AudioCompletion<void> done) override;
  void take_fragments(std::string request_id,
                      AudioCompletion<std::vector<EncodedFragment>> done) override;
  void finish(std::string request_id, AudioCompletion<std::vector<EncodedFragment>> done) override;
  void cancel(std::string request_id, AudioCompletion<void> done) override;
  void inspect(std::string path, AudioCompletion<std::uint64_t> done) override;
  void assemble(AssemblyRequest request, AudioCompletion<void> done) override;

 private:
  std::shared_ptr<AACStream> find_stream(const std::string& request_id);
  // Runs `work` on a thread of its own, counted so that the destructor can wait for it.
  void spawn(std::move_only_function<void()> work);

  const AudioWorkHooks hooks_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<std::string, std::shared_ptr<AACStream>> streams_;      // guarded by mutex_
  std::unordered_map<std::string, std::shared_ptr<ExportControl>> exports_;  // guarded by mutex_
  std::size_t running_ = 0;  // spawned threads not yet ended; guarded by mutex_
};

}  // namespace pellix::platform::media
