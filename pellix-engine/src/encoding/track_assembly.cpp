/*
 * Turns the stored encoding runs of a recording into its final track files. finalize_tracks drives
 * the work: plan_assembly verifies the runs, measures their streams and lets add_run lay them end
 * to end on one timeline; the plan must reach the recording's duration before anything is
 * assembled. Each track is then written to a staging file, measured, and installed, one after
 * another, and the recording is settled as complete only once all of its tracks are in.
 * Cancellation is checked again before each install and before the settling, since the recording
 * may change while a codec call or job is awaited.
 */
#include "encoding/track_assembly.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "recording/recordings.h"
#include "jobs/job_functions.h"
#include "jobs/run_blocking.h"
#include "media/media_files.h"
#include "storage/encoding_store.h"
#include "storage/recording_store.h"

namespace pellix::encoding {

namespace {

using engine::EngineError;
using records::EncodingRun;
using records::TrackKind;
using Status = std::expected<void, EngineError>;

// The frames one stream file holds. A stream with nothing past its initialization fragment
// holds none, and a file the codec cannot read counts as empty rather than failing the plan:
// the coverage check then says how much is missing. Only a cancellation is an error.
asio::awaitable<std::expected<std::uint64_t, EngineError>> stream_frames(
    const CodecGuard& guard, const records::StreamFile& stream) {
  // Sequence 0 is the initialization fragment, so a next sequence of 0 means nothing is stored and
  // 1 means only the initialization is; the first audio has sequence 1.
  if (stream.next_sequence < 2) co_return std::uint64_t{0};
  auto codec = guard.codec;
  CodecCall<std::uint64_t> call =
      [codec, path = stream.path](media::CodecCompletion<std::uint64_t> done) mutable {
        codec->inspect(std::move(path), std::move(done));
      };
  auto inspecting =
      bounded_codec_call<std::uint64_t>(guard, guard.deadlines.assembly, std::move(call));
  auto frames = co_await std::move(inspecting);
  if (frames) co_return *frames;
  // The cancel token decides here, not the kind of error: a timeout or an unreadable file falls
  // through to zero frames, while a cancelled scope must stop the whole plan.
  if (guard.cancel.is_cancelled()) co_return std::unexpected(codec_cancelled());
  co_return std::uint64_t{0};
}

// One track: staging cleared, assembled, its length checked, committed.
asio::awaitable<std::expected<records::SavedTrack, EngineError>> assemble_track(
    EncodingScope& scope, const CodecGuard& guard, const std::filesystem::path& work_dir,
    TrackKind kind, std::vector<media::AssemblyPart> parts, std::uint64_t duration) {
  auto storage = scope.engine->storage();
  const std::string id = scope.recording_id;
  std::string name(storage::storage_name(kind));
  name += kStagingSuffix;
  const std::filesystem::path staging = work_dir / name;

  // A staging file left by an earlier attempt must not pass for this attempt's output.
  auto remove = [storage, staging]() {
    return media_files::remove_file_if_exists(storage->file_system(), staging);
  };
  auto removing = jobs::run_blocking(*scope.engine, std::move(remove));
  Status status = co_await std::move(removing);
  if (!status) co_return std::unexpected(std::move(status.error()));

  std::string key = assembly_request_id(id, kind);
  // Recorded before the codec is called, so the scope already knows the request if the assembly
  // fails or is cancelled. The key is copied here and into the request because the guard takes the
  // original by move further down.
  scope.requests.push_back(key);
  auto codec = guard.codec;
  media::AssemblyRequest request{key, std::move(parts), staging.string(), duration};
  CodecCall<void> call = [codec,
                          request = std::move(request)](media::CodecCompletion<void> done) mutable {
    codec->assemble(std::move(request), std::move(done));
  };
  auto assembling = guard_codec_call<void>(guard, std::move(key), std::move(call));
  status = co_await std::move(assembling);
  if (!status) co_return std::unexpected(std::move(status.error()));

  // A success answer from the codec is not enough: the file is read back and its own length
  // compared before it can replace anything.
  CodecCall<std::uint64_t> inspect =
      [codec, path = staging.string()](media::CodecCompletion<std::uint64_t> done) mutable {
        codec->inspect(std::move(path), std::move(done));
      };
  auto inspecting =
      bounded_codec_call<std::uint64_t>(guard, guard.deadlines.assembly, std::move(inspect));
  auto frames = co_await std::move(inspecting);
  if (!frames) co_return std::unexpected(std::move(frames.error()));
  // The smaller value is taken from the larger because the counts are unsigned; a file one frame
  // short would otherwise wrap to a huge difference. A difference equal to the tolerance still
  // passes.
  const std::uint64_t difference = *frames > duration ? *frames - duration : duration - *frames;
  if (difference > kDurationTolerance) {
    co_return std::unexpected(EngineError::Storage{std::string(kDurationCheckFailedText)});
  }
  if (!scope.still_active()) co_return std::unexpected(codec_cancelled());

  // The store takes the recording's media lock and refuses media that stopped being writable
  // (deleted or discarded meanwhile) before it renames anything into the recording's folder.
  auto commit = [storage, id, kind, staging, duration]() {
    return storage::install_track(*storage, id, kind, staging, duration);
  };
  auto committing = jobs::run_blocking(*scope.engine, std::move(commit));
  co_return co_await std::move(committing);
}

}  // namespace

// Appends the part of a run that lies past what the plan already covers. Runs must come in
// timeline order, since one that starts beyond covered_end is refused as a gap. Example: with 1000
// frames covered, a run from 800 to 2000 whose shortest stream holds 1100 frames ends at 1900, so
// each of its streams gives 900 frames, read from offset 200 and placed at 1000.
std::expected<void, EngineError> add_run(AssemblyPlan& plan, const EncodingRun& run,
                                         std::span<const std::uint64_t> stream_frames) {
  if (run.start_frame > plan.covered_end) {
    return std::unexpected(EngineError::Storage{std::string(kTimelineGapText)});
  }
  // A run whose input end was never moved past its start counts as empty instead of wrapping below
  // zero.
  std::uint64_t usable =
      run.input_end_frame > run.start_frame ? run.input_end_frame - run.start_frame : 0;
  // The shortest stream limits all of them, so every track gets the same span and they stay
  // aligned. One empty stream therefore makes the run add nothing.
  for (std::uint64_t frames : stream_frames) usable = std::min(usable, frames);
  const std::uint64_t end = run.start_frame + usable;
  if (end <= plan.covered_end) return {};
  for (const auto& stream : run.streams) {
    plan.parts_of(stream.kind)
        .push_back(media::AssemblyPart{stream.path, plan.covered_end - run.start_frame,
                                       end - plan.covered_end, plan.covered_end});
  }
  plan.covered_end = end;
  return {};
}

// Cuts the parts at the recording's duration. For a duration of 1500, a part of 900 frames placed
// at 1000 keeps 500, and one placed at 1500 or later has no room and is dropped.
std::vector<media::AssemblyPart> clamp_parts(std::vector<media::AssemblyPart> parts,
                                             std::uint64_t duration_frames) {
  for (auto& part : parts) {
    const std::uint64_t room = duration_frames > part.destination_start_frame
                                   ? duration_frames - part.destination_start_frame
                                   : 0;
    part.frame_count = std::min(part.frame_count, room);
  }
  std::erase_if(parts, [](const media::AssemblyPart& part) { return part.frame_count == 0; });
  return parts;
}

// The mix exists only when both sources were used; with one source it would just repeat that
// track. Duplicates and the order of the sources do not matter.
std::vector<TrackKind> track_kinds_for_sources(std::span<const records::AudioSource> sources) {
  const bool microphone =
      std::find(sources.begin(), sources.end(), records::AudioSource::Microphone) != sources.end();
  const bool system =
      std::find(sources.begin(), sources.end(), records::AudioSource::SystemAudio) != sources.end();
  if (microphone && system) return {TrackKind::Microphone, TrackKind::SystemAudio, TrackKind::Mix};
  if (microphone) return {TrackKind::Microphone};
  if (system) return {TrackKind::SystemAudio};
  return {};
}

// The same recording and track give the same key on every attempt, while the tracks of one
// recording get different keys.
std::string assembly_request_id(std::string_view recording_id, TrackKind kind) {
  std::string key(recording_id);
  key += jobs::kAssembleMarker;
  key += storage::storage_name(kind);
  return key;
}

// Both numbers are frames, covered first: 900 of 1500 reads "900 / 1500" between the prefix and
// the suffix.
std::string missing_audio_text(std::uint64_t covered, std::uint64_t duration) {
  std::string text(kMissingAudioPrefix);
  text += std::to_string(covered);
  text += " / ";
  text += std::to_string(duration);
  text += kMissingAudioSuffix;
  return text;
}

asio::awaitable<std::expected<AssemblyPlan, EngineError>> plan_assembly(EncodingScope& scope) {
  const CodecGuard guard = scope.guard();
  auto storage = scope.engine->storage();
  auto load = [storage, id = scope.recording_id]() { return storage::load_runs(*storage, id); };
  auto loading = jobs::run_blocking(*scope.engine, std::move(load));
  auto runs = co_await std::move(loading);
  if (!runs) co_return std::unexpected(std::move(runs.error()));

  AssemblyPlan plan;
  Status status;
  // The status in both loop conditions ends the work at the first error, and that error is the one
  // returned.
  for (std::size_t i = 0; status && i < runs->size(); ++i) {
    const EncodingRun& run = (*runs)[i];
    // The job refers to the run inside runs, so runs must not be moved or changed until the await
    // below has returned.
    auto verify = [storage, &run]() { return storage::verify_run_files(*storage, run); };
    auto verifying = jobs::run_blocking(*scope.engine, std::move(verify));
    status = co_await std::move(verifying);
    // add_run makes the same test, but doing it first spares the codec from inspecting the streams
    // of a run that cannot be used.
    if (status && run.start_frame > plan.covered_end) {
      status = std::unexpected(EngineError::Storage{std::string(kTimelineGapText)});
    }
    std::vector<std::uint64_t> frames;
    for (std::size_t s = 0; status && s < run.streams.size(); ++s) {
      // Without a codec nothing can be measured, so each stream counts as zero frames and the plan
      // is still returned, with the run's streams adding no coverage.
      if (!guard.codec) {
        frames.push_back(0);
      } else {
        auto counting = stream_frames(guard, run.streams[s]);
        auto counted = co_await std::move(counting);
        if (counted) {
          frames.push_back(*counted);
        } else {
          status = std::unexpected(std::move(counted.error()));
        }
      }
    }
    if (status) status = add_run(plan, run, frames);
  }
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return plan;
}

// Duration and sources come from one snapshot taken at the start, so the coverage check, the
// clamping and the length checks all work with the same numbers.
asio::awaitable<std::expected<void, EngineError>> finalize_tracks(EncodingScope& scope) {
  auto snapshot = engine::active_recording(*scope.engine, scope.recording_id);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  const std::uint64_t duration = snapshot->duration_frames;
  if (duration == 0 || snapshot->used_sources.empty()) {
    co_return std::unexpected(EngineError::InvalidState{std::string(kNothingToSaveText)});
  }
  auto planning = plan_assembly(scope);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // Covering more than the duration is fine, as clamp_parts trims the excess; covering less would
  // save a recording with its end missing.
  if (plan->covered_end < duration) {
    co_return std::unexpected(
        EngineError::Storage{missing_audio_text(plan->covered_end, duration)});
  }
  auto work_dir = storage::recording_work_dir(*scope.engine->storage(), scope.recording_id);
  if (!work_dir) co_return std::unexpected(std::move(work_dir.error()));
  const CodecGuard guard = scope.guard();
  if (!guard.codec) {
    co_return std::unexpected(
        codec_failure(core::CodecError::failed(std::string(kNoAudioCodecText))));
  }

  const auto kinds = track_kinds_for_sources(snapshot->used_sources);
  std::vector<records::SavedTrack> saved;
  Status status;
  // Tracks are installed one by one, so when the second fails the first is already in place, but
  // the error returns before the recording is settled.
  for (std::size_t i = 0; status && i < kinds.size(); ++i) {
    auto parts = clamp_parts(plan->parts_of(kinds[i]), duration);
    auto assembling = assemble_track(scope, guard, *work_dir, kinds[i], std::move(parts), duration);
    auto track = co_await std::move(assembling);
    if (track) {
      saved.push_back(std::move(*track));
    } else {
      status = std::unexpected(std::move(track.error()));
    }
  }
  if (!status) co_return status;
  if (!scope.still_active()) co_return std::unexpected(codec_cancelled());
  // Mutable because the saved tracks are moved on into the settling; the closure can therefore run
  // only once with its list intact.
  auto settle = [engine = scope.engine, id = scope.recording_id,
                 saved = std::move(saved)]() mutable -> Status {
    auto settled =
        engine::settle_recording(*engine, id, engine::settle::Complete{std::move(saved)});
    if (!settled) return std::unexpected(std::move(settled.error()));
    return {};
  };
  auto settling = jobs::run_blocking(*scope.engine, std::move(settle));
  co_return co_await std::move(settling);
}

}  // namespace pellix::encoding
