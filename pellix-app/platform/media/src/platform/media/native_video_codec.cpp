/*
 * Keeps video encoder streams and running assemblies in tables by request id, with the slow work
 * on worker threads. start_stream, inspect, assemble and a cancel that finds something to stop go
 * through spawn, one thread per job; the other calls look the stream up with find_stream and work
 * on it directly. lock_ guards both tables and the cancelled ids, so a start or an assembly and a
 * cancel of the same id take effect in a definite order. workers_lock_ guards just the thread
 * list. finish leaves its stream in the table; cancel takes it out.
 */
#include "platform/media/native_video_codec.h"

#include <optional>

namespace pellix::platform::media {

using AnalysisError = AnalysisFailure;

NativeVideoCodec::NativeVideoCodec(NativeVideoCodecOptions options) : options_(std::move(options)) {
  // clock() dereferences this pointer unchecked, so it must be set before the constructor ends.
  if (!options_.clock) options_.clock = std::make_shared<MonotonicVideoClock>();
}

NativeVideoCodec::~NativeVideoCodec() {
  {
    std::lock_guard lock(lock_);
    for (auto& [id, operation] : exports_) operation->cancel();
  }
  std::list<Worker> workers;
  {
    std::lock_guard lock(workers_lock_);
    // Joining happens on a local list with both locks released: a running job may still need lock_
    // to publish its stream or remove its assembly.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
  // Streams go last: each runs its queued work (answering waiting finishes) as it is destroyed.
  std::map<std::string, std::shared_ptr<NativeVideoStream>, std::less<>> streams;
  {
    std::lock_guard lock(lock_);
    // The swapped-out streams are destroyed at the end of the body, after lock_ is released, so a
    // completion that runs then can still call find_stream.
    streams.swap(streams_);
  }
}

void NativeVideoCodec::spawn(std::move_only_function<void()> work) {
  std::lock_guard lock(workers_lock_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Ended threads are reaped here, at the next spawn. The flag is set only after work() has
    // returned, so a completion that calls spawn from its own worker finds its flag still false
    // and does not join itself.
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([work = std::move(work), done]() mutable {
                              work();
                              done->store(true, std::memory_order_release);
                            }),
                            done});
}

// Returns a shared owner, so the caller can use the stream without lock_ even while cancel or
// fit_stream takes it out of the table. Null means the id has no stream.
std::shared_ptr<NativeVideoStream> NativeVideoCodec::find_stream(std::string_view request_id) {
  std::lock_guard lock(lock_);
  const auto found = streams_.find(request_id);
  return found == streams_.end() ? nullptr : found->second;
}

// Shared by start_stream and fit_stream, so a replacement stream runs with the same clocks and
// limits as the one it replaces.
VideoStreamSettings NativeVideoCodec::stream_settings() const {
  return {.clock = options_.clock,
          .run_timer = options_.run_timer,
          .encoder_threads = options_.encoder_threads,
          .max_waiting_fragments = options_.max_waiting_fragments,
          .max_segment_bytes = options_.max_segment_bytes,
          .max_queued_frames = options_.max_queued_frames,
          .max_queued_picture_bytes = options_.max_queued_picture_bytes,
          .before_encode = options_.before_encode,
          .finish_clock = options_.finish_clock};
}

void NativeVideoCodec::start_stream(VideoConfiguration config, VideoCompletion<void> done) {
  spawn([this, config = std::move(config), done = std::move(done)]() mutable {
    // Built outside the lock: opening an encoder takes a while.
    auto stream = NativeVideoStream::create(config, stream_settings());
    if (!stream) {
      done(std::unexpected(stream.error()));
      return;
    }
    std::optional<AnalysisError> refused;
    {
      std::lock_guard lock(lock_);
      // Checked under the same lock as the insertion: a cancel that came while the encoder was
      // opening has left its id here, and a later one finds the stream in the table. Cancelled
      // wins over duplicate.
      if (cancelled_requests_.contains(config.request_id)) {
        refused = AnalysisError::cancelled();
      } else if (streams_.contains(config.request_id)) {
        refused = AnalysisError::failed(kDuplicateVideoRequestText);
      } else {
        streams_.emplace(config.request_id, std::move(*stream));
      }
    }
    if (refused) {
      // A stream built for a refused start is dropped unfinished.
      stream->reset();
      done(std::unexpected(std::move(*refused)));
      return;
    }
    done({});
  });
}

void NativeVideoCodec::take_fragments(std::string request_id,
                                      VideoCompletion<std::vector<VideoFragment>> done) {
  auto stream = find_stream(request_id);
  if (!stream) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  done(stream->take_fragments());
}

void NativeVideoCodec::finish(std::string request_id, std::uint64_t duration_ns,
                              VideoCompletion<std::vector<VideoFragment>> done) {
  auto stream = find_stream(request_id);
  if (!stream) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  stream->finish(duration_ns, std::move(done));
}

void NativeVideoCodec::cancel(std::string request_id, VideoCompletion<void> done) {
  std::shared_ptr<NativeVideoStream> stream;
  std::vector<std::shared_ptr<VideoExportOperation>> operations;
  {
    std::lock_guard lock(lock_);
    // Recorded even when nothing is found, so that a start still building its stream, or one yet
    // to come, is refused.
    cancelled_requests_.insert(request_id);
    if (const auto found = streams_.find(request_id); found != streams_.end()) {
      stream = std::move(found->second);
      streams_.erase(found);
    }
    const auto [first, last] = exports_.equal_range(request_id);
    // The entries stay in the table; each assembly's own worker erases its entry when run()
    // returns.
    for (auto it = first; it != last; ++it) operations.push_back(it->second);
  }
  if (!stream && operations.empty()) {
    done({});
    return;
  }
  spawn([stream = std::move(stream), operations = std::move(operations),
         done = std::move(done)]() mutable {
    if (stream) {
      stream->cancel();
      // The stream's thread stops here, on this worker, never on itself.
      stream.reset();
    }
    if (operations.empty()) {
      done({});
      return;
    }
    // Answer once the last assembly of the id has ended.
    auto shared_done = std::make_shared<VideoCompletion<void>>(std::move(done));
    // Counts down over the assemblies: with two, the first to end reads 2 and stays silent, the
    // second reads 1 and answers. The completion is shared because each callback needs a copy of
    // it.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(operations.size());
    for (auto& operation : operations) {
      operation->cancel();
      operation->when_ended([shared_done, remaining] {
        if (remaining->fetch_sub(1) == 1) (*shared_done)({});
      });
    }
  });
}

void NativeVideoCodec::inspect(std::string path, VideoCompletion<std::uint64_t> done) {
  // Has no request id, so cancel cannot reach it; the destructor waits for it to finish.
  spawn([path = std::move(path), done = std::move(done)]() mutable {
    done(inspect_video_duration(path));
  });
}

void NativeVideoCodec::assemble(VideoAssembly request, VideoCompletion<void> done) {
  auto operation = std::make_shared<VideoExportOperation>(std::move(request));
  bool refused = false;
  {
    std::lock_guard lock(lock_);
    refused = cancelled_requests_.contains(operation->request().request_id);
    // Registered before the thread starts, so a cancel arriving in between already finds the
    // operation.
    if (!refused) exports_.emplace(operation->request().request_id, operation);
  }
  if (refused) {
    done(std::unexpected(AnalysisError::cancelled()));
    return;
  }
  spawn([this, operation, done = std::move(done)]() mutable {
    auto result = operation->run();
    {
      std::lock_guard lock(lock_);
      const auto [first, last] = exports_.equal_range(operation->request().request_id);
      for (auto it = first; it != last; ++it) {
        // Compared by pointer, because other assemblies of the same id may have entries in this
        // range.
        if (it->second == operation) {
          exports_.erase(it);
          break;
        }
      }
    }
    done(std::move(result));
    operation->mark_ended();
  });
}

void NativeVideoCodec::submit(ScreenImage image, std::string_view request_id) {
  // The table's lock is only ever held for a look-up or an update, never across a stream's work.
  if (auto stream = find_stream(request_id)) stream->submit(std::move(image));
}

void NativeVideoCodec::start_clock(std::string_view request_id, std::uint64_t origin_ns) {
  if (auto stream = find_stream(request_id)) stream->start_clock(origin_ns);
}

void NativeVideoCodec::stop_clock(std::string_view request_id) {
  if (auto stream = find_stream(request_id)) stream->stop_clock();
}

bool NativeVideoCodec::fit_stream(std::string_view request_id, std::uint32_t width,
                                  std::uint32_t height) {
  std::shared_ptr<NativeVideoStream> older = find_stream(request_id);
  if (!older || older->used()) return false;
  // Clears the lowest bit: a 301x117 window becomes 300x116, so asking for either size on a
  // 300x116 stream returns true without opening an encoder.
  const auto even = [](std::uint32_t side) { return static_cast<int>(side & ~std::uint32_t{1}); };
  if (older->width() == even(width) && older->height() == even(height)) return true;
  auto fitted =
      NativeVideoStream::create({std::string(request_id), width, height}, stream_settings());
  if (!fitted) return false;
  std::shared_ptr<NativeVideoStream> stream = std::move(*fitted);
  bool replaced = false;
  {
    std::lock_guard lock(lock_);
    const auto found = streams_.find(request_id);
    // Not when the engine cancelled it or its clock started meanwhile.
    if (found != streams_.end() && found->second == older && !older->used()) {
      found->second = stream;
      replaced = true;
    }
  }
  if (!replaced) {
    stream->cancel();
    return false;
  }
  // A picture that reached the older stream first is not lost: a still window may send no
  // other.
  stream->take_latest_from(*older);
  // The older stream is cancelled only after its latest picture has been taken over, and outside
  // lock_, so look-ups for other streams do not wait for it.
  older->cancel();
  return true;
}

void NativeVideoCodec::tick(std::string_view request_id) {
  if (auto stream = find_stream(request_id)) stream->tick();
}

}  // namespace pellix::platform::media
