// The engine object's analysis pipeline methods: lower the texts, call, lift the text result.
// The JSON inside is the engine client's to read.

#include "bindings/engine_call.h"
#include "bindings/engine_handle.h"

namespace pellix::bindings {
namespace {

// Shared path of the methods that return a text. The call yields either an engine buffer, which is
// lifted into a string, or an error, which is moved on unchanged, so callers see the same
// ApiResult whichever method failed. The lambda has finished by the time this returns, which is
// why the methods may capture their string_view arguments by reference.
template <class Call>
ApiResult<std::string> text_call(Call call) {
  auto buffer = engine_call<ApiError>(call);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  return lift_string(*buffer);
}

}  // namespace

ApiResult<std::string> EngineHandle::submit_analysis(std::string_view request_json) {
  return text_call([&](EngineCallStatus* s) {
    // The engine receives a clone of the handle, here and in each method below, so this object's
    // own handle remains usable for later calls.
    return engine_fn_method_enginehandle_submit_analysis(clone_handle(), lower_string(request_json),
                                                         s);
  });
}

// Takes the same kind of argument as submit_analysis but enters a different engine function; both
// lower the request as it stands.
ApiResult<std::string> EngineHandle::preview_analysis(std::string_view request_json) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_preview_analysis(clone_handle(),
                                                          lower_string(request_json), s);
  });
}

ApiResult<std::string> EngineHandle::submit_screen_frame(std::string_view frame_json) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_submit_screen_frame(clone_handle(),
                                                             lower_string(frame_json), s);
  });
}

// The id is lowered as bare text, without JSON quoting, unlike the request arguments above.
ApiResult<std::string> EngineHandle::analysis_plan_snapshot(std::string_view id) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analysis_plan_snapshot(clone_handle(), lower_string(id),
                                                                s);
  });
}

ApiResult<std::string> EngineHandle::latest_analysis_plan(std::string_view owner) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_latest_analysis_plan(clone_handle(), lower_string(owner),
                                                              s);
  });
}

// The result is one text here too; splitting it into separate plans is left to the caller.
ApiResult<std::string> EngineHandle::analysis_plans(std::string_view owner) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analysis_plans(clone_handle(), lower_string(owner), s);
  });
}

// The plan id travels as bare text and the output as JSON text, each in a buffer of its own.
ApiResult<std::string> EngineHandle::retry_plan_output(std::string_view plan_id,
                                                       std::string_view output_json) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_retry_plan_output(clone_handle(), lower_string(plan_id),
                                                           lower_string(output_json), s);
  });
}

ApiResult<void> EngineHandle::cancel_plan_output(std::string_view plan_id,
                                                 std::string_view output_json) {
  // There is no text to lift, so this bypasses text_call: the lambda returns nothing, and
  // engine_call's result is already the ApiResult<void> to hand back.
  return engine_call<ApiError>([&](EngineCallStatus* s) {
    engine_fn_method_enginehandle_cancel_plan_output(clone_handle(), lower_string(plan_id),
                                                     lower_string(output_json), s);
  });
}

// Nothing on this side parses the request, so an objection to its content can only come from the
// engine, as the error of the result.
ApiResult<std::string> EngineHandle::execute_analysis_action(std::string_view request_json) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_execute_analysis_action(clone_handle(),
                                                                 lower_string(request_json), s);
  });
}

// Both arguments are string_views, so swapping them would still compile; their order has to match
// the engine function's.
ApiResult<std::string> EngineHandle::analysis_conditions(std::string_view owner,
                                                         std::string_view artifact) {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_analysis_conditions(clone_handle(), lower_string(owner),
                                                             lower_string(artifact), s);
  });
}

// The only method here without an argument: the cloned handle and the status are all that is
// passed.
ApiResult<std::string> EngineHandle::model_catalog() {
  return text_call([&](EngineCallStatus* s) {
    return engine_fn_method_enginehandle_model_catalog(clone_handle(), s);
  });
}

}  // namespace pellix::bindings
