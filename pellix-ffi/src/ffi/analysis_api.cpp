// The audio analysis methods of the engine object: the analysis state of a recording, its
// transcript pages, the analysis settings of a recording or of every new one, the summary
// templates, and starting, retrying and cancelling a recording's transcription or summary.

#include <chrono>

#include "ffi/engine_methods.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace wire = pellix::wire;
namespace records = pellix::records;

namespace {

// How long a cancel waiting for the stopped work sleeps between looks at the job; only a safety
// net, as every change of the recording's analysis and the abandonment of the future wake it.
constexpr auto kCancelSlice = std::chrono::seconds(1);

// The recording's latest summary job or transcription run: its id and state.
struct LatestJob {
  std::string id;
  records::AnalysisJobState state{};
};

std::optional<LatestJob> latest_job(const pellix::analysis::AnalysisSnapshot& snapshot,
                                    bool summary) {
  const auto& stored = snapshot.stored;
  if (summary && stored.summary_job)
    return LatestJob{stored.summary_job->id, stored.summary_job->state};
  if (!summary && stored.transcription) {
    return LatestJob{stored.transcription->id, stored.transcription->state};
  }
  return std::nullopt;
}

// Stops the recording's summary or transcription and returns once the work it stopped has
// ended: the job then is Cancelled, or kept the state it reached meanwhile. The subscription is
// made before the cancel so that no change between the cancel and the wait is missed.
Outcome cancel_recording_analysis(Engine& e, const std::string& recording, bool summary,
                                  const Resolver& resolver) {
  auto changes = std::make_shared<pellix::events::EventSubscription>(e.subscribe());
  auto snapshot = e.analysis(recording);
  if (!snapshot) return std::unexpected(api_failure(snapshot.error()));
  const auto marked = latest_job(*snapshot, summary);
  if (!marked) return Lowered{};
  if (auto cancelled = e.request_cancel_ai_job(marked->id); !cancelled) {
    return std::unexpected(api_failure(cancelled.error()));
  }
  resolver.on_abandoned([changes] { changes->wake(); });
  const auto abandoned = [&resolver] { return resolver.abandoned(); };
  while (!resolver.abandoned()) {
    auto now = e.analysis(recording);
    if (!now) return std::unexpected(api_failure(now.error()));
    const auto job = latest_job(*now, summary);
    if (!job || job->id != marked->id || job->state != records::AnalysisJobState::Cancelling) break;
    if (changes->next_for(kCancelSlice, abandoned).status ==
        pellix::events::EventSubscription::WaitStatus::kEnded) {
      break;
    }
  }
  return Lowered{};
}

}  // namespace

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

EngineBuffer engine_fn_method_enginehandle_transcribe(uint64_t self, EngineBuffer id, int8_t retry,
                                                      EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& recording, bool again) {
        return wire_result(e.transcribe(recording, again));
      },
      StringArg{id, "id"}, BoolArg{retry, "retry"});
}

EngineBuffer engine_fn_method_enginehandle_summarize(uint64_t self, EngineBuffer id,
                                                     EngineBuffer template_id, int8_t retry,
                                                     EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& recording, std::string& chosen, bool again) {
        // No template named: the recording's own setting chooses it.
        std::optional<std::string_view> summary_template;
        if (!chosen.empty()) summary_template = chosen;
        return wire_result(e.summarize(recording, summary_template, again));
      },
      StringArg{id, "id"}, StringArg{template_id, "template_id"}, BoolArg{retry, "retry"});
}

uint64_t engine_fn_method_enginehandle_cancel_analysis(uint64_t self, EngineBuffer id,
                                                       int8_t summary) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto recording = as_string(id_bytes, "id");
    if (!recording) return std::unexpected(std::move(recording.error()));
    auto wants_summary = as_bool(summary, "summary");
    if (!wants_summary) return std::unexpected(std::move(wants_summary.error()));
    return on_worker([engine = std::move(*engine), recording = std::move(*recording),
                      wants_summary = *wants_summary](const Resolver& resolver) -> Outcome {
      if (auto running = require_running<Declares::kApiError>(*engine); !running) {
        return std::unexpected(std::move(running.error()));
      }
      return cancel_recording_analysis(*engine, recording, wants_summary, resolver);
    });
  });
}

}  // extern "C"
