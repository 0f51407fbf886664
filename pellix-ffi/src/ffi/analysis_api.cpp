// The audio analysis methods of the engine object that the engine serves today: the analysis
// state of a recording, its transcript pages, the analysis settings of a recording or of every
// new one, and the summary templates.

#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace wire = pellix::wire;

extern "C" {

EngineBuffer engine_fn_method_enginehandle_analysis(uint64_t self, EngineBuffer id,
                                                    EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& recording) { return wire_result(e.analysis(recording)); },
      StringArg{id, "id"});
}

EngineBuffer engine_fn_method_enginehandle_transcript_page(uint64_t self, EngineBuffer run_id,
                                                           uint64_t offset, uint64_t limit,
                                                           EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& run, uint64_t from, uint64_t count) {
        return wire_result(e.transcript_page(run, from, count));
      },
      StringArg{run_id, "run_id"}, U64Arg{offset}, U64Arg{limit});
}

EngineBuffer engine_fn_method_enginehandle_analysis_defaults(uint64_t self,
                                                             EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return wire_result(e.analysis_defaults()); });
}

void engine_fn_method_enginehandle_set_analysis_settings(uint64_t self, EngineBuffer id,
                                                         EngineBuffer settings,
                                                         EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::optional<std::string>& recording, wire::FfiAnalysisSettings& value) {
        std::optional<std::string_view> target;
        if (recording) target = *recording;
        return api(e.set_analysis_settings(target, from_wire(value)));
      },
      RecordArg<std::optional<std::string>>{id, "id"},
      RecordArg<wire::FfiAnalysisSettings>{settings, "settings"});
}

EngineBuffer engine_fn_method_enginehandle_templates(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    auto list = api(e.templates());
    if (!list) return std::unexpected(std::move(list.error()));
    std::vector<wire::FfiSummaryTemplate> out;
    out.reserve(list->size());
    for (const auto& t : *list) out.push_back(to_wire(t));
    return lower(out);
  });
}

EngineBuffer engine_fn_method_enginehandle_save_template(uint64_t self, EngineBuffer id,
                                                         EngineBuffer name, EngineBuffer body,
                                                         EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::optional<std::string>& existing, std::string& title, std::string& text) {
        std::optional<std::string_view> target;
        if (existing) target = *existing;
        return wire_result(e.save_template(target, title, text));
      },
      RecordArg<std::optional<std::string>>{id, "id"}, StringArg{name, "name"},
      StringArg{body, "body"});
}

void engine_fn_method_enginehandle_delete_template(uint64_t self, EngineBuffer id,
                                                   EngineCallStatus* status) {
  sync_method<void>(
      self, status, [](Engine& e, std::string& existing) { return api(e.delete_template(existing)); },
      StringArg{id, "id"});
}

}  // extern "C"
