/*
 * Keeps a table of live audio streams and one of running exports, both keyed by request id, and
 * routes each request to its entry. Stream calls look the stream up and work on it directly, while
 * inspecting and assembling run on detached threads counted in running_. One mutex guards the
 * tables and the count; it is released before a stream, a control or a completion is called.
 * Destruction cancels what is left, then waits until the streams have answered and the count is
 * zero.
 */
#include "platform/media/native_media_codec.h"

#include <system_error>
#include <thread>
#include <utility>

namespace pellix::platform::media {
namespace {

namespace k = media_keys;

}  // namespace

NativeMediaCodec::NativeMediaCodec() : NativeMediaCodec(AudioWorkHooks{}) {}

NativeMediaCodec::NativeMediaCodec(AudioWorkHooks hooks) : hooks_(std::move(hooks)) {}

// Streams are taken out of the table, but exports are only copied, because each export's worker
// erases its own entry. The first wait is needed because the cancel completions refer to locals of
// this destructor; the second because workers still use the members.
NativeMediaCodec::~NativeMediaCodec() {
  std::unordered_map<std::string, std::shared_ptr<AACStream>> streams;
  std::unordered_map<std::string, std::shared_ptr<ExportControl>> exports;
  {
    std::lock_guard lock(mutex_);
    streams.swap(streams_);
    exports = exports_;
  }
  std::mutex done_mutex;
  std::condition_variable done_signal;
  // Set to the full number before the first cancel, so an early answer cannot bring it to zero
  // while other streams are still to be cancelled.
  std::size_t waiting = streams.size();
  for (auto& [id, stream] : streams) {
    stream->cancel([&](AudioResult<void>) {
      std::lock_guard lock(done_mutex);
      --waiting;
      // Notified with the mutex held: the destructor cannot wake and destroy the condition
      // variable until this call is over.
      done_signal.notify_all();
    });
  }
  for (auto& [id, control] : exports) control->cancel([](AudioResult<void>) {});
  {
    std::unique_lock lock(done_mutex);
    done_signal.wait(lock, [&] { return waiting == 0; });
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

// Call it without holding mutex_: the count takes it, and if no thread can be started the work
// runs here, on the caller's thread, before this returns.
void NativeMediaCodec::spawn(std::move_only_function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so the destructor cannot see zero between the start of a
    // thread and its first step.
    ++running_;
  }
  // A move-only function cannot be copied, but std::thread gets a copy of run while the original
  // stays for the fallback; the shared pointer lets both name the same work.
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(work));
  auto ended = [this] {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  };
  // What the work holds goes before the count falls, while the codec still waits for it.
  auto run = [shared, ended] {
    (*shared)();
    *shared = nullptr;
    ended();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    // No thread to be had: do the work here rather than lose its answer.
    run();
  }
}

// Returns shared ownership, so a stream stays alive for the caller even if cancel removes it from
// the table meanwhile.
std::shared_ptr<AACStream> NativeMediaCodec::find_stream(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  const auto found = streams_.find(request_id);
  return found == streams_.end() ? nullptr : found->second;
}

void NativeMediaCodec::start_stream(EncoderConfig config, AudioCompletion<void> done) {
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    taken = streams_.contains(config.request_id);
  }
  // Completions are called outside the lock: they may call straight back into the codec.
  if (taken) return done(std::unexpected(key_failure(k::kDuplicate)));
  auto stream = AACStream::create(config, hooks_);
  if (!stream) {
    done(std::unexpected(stream.error()));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Opening the encoder happened outside the lock; a start for the same id may have won.
    taken = !streams_.try_emplace(config.request_id, *stream).second;
  }
  // The loser of two simultaneous starts cancels its own new stream and reports a duplicate; the
  // winner's table entry is untouched.
  if (taken) {
    (*stream)->cancel([](AudioResult<void>) {});
    return done(std::unexpected(key_failure(k::kDuplicate)));
  }
  done({});
}

void NativeMediaCodec::append(std::string request_id, std::vector<std::uint8_t> pcm_f32le,
                              AudioCompletion<void> done) {
  auto stream = find_stream(request_id);
  if (!stream) return done(std::unexpected(CodecFailure::cancelled()));
  stream->append(std::move(pcm_f32le), std::move(done));
}

void NativeMediaCodec::take_fragments(std::string request_id,
                                      AudioCompletion<std::vector<EncodedFragment>> done) {
  auto stream = find_stream(request_id);
  if (!stream) return done(std::unexpected(CodecFailure::cancelled()));
  // Answered on the calling thread, before this call returns.
  done(stream->take_fragments());
}

// The finished stream stays in the table, so its id counts as taken until cancel removes it.
void NativeMediaCodec::finish(std::string request_id,
                              AudioCompletion<std::vector<EncodedFragment>> done) {
  auto stream = find_stream(request_id);
  if (!stream) return done(std::unexpected(CodecFailure::cancelled()));
  stream->finish(std::move(done));
}

// Stops the stream first and the export after it, passing done along the chain so it is handed on
// once. An id found in neither table still gets a success answer.
void NativeMediaCodec::cancel(std::string request_id, AudioCompletion<void> done) {
  std::shared_ptr<AACStream> stream;
  std::shared_ptr<ExportControl> control;
  {
    std::lock_guard lock(mutex_);
    // Removed before waiting, so every later call for the id finds nothing and is cancelled.
    if (const auto found = streams_.find(request_id); found != streams_.end()) {
      stream = std::move(found->second);
      streams_.erase(found);
    }
    if (const auto found = exports_.find(request_id); found != exports_.end()) {
      // Copied, not removed: the worker erases the entry when the export returns, and until then a
      // new assembly under this id is refused as a duplicate.
      control = found->second;
    }
  }
  auto cancel_export = [control = std::move(control)](AudioCompletion<void> then) mutable {
    if (control) {
      control->cancel(std::move(then));
    } else {
      then({});
    }
  };
  if (!stream) return cancel_export(std::move(done));
  stream->cancel([cancel_export = std::move(cancel_export), done = std::move(done)](
                     AudioResult<void>) mutable { cancel_export(std::move(done)); });
}

void NativeMediaCodec::inspect(std::string path, AudioCompletion<std::uint64_t> done) {
  spawn([path = std::move(path), done = std::move(done)]() mutable {
    done(inspect_audio_duration(path));
  });
}

// The control is in the table before the worker starts, so a cancel arriving right away already
// finds it.
void NativeMediaCodec::assemble(AssemblyRequest request, AudioCompletion<void> done) {
  auto control = std::make_shared<ExportControl>();
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    // A second assembly under a running one's id would take its table entry, and the first
    // could then no longer be cancelled.
    taken = !exports_.try_emplace(request.request_id, control).second;
  }
  if (taken) return done(std::unexpected(key_failure(k::kDuplicate)));
  spawn([this, request = std::move(request), control = std::move(control),
         done = std::move(done)]() mutable {
    auto result = export_track(request.parts, request.output_path, request.total_frames, *control,
                               hooks_.before_work);
    {
      std::lock_guard lock(mutex_);
      // Erased before done is called, so the completion may start another assembly under the same
      // id.
      exports_.erase(request.request_id);
    }
    done(std::move(result));
    control->end();
  });
}

}  // namespace pellix::platform::media
