// The recording methods of the engine object.

#include "ffi/engine_object.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace engine = pellix::engine;
namespace wire = pellix::wire;

namespace {

Outcome snapshot_outcome(std::expected<pellix::records::RecordingSnapshot, engine::EngineError> r) {
  return value_outcome(std::move(r), [](const auto& s) { return lowered_value(to_wire(s)); });
}

}  // namespace

extern "C" {

EngineBuffer engine_fn_method_enginehandle_create_recording(uint64_t self, EngineBuffer title,
                                                            EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken title_bytes = take_buffer(title);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(title_bytes, "title");
    if (!text) return std::unexpected(std::move(text.error()));
    auto snapshot = api((*engine)->create_recording(std::move(*text)));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return lower(to_wire(*snapshot));
  });
}

int8_t engine_fn_method_enginehandle_push_audio(uint64_t self, EngineBuffer chunk,
                                                EngineCallStatus* status) {
  return guarded<int8_t>(status, [&]() -> CallResult<int8_t> {
    Taken chunk_bytes = take_buffer(chunk);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto value = as_value<wire::FfiAudioChunk>(chunk_bytes, "chunk");
    if (!value) return std::unexpected(std::move(value.error()));
    auto accepted = api((*engine)->push_audio(from_wire(std::move(*value))));
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    return static_cast<int8_t>(*accepted ? 1 : 0);
  });
}

void engine_fn_method_enginehandle_set_source(uint64_t self, EngineBuffer recording_id,
                                              EngineBuffer source, uint64_t at_ns,
                                              EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(recording_id);
    Taken source_bytes = take_buffer(source);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto id = as_string(id_bytes, "recording_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto state = as_value<wire::FfiSourceState>(source_bytes, "source");
    if (!state) return std::unexpected(std::move(state.error()));
    return api((*engine)->set_source(*id, from_wire(*state), at_ns));
  });
}

void engine_fn_method_enginehandle_advance_clock(uint64_t self, EngineBuffer recording_id,
                                                 uint64_t elapsed_ns, EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(recording_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto id = as_string(id_bytes, "recording_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return api((*engine)->advance_clock(*id, elapsed_ns));
  });
}

void engine_fn_method_enginehandle_interrupt_recording(uint64_t self, EngineBuffer recording_id,
                                                       EngineBuffer reason,
                                                       EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(recording_id);
    Taken reason_bytes = take_buffer(reason);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto id = as_string(id_bytes, "recording_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto why = as_string(reason_bytes, "reason");
    if (!why) return std::unexpected(std::move(why.error()));
    return api((*engine)->interrupt_recording(*id, std::move(*why)));
  });
}

uint64_t engine_fn_method_enginehandle_finish_input(uint64_t self, EngineBuffer recording_id,
                                                    uint64_t end_ns) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(recording_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto id = as_string(id_bytes, "recording_id");
    if (!id) return std::unexpected(std::move(id.error()));
    return on_worker([engine = std::move(*engine), id = std::move(*id),
                      end_ns](const Resolver&) -> Outcome {
      return snapshot_outcome(engine->finish_input(id, end_ns));
    });
  });
}

EngineBuffer engine_fn_method_enginehandle_recording(uint64_t self, EngineBuffer id,
                                                     EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(id_bytes, "id");
    if (!text) return std::unexpected(std::move(text.error()));
    auto snapshot = api((*engine)->recording(*text));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return lower(to_wire(*snapshot));
  });
}

EngineBuffer engine_fn_method_enginehandle_recordings(uint64_t self, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    const auto snapshots = (*engine)->recordings();
    std::vector<wire::FfiRecordingSnapshot> out;
    out.reserve(snapshots.size());
    for (const auto& s : snapshots) out.push_back(to_wire(s));
    return lower(out);
  });
}

EngineBuffer engine_fn_method_enginehandle_acquire_media(uint64_t self, EngineBuffer id,
                                                         EngineBuffer kind,
                                                         EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken id_bytes = take_buffer(id);
    Taken kind_bytes = take_buffer(kind);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(id_bytes, "id");
    if (!text) return std::unexpected(std::move(text.error()));
    auto track = as_value<wire::FfiTrackKind>(kind_bytes, "kind");
    if (!track) return std::unexpected(std::move(track.error()));
    auto lease = api((*engine)->acquire_media(
        *text, from_wire_enum<pellix::records::TrackKind>(*track)));
    if (!lease) return std::unexpected(std::move(lease.error()));
    return lower(to_wire(*lease));
  });
}

void engine_fn_method_enginehandle_release_media(uint64_t self, EngineBuffer lease_id,
                                                 EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(lease_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto id = as_string(id_bytes, "lease_id");
    if (!id) return std::unexpected(std::move(id.error()));
    (*engine)->release_media(*id);
    return {};
  });
}

uint64_t engine_fn_method_enginehandle_delete_recording(uint64_t self, EngineBuffer id) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(id_bytes, "id");
    if (!text) return std::unexpected(std::move(text.error()));
    return on_worker([engine = std::move(*engine), id = std::move(*text)](const Resolver&) {
      return void_outcome(engine->delete_recording(id));
    });
  });
}

uint64_t engine_fn_method_enginehandle_recover_pending(uint64_t self) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return on_worker([engine = std::move(*engine)](const Resolver&) {
      return void_outcome(engine->recover_pending());
    });
  });
}

uint64_t engine_fn_method_enginehandle_retry_save(uint64_t self, EngineBuffer id) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(id_bytes, "id");
    if (!text) return std::unexpected(std::move(text.error()));
    return on_worker([engine = std::move(*engine), id = std::move(*text)](const Resolver&) {
      return snapshot_outcome(engine->retry_save(id));
    });
  });
}

}  // extern "C"
