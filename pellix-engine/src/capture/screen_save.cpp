#include "capture/screen_save.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "storage/capture_item_edits.h"
#include "storage/media_retention.h"
#include "storage/screen_media.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using records::CaptureItem;

// The meeting point of one codec call and its waiter. Shared, because the completion may run
// after the waiter gave up; it then only stores a value nobody reads.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<media::VideoResult<T>> result;
  bool stopped = false;
  // Told when the waiter returns without the answer, so the codec's side can let the call go.
  const std::shared_ptr<runtime::CallAbandonment> abandonment =
      std::make_shared<runtime::CallAbandonment>();
};

EngineError codec_error(core::AnalysisError error) {
  return EngineError::Analysis{std::move(error)};
}

// Starts a codec call with `start(completion)` and waits for its answer, the watchdog or the stop
// token, whichever comes first. On the last two the codec is told to cancel `request_id`.
template <class T, class Start>
SaveResult<T> await_codec(media::ForeignVideoCodec& codec, const std::string& request_id,
                          std::chrono::milliseconds timeout, const std::stop_token& stop,
                          Start&& start) {
  auto pending = std::make_shared<Pending<T>>();
  try {
    std::forward<Start>(start)(media::VideoCompletion<T>(
        [pending](media::VideoResult<T> result) {
          std::lock_guard lock(pending->mutex);
          if (!pending->result) pending->result.emplace(std::move(result));
          pending->ready.notify_all();
        },
        pending->abandonment));
  } catch (const std::exception& e) {
    return std::unexpected(codec_error(core::AnalysisError::failed(e.what())));
  }
  const runtime::AbandonUnanswered unanswered(pending->abandonment, [pending] {
    std::lock_guard lock(pending->mutex);
    return pending->result.has_value();
  });
  std::stop_callback on_stop(stop, [pending] {
    std::lock_guard lock(pending->mutex);
    pending->stopped = true;
    pending->ready.notify_all();
  });
  bool answered = false;
  bool stopped = false;
  std::optional<media::VideoResult<T>> result;
  {
    std::unique_lock lock(pending->mutex);
    pending->ready.wait_for(lock, timeout, [&] { return pending->result || pending->stopped; });
    answered = pending->result.has_value();
    stopped = pending->stopped;
    if (answered) result = std::move(pending->result);
  }
  if (answered) {
    if (!*result) return std::unexpected(codec_error(std::move(result->error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(**result);
    }
  }
  // The answer of the cancel is not awaited: the codec may be the one that hangs.
  try {
    codec.cancel(request_id, [](media::VideoResult<void>) {});
  } catch (const std::exception&) {
  }
  if (stopped) return std::unexpected(codec_error(core::AnalysisError::cancelled()));
  return std::unexpected(
      codec_error(core::AnalysisError::failed(std::string(kVideoCodecTimeoutText))));
}

EngineError invalid_state(std::string_view text) {
  return EngineError::InvalidState{std::string(text)};
}

std::string new_request_id(std::string_view item_id) {
  static std::atomic<std::uint64_t> next{1};
  return std::string(item_id) + ":video:" + std::to_string(next.fetch_add(1));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Where the assembled video ends at the latest: the stream's own end in recovery; otherwise the
// end the caller gave the capture, unless the stream ran on well past it. The caller reads its
// clock before the stream's clock stops, and an encoder starved meanwhile serves its late slots
// only then: pictures past that end (perhaps the only ones), and the last picture before it shown
// until the late one. Such a stream is kept to its own end, which is what it captured before its
// clock stopped; a cut at the caller's end would leave that picture running on past the cut.
std::uint64_t assembly_limit(const CaptureItem& item, const store::VideoPrefix& prefix,
                             bool recovery) {
  if (recovery) return prefix.end_ns;
  if (prefix.end_ns > saturating_add(item.duration_ns, kFinalDurationSlackNs)) return prefix.end_ns;
  return item.duration_ns;
}

// A file step of the save; its failure reads as the media worker's.
template <class T>
SaveResult<T> media_step(SaveResult<T> result) {
  if (result) return result;
  if (const auto* failed = result.error().template get_if<EngineError::Storage>()) {
    return std::unexpected(
        EngineError::Storage{std::string(kMediaWorkerFailedPrefix) + failed->message});
  }
  return result;
}

}  // namespace

SaveResult<std::uint64_t> inspect_video(media::ForeignVideoCodec& codec, std::string path,
                                        std::chrono::milliseconds timeout, std::stop_token stop) {
  // inspect carries no request id; cancelling by the path names what is being waited for.
  const std::string id = path;
  return await_codec<std::uint64_t>(codec, id, timeout, stop, [&](auto done) {
    codec.inspect(std::move(path), std::move(done));
  });
}

SaveResult<void> assemble_with_codec(media::ForeignVideoCodec& codec,
                                     const media::VideoAssembly& assembly,
                                     std::chrono::milliseconds timeout, std::stop_token stop) {
  return await_codec<void>(codec, assembly.request_id, timeout, stop,
                           [&](auto done) { codec.assemble(assembly, std::move(done)); });
}

SaveResult<std::vector<media::VideoFragment>> finish_video_stream(
    media::ForeignVideoCodec& codec, std::string request_id, std::uint64_t duration_ns,
    std::chrono::milliseconds timeout, std::stop_token stop) {
  const std::string id = request_id;
  return await_codec<std::vector<media::VideoFragment>>(
      codec, id, timeout, stop,
      [&](auto done) { codec.finish(std::move(request_id), duration_ns, std::move(done)); });
}

SaveResult<void> start_video_stream(media::ForeignVideoCodec& codec,
                                    media::VideoConfiguration config,
                                    std::chrono::milliseconds timeout, std::stop_token stop) {
  const std::string id = config.request_id;
  return await_codec<void>(codec, id, timeout, stop, [&](auto done) {
    codec.start_stream(std::move(config), std::move(done));
  });
}

SaveResult<std::vector<media::VideoFragment>> take_video_fragments(
    media::ForeignVideoCodec& codec, std::string request_id, std::chrono::milliseconds timeout,
    std::stop_token stop) {
  const std::string id = request_id;
  return await_codec<std::vector<media::VideoFragment>>(
      codec, id, timeout, stop,
      [&](auto done) { codec.take_fragments(std::move(request_id), std::move(done)); });
}

SaveResult<void> cancel_video_request(media::ForeignVideoCodec& codec, std::string request_id,
                                      std::chrono::milliseconds timeout) {
  const std::string id = request_id;
  return await_codec<void>(codec, id, timeout, {}, [&](auto done) {
    codec.cancel(std::move(request_id), std::move(done));
  });
}

records::TrackKind assembly_track_kind(const records::RecordingSnapshot& recording) {
  using records::AudioSource;
  const auto& used = recording.used_sources;
  const bool mic = std::ranges::find(used, AudioSource::Microphone) != used.end();
  const bool system = std::ranges::find(used, AudioSource::SystemAudio) != used.end();
  if (mic && system) return records::TrackKind::Mix;
  if (mic) return records::TrackKind::Microphone;
  return records::TrackKind::SystemAudio;
}

SaveResult<std::string> assembly_audio_path(const records::RecordingSnapshot& recording) {
  if (recording.state != records::RecordingState::Ready) {
    return std::unexpected(invalid_state(kAudioNotReadyText));
  }
  const records::TrackKind kind = assembly_track_kind(recording);
  for (const auto& track : recording.tracks) {
    if (track.kind == kind) return track.path;
  }
  return std::unexpected(invalid_state(kAudioTrackMissingText));
}

namespace {

SaveResult<void> remove_private_copies(media::FileSystem& fs, const std::filesystem::path& dir,
                                       const std::filesystem::path& output) {
  const std::string prefix = "." + output.filename().string() + ".";
  auto names = media_step(fs.list_dir(dir));
  if (!names) return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    if (auto removed = media_step(fs.remove_file(dir / name)); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
  }
  return {};
}

}  // namespace

SaveResult<CaptureItem> assemble_video(Storage& storage, media::ForeignVideoCodec& codec,
                                       std::string_view item_id, bool recovery,
                                       std::optional<std::string> audio_path,
                                       const media::MediaClaim& claim,
                                       const CodecWatchdog& watchdog, std::stop_token stop,
                                       std::optional<std::string> request_id) {
  (void)claim;  // held by the caller for the whole assembly; nothing else may write the folder
  auto item = store::item(storage, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto dir = store::media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path staging = *dir / store::kAssemblyStagingName;
  // A save killed between the codec's write and the publication leaves this behind; the codec
  // must never append to or be confused by a stale file.
  if (auto cleared = media_step(storage.file_system().remove_file(staging)); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // A codec killed while writing leaves its own private copy beside the output, named "." + the
  // output's name + "." + a random suffix; nobody else would ever remove it. The caller's claim
  // means no codec is writing this folder now.
  if (auto cleared = remove_private_copies(storage.file_system(), *dir, staging); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }

  auto prefix = media_step(store::recover_video_prefix(storage, item_id));
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto playable = inspect_video(codec, prefix->path, watchdog.call, stop);
  if (!playable) return std::unexpected(std::move(playable.error()));
  const std::uint64_t duration = std::min(*playable, assembly_limit(*item, *prefix, recovery));
  if (duration == 0) return std::unexpected(invalid_state(kNoPlayableVideoText));

  media::VideoAssembly assembly{request_id ? std::move(*request_id) : new_request_id(item_id),
                                prefix->path, std::move(audio_path),
                                store::path_text(staging), duration};
  auto assembled = assemble_with_codec(codec, assembly, watchdog.assembly, stop);
  auto checked = [&]() -> SaveResult<void> {
    if (!assembled) return std::unexpected(std::move(assembled.error()));
    auto length = inspect_video(codec, assembly.output_path, watchdog.call, stop);
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length == 0 || *length > saturating_add(duration, kFinalDurationSlackNs)) {
      return std::unexpected(invalid_state(kInvalidFinalDurationText));
    }
    return {};
  }();
  if (!checked) {
    // Best effort: the next save clears it anyway.
    (void)storage.file_system().remove_file(staging);
    return std::unexpected(std::move(checked.error()));
  }
  auto published = media_step(store::publish_video(storage, item_id, staging));
  if (!published) return std::unexpected(std::move(published.error()));
  return store::update_item(storage, item_id, edits::set_video(*published, duration, recovery));
}

SaveResult<CaptureItem> save_screen_capture(Storage& storage, media::ForeignVideoCodec& codec,
                                            std::string_view item_id,
                                            std::optional<std::string> audio_path,
                                            const CodecWatchdog& watchdog, std::stop_token stop) {
  auto start = store::begin_finalizing(storage, item_id, /*retry=*/true);
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto* unchanged = std::get_if<CaptureItem>(&*start)) return std::move(*unchanged);
  const auto claim = std::get<media::MediaClaim>(std::move(*start));
  auto assembled =
      assemble_video(storage, codec, item_id, true, std::move(audio_path), claim, watchdog, stop);
  edits::Outcome outcome;
  if (!assembled) outcome = assembled.error();
  return store::update_item(storage, item_id, edits::settle_recovery(std::move(outcome)));
}

SaveResult<void> remove_capture_media(Storage& storage, std::string_view item_id) {
  if (auto deleted = store::delete_item(storage, item_id); !deleted) return deleted;
  auto stored = store::stored_item(storage, item_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};  // never there, or already purged
  return store::purge_item(storage, item_id);
}

SaveResult<bool> run_media_removal(Storage& storage, std::string_view item_id) {
  auto item = store::begin_media_removal(storage, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->media_retention != records::MediaRetentionState::removing) return false;
  if (auto done = store::finish_media_removal(storage, item_id); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return true;
}

}  // namespace pellix::capture
