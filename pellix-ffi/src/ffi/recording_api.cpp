// The recording methods of the engine object.

#include "ffi/engine_methods.h"
#include "ffi/engine_records_wire.h"
#include "pellix_ffi.h"
#include "recording/recording_ops.h"
#include "recording/recordings.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace records = pellix::records;
namespace wire = pellix::wire;

namespace pellix::ffi {

// Failure text for a chunk whose own sample list is not empty. Samples may come by one way only,
// or it would be unclear which of the two sets counts.
constexpr std::string_view kSamplesInRecordText =
    "the record carries samples of its own; they travel beside it, in pcm_f32_le";

// Joins two borrowed buffers into one chunk: the record with everything but the samples, and the
// samples as raw bytes. For example, a record with an empty list and 8 bytes beside it gives a
// chunk whose list holds those 8 bytes. Each failure names the argument at fault, and the first
// one found ends the conversion.
CallResult<wire::FfiAudioChunk> HeldLentAudio::convert() const {
  auto record = borrowed_bytes(chunk);
  if (!record) return std::unexpected(conversion_failure("chunk", record.error()));
  // Checked before the record is decoded, so a broken sample buffer is reported without spending
  // work on the record.
  auto samples = borrowed_bytes(pcm_f32_le);
  if (!samples) return std::unexpected(conversion_failure("pcm_f32_le", samples.error()));
  auto value = read_record<wire::FfiAudioChunk>(*record, "chunk");
  if (!value) return value;
  // Must come before the assign below, which replaces the list's content and would silently
  // discard samples sent inside the record.
  if (!value->pcm_f32_le.empty()) {
    return std::unexpected(conversion_failure("chunk", kSamplesInRecordText));
  }
  // The bytes are copied here, so the chunk no longer depends on the caller's memory once this
  // returns. An empty sample buffer leaves the list empty and is not an error at this point.
  value->pcm_f32_le.assign(samples->begin(), samples->end());
  return value;
}

// The waiting and the non-waiting push differ only in the engine call they make.
template <auto Push>
int8_t push_lent_audio(uint64_t self, EngineBytes chunk, EngineBytes pcm_f32_le,
                       EngineCallStatus* status) {
  // Both buffers travel as one LentAudioArg, so the lambda receives a single chunk with its
  // samples already in place.
  return sync_method<int8_t>(
      self, status,
      [](Engine& e, wire::FfiAudioChunk& value) -> CallResult<int8_t> {
        // The chunk is moved all the way into the engine call, to avoid another copy of the
        // samples; value is spent afterwards.
        auto accepted = api((e.*Push)(from_wire(std::move(value))));
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        // A refused chunk is an answer, not a failure: false gives 0 and true gives 1, while
        // errors travel through the status. Callers must check the status before they trust a 0.
        return static_cast<int8_t>(*accepted ? 1 : 0);
      },
      LentAudioArg{chunk, pcm_f32_le});
}

// The waiting and the non-waiting tick differ only in the engine call they make.
template <auto Advance>
void advance_recording_clock(uint64_t self, EngineBuffer recording_id, uint64_t elapsed_ns,
                             EngineCallStatus* status) {
  // Nothing is returned, so unlike a push, a tick has no accepted flag; what the caller learns
  // comes through the status alone.
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& id, uint64_t elapsed) { return api((e.*Advance)(id, elapsed)); },
      StringArg{recording_id, "recording_id"}, U64Arg{elapsed_ns});
}

}  // namespace pellix::ffi

extern "C" {

EngineBuffer engine_fn_method_enginehandle_create_recording(uint64_t self, EngineBuffer title,
                                                            EngineCallStatus* status) {
  // The answer is an encoded recording snapshot in a buffer the caller must free after decoding
  // it.
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& text) { return wire_result(e.create_recording(std::move(text))); },
      StringArg{title, "title"});
}

int8_t engine_fn_method_enginehandle_push_audio(uint64_t self, EngineBytes chunk,
                                                EngineBytes pcm_f32_le, EngineCallStatus* status) {
  // Push is a template argument, so the engine method is chosen at compile time and both exports
  // share one conversion and one meaning of the result.
  return push_lent_audio<&Engine::push_audio>(self, chunk, pcm_f32_le, status);
}

int8_t engine_fn_method_enginehandle_try_push_audio(uint64_t self, EngineBytes chunk,
                                                    EngineBytes pcm_f32_le,
                                                    EngineCallStatus* status) {
  return push_lent_audio<&Engine::try_push_audio>(self, chunk, pcm_f32_le, status);
}

void engine_fn_method_enginehandle_set_source(uint64_t self, EngineBuffer recording_id,
                                              EngineBuffer source, uint64_t at_ns,
                                              EngineCallStatus* status) {
  // Three kinds of argument meet here: a text, an encoded record and a plain integer. Only the
  // record needs a second step, from_wire, to become the engine's type.
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& id, wire::FfiSourceState& state, uint64_t at) {
        return api(e.set_source(id, from_wire(state), at));
      },
      StringArg{recording_id, "recording_id"}, RecordArg<wire::FfiSourceState>{source, "source"},
      U64Arg{at_ns});
}

void engine_fn_method_enginehandle_advance_clock(uint64_t self, EngineBuffer recording_id,
                                                 uint64_t elapsed_ns, EngineCallStatus* status) {
  advance_recording_clock<&Engine::advance_clock>(self, recording_id, elapsed_ns, status);
}

void engine_fn_method_enginehandle_try_advance_clock(uint64_t self, EngineBuffer recording_id,
                                                     uint64_t elapsed_ns,
                                                     EngineCallStatus* status) {
  advance_recording_clock<&Engine::try_advance_clock>(self, recording_id, elapsed_ns, status);
}

void engine_fn_method_enginehandle_interrupt_recording(uint64_t self, EngineBuffer recording_id,
                                                       EngineBuffer reason,
                                                       EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& id, std::string& why) {
        // The reason is moved because the engine call is its last use; the id is only passed
        // along.
        return api(e.interrupt_recording(id, std::move(why)));
      },
      StringArg{recording_id, "recording_id"}, StringArg{reason, "reason"});
}

uint64_t engine_fn_method_enginehandle_finish_input(uint64_t self, EngineBuffer recording_id,
                                                    uint64_t end_ns) {
  // Finishing runs as a task, so the recording's end is not settled when this returns. The result
  // is lowered as a wire record rather than as text, and is read when the buffer future completes.
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& id, uint64_t end) {
        return pellix::engine::finish_input(e.state(), id, end);
      },
      kWireLowered, StringArg{recording_id, "recording_id"}, U64Arg{end_ns});
}

// The id is lent and read as a string_view, so no string is built for a lookup. The view is good
// only during the call and must not be kept.
EngineBuffer engine_fn_method_enginehandle_recording(uint64_t self, EngineBytes id,
                                                     EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string_view text) -> CallResult<EngineBuffer> {
        // Encoded where the engine keeps it, while its table is held: no copy of the snapshot.
        auto lowered = pellix::engine::read_active_recording(
            *e.state(), text,
            [](const records::RecordingSnapshot& snapshot) { return lower(snapshot); });
        // Covers the lookup's own failure; the encoded buffer is already made when the lookup
        // succeeds.
        if (!lowered) return std::unexpected(api_failure(lowered.error()));
        return *lowered;
      },
      LentStringArg{id, "id"});
}

EngineBuffer engine_fn_method_enginehandle_recordings(uint64_t self, EngineCallStatus* status) {
  // Works in two steps: the first callback gives a snapshot's encoded size, the second gets the
  // listed snapshots with a byte count, so the room needed is known before encoding.
  // Declares::kNothing fits, since the lambda has no engine error to pass on.
  return sync_method<EngineBuffer, Declares::kNothing>(
      self, status, [](Engine& e) -> CallResult<EngineBuffer> {
        // Encoded where the engine keeps them, while its table is held: no copy of the snapshots.
        return pellix::engine::read_listed_recordings(
            *e.state(),
            [](const records::RecordingSnapshot& snapshot) { return wire::encoded_size(snapshot); },
            [](std::span<const records::RecordingSnapshot* const> listed, std::size_t bytes) {
              // The pointers lead to the engine's own snapshots, so they must be used up here and
              // never stored.
              return lower_each(listed, bytes);
            });
      });
}

EngineBuffer engine_fn_method_enginehandle_acquire_media(uint64_t self, EngineBuffer id,
                                                         EngineBuffer kind,
                                                         EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& text, wire::FfiTrackKind& track) {
        // The track kind is a bare enum, converted directly by from_wire_enum. What comes back is
        // a record, encoded by wire_result.
        return wire_result(e.acquire_media(text, from_wire_enum<records::TrackKind>(track)));
      },
      StringArg{id, "id"}, RecordArg<wire::FfiTrackKind>{kind, "kind"});
}

void engine_fn_method_enginehandle_release_media(uint64_t self, EngineBuffer lease_id,
                                                 EngineCallStatus* status) {
  // returns_nothing adapts a lambda without a result, so the caller gets no word on whether the
  // lease was still held.
  sync_method<void, Declares::kNothing>(
      self, status, returns_nothing([](Engine& e, std::string& id) { e.release_media(id); }),
                    StringArg{lease_id, "lease_id"});
}

uint64_t engine_fn_method_enginehandle_delete_recording(uint64_t self, EngineBuffer id) {
  // The engine call supplies the outcome itself, hence future_method with void_outcome instead of
  // a task on the engine's state.
  return future_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& text) { return void_outcome(e.delete_recording(text)); },
      StringArg{id, "id"});
}

uint64_t engine_fn_method_enginehandle_recover_pending(uint64_t self) {
  // No arguments follow kNothingLowered, as the task works from the engine's state alone; the
  // caller learns only that it ended or failed.
  return task_method(
      FutureKind::void_, self, [](Engine& e) { return pellix::engine::recover_pending(e.state()); },
      kNothingLowered);
}

uint64_t engine_fn_method_enginehandle_retry_save(uint64_t self, EngineBuffer id) {
  // A retry is simply save_recording called for this id, with no separate retry path here. The
  // saved result comes back as a wire record through the buffer future.
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& text) { return pellix::engine::save_recording(e.state(), text); },
      kWireLowered, StringArg{id, "id"});
}

}  // extern "C"
