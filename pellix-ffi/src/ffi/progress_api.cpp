// The AI progress and latency methods of the engine object: the progress hub's documents as
// JSON, and the UI layer's reports of what it displayed. Also the generation progress object's
// methods, through which the UI layer reports a generation the engine asked for.

#include "ffi/engine_methods.h"
#include "ffi/visual_proxies.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
using pellix::progress::ProgressUpdate;

namespace {

// A report through a progress object, in the frame's order: every buffer is taken first, the
// handle the UI side cloned for the call is consumed, the texts are converted in order, then the
// event goes to the receiver. Reports never fail but for a broken argument.
template <class Report, class... A>
void report_progress(std::uint64_t self, EngineCallStatus* status, Report report, A... args) {
  guarded<void>(status, [&]() -> CallResult<void> {
    auto held = std::tuple{hold(args)...};
    auto object = consume_as<GenerationProgressObject>(self, ObjectKind::kGenerationProgress);
    if (object == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
    auto values = convert_all(held);
    if (!values) return std::unexpected(std::move(values.error()));
    object->update(std::apply(report, *values));
    return {};
  });
}

}  // namespace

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

void engine_fn_method_ffigenerationprogress_ready(uint64_t self, EngineCallStatus* status) {
  report_progress(self, status, [] { return ProgressUpdate{ProgressUpdate::Ready{}}; });
}

void engine_fn_method_ffigenerationprogress_summary(uint64_t self, EngineBuffer text,
                                                    EngineCallStatus* status) {
  report_progress(
      self, status,
      [](std::string& so_far) { return ProgressUpdate{ProgressUpdate::Summary{std::move(so_far)}}; },
      StringArg{text, "text"});
}

void engine_fn_method_ffigenerationprogress_translation(uint64_t self, EngineBuffer block_id,
                                                        EngineBuffer text,
                                                        EngineCallStatus* status) {
  report_progress(
      self, status,
      [](std::string& block, std::string& so_far) {
        return ProgressUpdate{ProgressUpdate::Translation{std::move(block), std::move(so_far)}};
      },
      StringArg{block_id, "block_id"}, StringArg{text, "text"});
}

}  // extern "C"
