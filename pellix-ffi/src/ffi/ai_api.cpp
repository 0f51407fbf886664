// The AI work methods of the engine object: the overview of AI work, the capabilities the UI
// layer reports, retry and cancellation of AI jobs, and the user's translation styles.

#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace records = pellix::records;
namespace wire = pellix::wire;

extern "C" {

// The answer goes out as JSON through json_result, unlike the analysis methods of the engine
// object, which return binding records through wire_result. A caller has to decode the two groups
// differently.
EngineBuffer engine_fn_method_enginehandle_ai_overview(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.ai_overview()); });
}

// The owner id is handed on exactly as it was read. An empty id is not turned into "no owner"
// here, so the engine gets an empty string.
EngineBuffer engine_fn_method_enginehandle_ai_overview_of(uint64_t self, EngineBuffer owner_id,
                                                          EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& owner) { return json_result(e.ai_overview_of(owner)); },
      StringArg{owner_id, "owner_id"});
}

// The argument is JSON for the whole vector of capabilities, so one call carries the complete list
// it reports. The decoded list belongs to this call and is moved into the engine; api passes on
// only success or failure.
void engine_fn_method_enginehandle_set_ai_capabilities(uint64_t self, EngineBuffer capabilities,
                                                       EngineCallStatus* status) {
  using List = std::vector<records::AICapability>;
  sync_method<void>(
      self, status,
      [](Engine& e, List& list) { return api(e.set_ai_capabilities(std::move(list))); },
      JsonArg<List>{capabilities, "capabilities"});
}

EngineBuffer engine_fn_method_enginehandle_submit_visual_job(uint64_t self, EngineBuffer request,
                                                             EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::VisualJobRequest& asked) {
        return json_result(e.submit_visual_job(std::move(asked)));
      },
      JsonArg<records::VisualJobRequest>{request, "request"});
}

// Visual jobs and other AI jobs have separate retry and cancel calls in the engine. The export has
// to match the kind of job the id came from.
EngineBuffer engine_fn_method_enginehandle_retry_visual_job(uint64_t self, EngineBuffer id,
                                                            EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status, [](Engine& e, std::string& job) { return json_result(e.retry_visual_job(job)); },
      StringArg{id, "id"});
}

// Returns once the engine has taken the request, with no wait here for the job to stop.
void engine_fn_method_enginehandle_request_cancel_visual(uint64_t self, EngineBuffer id,
                                                         EngineCallStatus* status) {
  sync_method<void>(
      self, status, [](Engine& e, std::string& job) { return api(e.request_cancel_visual(job)); },
      StringArg{id, "id"});
}

// Makes the same engine request as cancel_analysis, but without its wait afterwards. The job may
// still be Cancelling when this returns.
void engine_fn_method_enginehandle_request_cancel_ai_job(uint64_t self, EngineBuffer id,
                                                         EngineCallStatus* status) {
  sync_method<void>(
      self, status, [](Engine& e, std::string& job) { return api(e.request_cancel_ai_job(job)); },
      StringArg{id, "id"});
}

EngineBuffer engine_fn_method_enginehandle_retry_ai_job(uint64_t self, EngineBuffer id,
                                                        EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status, [](Engine& e, std::string& job) { return json_result(e.retry_ai_job(job)); },
      StringArg{id, "id"});
}

EngineBuffer engine_fn_method_enginehandle_translation_styles(uint64_t self,
                                                              EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.translation_styles()); });
}

// The lambda's parameters follow the order of the argument wrappers: id, name, body. Name and body
// are both strings, so swapping them would still compile and would store each in place of the
// other.
EngineBuffer engine_fn_method_enginehandle_save_translation_style(uint64_t self, EngineBuffer id,
                                                                  EngineBuffer name,
                                                                  EngineBuffer body,
                                                                  EngineCallStatus* status) {
  // The id is an encoded optional, so an absent id reaches the engine as nullopt and stays
  // distinct from an id that is present but empty.
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::optional<std::string>& style, std::string& title, std::string& text) {
        return json_result(e.save_translation_style(std::move(style), title, text));
      },
      RecordArg<std::optional<std::string>>{id, "id"}, StringArg{name, "name"},
      StringArg{body, "body"});
}

// Here the id is required and read as a plain string, whereas saving expects the same id encoded
// as an optional. The two buffers are not interchangeable.
void engine_fn_method_enginehandle_delete_translation_style(uint64_t self, EngineBuffer id,
                                                            EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& style) { return api(e.delete_translation_style(style)); },
      StringArg{id, "id"});
}

}  // extern "C"
