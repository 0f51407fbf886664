// The AI progress and latency methods of the engine object: the progress hub's documents as
// JSON, and the UI layer's reports of what it displayed.

#include "ffi/engine_object.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface

extern "C" {

EngineBuffer engine_fn_method_enginehandle_ai_latency(uint64_t self, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return lower_string((*engine)->state()->progress()->latency_json());
  });
}

EngineBuffer engine_fn_method_enginehandle_ai_progress(uint64_t self, EngineBuffer owner_id,
                                                       EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken owner_bytes = take_buffer(owner_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto owner = as_string(owner_bytes, "owner_id");
    if (!owner) return std::unexpected(std::move(owner.error()));
    return lower_string((*engine)->state()->progress()->progress_json(*owner));
  });
}

void engine_fn_method_enginehandle_ai_preview_displayed(uint64_t self, EngineBuffer owner_id,
                                                        EngineBuffer job_id,
                                                        EngineBuffer attempt_id,
                                                        EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken owner_bytes = take_buffer(owner_id);
    Taken job_bytes = take_buffer(job_id);
    Taken attempt_bytes = take_buffer(attempt_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto owner = as_string(owner_bytes, "owner_id");
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto job = as_string(job_bytes, "job_id");
    if (!job) return std::unexpected(std::move(job.error()));
    auto attempt = as_string(attempt_bytes, "attempt_id");
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    (*engine)->state()->progress()->preview_displayed(*owner, *job, *attempt);
    return {};
  });
}

void engine_fn_method_enginehandle_ai_result_displayed(uint64_t self, EngineBuffer owner_id,
                                                       EngineBuffer job_id,
                                                       EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken owner_bytes = take_buffer(owner_id);
    Taken job_bytes = take_buffer(job_id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto owner = as_string(owner_bytes, "owner_id");
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto job = as_string(job_bytes, "job_id");
    if (!job) return std::unexpected(std::move(job.error()));
    (*engine)->state()->progress()->result_displayed(*owner, *job);
    return {};
  });
}

}  // extern "C"
