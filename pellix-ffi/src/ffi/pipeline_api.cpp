// The analysis pipeline methods of the engine object: requests are planned, previewed and
// submitted, plans and their outputs read, retried and cancelled, actions run on executions, and
// the conditions of a result and the model catalogue read. Requests and results travel as JSON
// texts; a request is bounded before it is read.

#include "engine/model_catalog.h"
#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace records = pellix::records;

namespace {

// T appears only in the return type and cannot be deduced, so each caller names the record it
// expects. Nothing is read yet: the buffer is merely paired with its name and the shared
// kAnalysisRequest setting, which frames and artifact contracts use as well as analysis requests.
template <class T>
JsonArg<T> request(EngineBuffer buffer, std::string_view name) {
  return {buffer, name, &kAnalysisRequest};
}

// A result the engine already wrote as JSON, or the JSON null when it has none.
CallResult<EngineBuffer> text_or_null(
    std::expected<std::optional<std::string>, pellix::engine::EngineError> result) {
  // The failure is returned first because the line below dereferences the result, which is valid
  // only when it holds a value.
  if (!result) return std::unexpected(api_failure(result.error()));
  // The first star opens the expected and the second the optional. The text goes out as it stands,
  // since writing it as a JSON string would quote it again. With no value the caller gets the four
  // characters null, which still parse as JSON, unlike an empty text.
  return lower_string(result->has_value() ? **result : std::string("null"));
}

}  // namespace

extern "C" {

// The request arrives as a record of this call's own and is not used again, so it is moved into
// the engine instead of copied.
EngineBuffer engine_fn_method_enginehandle_submit_analysis(uint64_t self, EngineBuffer request_json,
                                                           EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::AnalysisRequest& asked) {
        return json_result(e.submit_analysis(std::move(asked)));
      },
      request<records::AnalysisRequest>(request_json, "request"));
}

// Reads the same record under the same argument name and setting as submit_analysis, so one
// request text can be previewed and then submitted unchanged.
EngineBuffer engine_fn_method_enginehandle_preview_analysis(uint64_t self,
                                                            EngineBuffer request_json,
                                                            EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::AnalysisRequest& asked) {
        return json_result(e.preview_analysis(std::move(asked)));
      },
      request<records::AnalysisRequest>(request_json, "request"));
}

EngineBuffer engine_fn_method_enginehandle_submit_screen_frame(uint64_t self, EngineBuffer frame,
                                                               EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::ScreenFrame& shown) {
        // The frame is moved for the same reason as an analysis request; a conversion failure
        // would name "frame" instead of "request".
        return json_result(e.submit_screen_frame(std::move(shown)));
      },
      request<records::ScreenFrame>(frame, "frame"));
}

// The id is plain text, not JSON, so it goes through StringArg and only the answer is written as
// JSON.
EngineBuffer engine_fn_method_enginehandle_analysis_plan_snapshot(uint64_t self, EngineBuffer id,
                                                                  EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& plan) { return json_result(e.analysis_plan_snapshot(plan)); },
      StringArg{id, "id"});
}

EngineBuffer engine_fn_method_enginehandle_latest_analysis_plan(uint64_t self, EngineBuffer owner,
                                                                EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& of) { return json_result(e.latest_analysis_plan(of)); },
      StringArg{owner, "owner"});
}

EngineBuffer engine_fn_method_enginehandle_analysis_plans(uint64_t self, EngineBuffer owner,
                                                          EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status, [](Engine& e, std::string& of) { return json_result(e.analysis_plans(of)); },
      StringArg{owner, "owner"});
}

// Arguments reach the body in the order they are listed after it: the plan's id as plain text,
// then the output as a JSON contract. Changing one order means changing the other.
EngineBuffer engine_fn_method_enginehandle_retry_plan_output(uint64_t self, EngineBuffer plan_id,
                                                             EngineBuffer output,
                                                             EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& plan, records::ArtifactContract& contract) {
        return json_result(e.retry_plan_output(plan, contract));
      },
      StringArg{plan_id, "plan_id"}, request<records::ArtifactContract>(output, "output"));
}

// Takes the same pair as retry_plan_output but has no value to return, so api replaces json_result
// and the status alone tells the caller how it went.
void engine_fn_method_enginehandle_cancel_plan_output(uint64_t self, EngineBuffer plan_id,
                                                      EngineBuffer output,
                                                      EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& plan, records::ArtifactContract& contract) {
        return api(e.cancel_plan_output(plan, contract));
      },
      StringArg{plan_id, "plan_id"}, request<records::ArtifactContract>(output, "output"));
}

EngineBuffer engine_fn_method_enginehandle_execute_analysis_action(uint64_t self,
                                                                   EngineBuffer request_json,
                                                                   EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::AnalysisActionRequest& asked) {
        // The action's own result comes back as JSON through the same path as a submitted
        // analysis.
        return json_result(e.execute_analysis_action(std::move(asked)));
      },
      request<records::AnalysisActionRequest>(request_json, "request"));
}

EngineBuffer engine_fn_method_enginehandle_analysis_conditions(uint64_t self, EngineBuffer owner,
                                                               EngineBuffer artifact,
                                                               EngineCallStatus* status) {
  // Both parameters of the body are strings, so the compiler would not notice if owner and
  // artifact were swapped here; the engine would simply be asked about the wrong pair. The
  // engine's answer is already JSON, or absent, which is why text_or_null is used and not
  // json_result.
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& of, std::string& produced) {
        return text_or_null(e.analysis_conditions(of, produced));
      },
      StringArg{owner, "owner"}, StringArg{artifact, "artifact"});
}

EngineBuffer engine_fn_method_enginehandle_model_catalog(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) {
    // The targets are passed as a function, not a finished list, so model_catalog decides when the
    // engine is asked. The function borrows the engine by reference and must not be kept beyond
    // this call.
    return text_result(pellix::engine::model_catalog([&e] { return e.inference_targets(); }));
  });
}

}  // extern "C"
