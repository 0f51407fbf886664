/*
 * Lets coroutines await the blocking save functions by running each of them on the engine's
 * blocking pool. The codec entries share one order of steps: take the installed codec, fail early
 * without one, turn the job's cancellation into a stop token, then hand run_blocking a lambda that
 * owns what it needs. Assembling an item and finishing its stream also book the request with the
 * capture service, and a scope guard ends that booking on every way out. Committing a stream
 * chains the finish into the fragment store, and removal chains a purge into a history job.
 */
#include "capture/screen_save_async.h"

#include <optional>
#include <utility>

#include "capture/cancel_as_stop.h"
#include "capture/capture_job_support.h"
#include "capture/capture_service.h"
#include "jobs/run_blocking.h"
#include "recording/recordings.h"
#include "service/engine_state.h"
#include "storage/capture_item_edits.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;
using records::CaptureItem;

// Answers a shared owner, which the callers copy into their job, so a codec replaced in the slot
// during a call lives until that call has let go of it.
std::expected<std::shared_ptr<media::ForeignVideoCodec>, EngineError> installed_codec(
    EngineState& engine) {
  auto codec = engine.capture().video_codec();
  if (!codec) {
    return std::unexpected(EngineError::Analysis{
        core::AnalysisError::unavailable(std::string(edits::kVideoEncoderUnavailableText))});
  }
  return codec;
}

// Keeps a codec request registered with the capture service for as long as it runs.
class WorkRegistration {
 public:
  // Only ends the work and never begins it: construct it after begin_work has succeeded for the
  // same owner and key, or the destructor ends work that was refused.
  WorkRegistration(CaptureService& capture, std::string owner, std::string key)
      : capture_(capture), owner_(std::move(owner)), key_(std::move(key)) {}
  // A copy would end the same work a second time.
  WorkRegistration(const WorkRegistration&) = delete;
  WorkRegistration& operator=(const WorkRegistration&) = delete;
  ~WorkRegistration() { capture_.end_work(owner_, key_); }

 private:
  CaptureService& capture_;
  std::string owner_;
  std::string key_;
};

}  // namespace

asio::awaitable<SaveResult<CaptureItem>> assemble_video(std::shared_ptr<EngineState> engine,
                                                        std::string item_id, bool recovery,
                                                        const media::MediaClaim& claim,
                                                        runtime::CancellationToken cancel) {
  // The item is loaded before the codec is looked up, so an item that cannot be loaded is reported
  // as such even while no codec is installed.
  auto loading = load_item(*engine, item_id);
  auto item = co_await std::move(loading);
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto codec = installed_codec(*engine);
  if (!codec) co_return std::unexpected(std::move(codec.error()));

  std::optional<std::string> audio_path;
  std::optional<media::MediaLeaseGuard> audio_lease;  // released when the assembly has ended
  // An item without a recording skips this block and is assembled with no audio path.
  if (item->audio_recording_id) {
    auto recording = engine::active_recording(*engine, *item->audio_recording_id);
    if (!recording) co_return std::unexpected(std::move(recording.error()));
    auto path = assembly_audio_path(*recording);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // The lease needs the path, so it is taken before the path is moved away below. From here on
    // each early return releases it too.
    audio_lease.emplace(engine->media()->acquire_lease(*item->audio_recording_id, *path),
                        engine->media());
    audio_path = std::move(*path);
  }

  // The assembly gets a key of its own: the item's live stream is registered with the item id as
  // its key, and the two must not share an entry.
  auto request_id = new_capture_id();
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  auto& capture = engine->capture();
  if (auto begun = capture.begin_work(item_id, *request_id); !begun) {
    co_return std::unexpected(std::move(begun.error()));
  }
  // Locals go in reverse order: the stop bridge first, then this registration, and the audio lease
  // after both.
  const WorkRegistration registered(capture, item_id, *request_id);
  const auto watchdog = capture.codec_watchdog();
  const CancelAsStop stop(engine->executor(), std::move(cancel));
  // The claim is the one capture held by reference. It stays valid because this coroutine awaits
  // the job and the caller keeps the claim alive meanwhile.
  auto assembling =
      jobs::run_blocking(*engine, [engine, codec = *codec, item_id, recovery, audio_path, &claim,
                                   watchdog, token = stop.token(), request_id = *request_id] {
        // Under the registered id, so cancelling the item's work reaches this very call.
        return assemble_video(*engine->storage(), *codec, item_id, recovery, audio_path, claim,
                              watchdog, token, request_id);
      });
  co_return co_await std::move(assembling);
}

asio::awaitable<SaveResult<std::vector<media::VideoFragment>>> finish_video_stream(
    std::shared_ptr<EngineState> engine, std::string request_id, std::uint64_t duration_ns,
    runtime::CancellationToken cancel) {
  auto codec = installed_codec(*engine);
  if (!codec) co_return std::unexpected(std::move(codec.error()));
  // A live stream runs under its item's id: registered so, the capture's deletion refuses the
  // call, and the item's media is not removed while it runs. The engine's shutdown refuses new
  // codec work too, but a stream it stops still gives up what its encoder holds: that call runs
  // unregistered, as no removal starts any more.
  auto& capture = engine->capture();
  // Stays empty when the call runs unregistered, so nothing is ended on the way out.
  std::optional<WorkRegistration> registered;
  if (auto begun = capture.begin_work(request_id, request_id); begun) {
    registered.emplace(capture, request_id, request_id);
  } else if (!capture.is_closed() || capture.is_removed(request_id)) {
    // Reached while the service is open, or when it is closed but the item was removed. Closed
    // with the item not removed is the one refusal that falls through to the codec.
    co_return std::unexpected(std::move(begun.error()));
  }
  const auto watchdog = capture.codec_watchdog();
  const CancelAsStop stop(engine->executor(), std::move(cancel));
  auto finishing = jobs::run_blocking(
      *engine, [codec = *codec, request_id, duration_ns, watchdog, token = stop.token()] {
        // The codec as first argument selects the blocking overload rather than this coroutine.
        // The limit is the short one for single calls, 10 seconds by default against 300 for an
        // assembly.
        return finish_video_stream(*codec, request_id, duration_ns, watchdog.call, token);
      });
  co_return co_await std::move(finishing);
}

asio::awaitable<SaveResult<void>> commit_video_stream(std::shared_ptr<EngineState> engine,
                                                      std::string item_id,
                                                      std::uint64_t duration_ns,
                                                      runtime::CancellationToken cancel) {
  // The item id is copied here, as it doubles as the stream's request id and is still needed for
  // storing. If the finish fails, nothing is stored.
  auto finishing = finish_video_stream(engine, item_id, duration_ns, std::move(cancel));
  auto fragments = co_await std::move(finishing);
  if (!fragments) co_return std::unexpected(std::move(fragments.error()));
  auto storing = store_fragments(*engine, std::move(item_id), std::move(*fragments));
  co_return co_await std::move(storing);
}

asio::awaitable<SaveResult<void>> assemble_with_codec(std::shared_ptr<EngineState> engine,
                                                      media::VideoAssembly assembly,
                                                      runtime::CancellationToken cancel) {
  // Nothing is registered with the capture service here, so this request does not show among an
  // item's work.
  auto codec = installed_codec(*engine);
  if (!codec) co_return std::unexpected(std::move(codec.error()));
  const auto watchdog = engine->capture().codec_watchdog();
  const CancelAsStop stop(engine->executor(), std::move(cancel));
  auto assembling = jobs::run_blocking(
      *engine, [codec = *codec, assembly = std::move(assembly), watchdog, token = stop.token()] {
        return assemble_with_codec(*codec, assembly, watchdog.assembly, token);
      });
  co_return co_await std::move(assembling);
}

asio::awaitable<SaveResult<void>> remove_capture_media(std::shared_ptr<EngineState> engine,
                                                       std::string item_id) {
  // The purge has to succeed before the history job is started. An error from that job is answered
  // although the purge has already been carried out.
  auto purging =
      jobs::run_blocking(*engine, [engine, item_id] { return purge_capture(*engine, item_id); });
  auto purged = co_await std::move(purging);
  if (!purged) co_return purged;
  auto removing = engine->jobs()->run(jobs::request::RemoveCaptureHistory{item_id});
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return SaveResult<void>{};
}

}  // namespace pellix::capture
