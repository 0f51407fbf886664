// The AI progress and latency methods of the engine object: the progress hub's documents as
// JSON, and the UI layer's reports of what it displayed.

#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;

extern "C" {

EngineBuffer engine_fn_method_enginehandle_ai_latency(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    return lower_string(e.state()->progress()->latency_json());
  });
}

EngineBuffer engine_fn_method_enginehandle_ai_progress(uint64_t self, EngineBuffer owner_id,
                                                       EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& owner) -> CallResult<EngineBuffer> {
        return lower_string(e.state()->progress()->progress_json(owner));
      },
      StringArg{owner_id, "owner_id"});
}

void engine_fn_method_enginehandle_ai_preview_displayed(uint64_t self, EngineBuffer owner_id,
                                                        EngineBuffer job_id,
                                                        EngineBuffer attempt_id,
                                                        EngineCallStatus* status) {
  sync_method<void, Declares::kNothing>(
      self, status,
      returns_nothing([](Engine& e, std::string& owner, std::string& job, std::string& attempt) {
        e.state()->progress()->preview_displayed(owner, job, attempt);
      }),
      StringArg{owner_id, "owner_id"}, StringArg{job_id, "job_id"},
      StringArg{attempt_id, "attempt_id"});
}

void engine_fn_method_enginehandle_ai_result_displayed(uint64_t self, EngineBuffer owner_id,
                                                       EngineBuffer job_id,
                                                       EngineCallStatus* status) {
  sync_method<void, Declares::kNothing>(
      self, status,
      returns_nothing([](Engine& e, std::string& owner, std::string& job) {
        e.state()->progress()->result_displayed(owner, job);
      }),
      StringArg{owner_id, "owner_id"}, StringArg{job_id, "job_id"});
}

}  // extern "C"
