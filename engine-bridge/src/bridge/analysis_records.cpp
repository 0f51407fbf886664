#include "bridge/analysis_records.h"

namespace pellix::bridge {
namespace {

// The binding counts variants from 1, the bridge from 0; both list them in the same order.
template <class To, class From>
To variant_of(From value, int shift) {
  return static_cast<To>(static_cast<int>(value) + shift);
}

template <class To, class From>
To from_index(From value) {
  return variant_of<To>(value, -1);
}

InferenceSelection from_binding(const wire::FfiInferenceSelection& s) {
  return {s.provider, s.model, s.effort, from_index<InferenceSpeed>(s.speed)};
}

GenerationUsage from_binding(const wire::FfiGenerationUsage& usage) {
  return {usage.input_tokens, usage.output_tokens};
}

TranscriptionRun from_binding(const wire::FfiTranscriptionRun& run) {
  TranscriptionRun out{run.id,
                       run.recording_id,
                       from_index<RecognitionLanguage>(run.language),
                       from_index<TranscriptionTiming>(run.timing),
                       from_index<AnalysisJobState>(run.state),
                       {},
                       run.created_at_ms,
                       run.expected_frames,
                       run.error};
  for (const auto& s : run.sources) {
    out.sources.push_back({from_index<AudioSource>(s.source), from_index<AnalysisJobState>(s.state),
                           s.request_id, s.processed_frames, s.complete, s.error});
  }
  return out;
}

TranscriptVersion from_binding(const wire::FfiTranscriptVersion& t) {
  return {t.id,           t.run_id,        t.recording_id, from_index<RecognitionLanguage>(t.language),
          t.created_at_ms, t.segment_count, t.provider};
}

SummaryJob from_binding(const wire::FfiSummaryJob& j) {
  return {j.id,
          j.recording_id,
          j.transcript_id,
          j.input,
          j.provenance,
          from_index<RecognitionLanguage>(j.language),
          from_index<AnalysisJobState>(j.state),
          j.template_id,
          j.template_name,
          j.template_version,
          from_binding(j.inference),
          j.retry_at_ms,
          j.runtime_version,
          from_binding(j.usage),
          j.completed_chunks,
          j.created_at_ms,
          j.error};
}

SummaryResult from_binding(const wire::FfiSummaryResult& r) {
  return {r.id,
          r.job_id,
          r.recording_id,
          r.transcript_id,
          r.provenance,
          from_index<RecognitionLanguage>(r.language),
          r.template_id,
          r.template_name,
          r.template_version,
          from_binding(r.inference),
          r.runtime_version,
          from_binding(r.usage),
          r.markdown,
          r.created_at_ms,
          r.provider};
}

TranscriptSegment from_binding(const wire::FfiTranscriptSegment& s) {
  return {s.id, from_index<AudioSource>(s.source), s.start_frame, s.end_frame, s.text, s.is_final};
}

template <class T>
auto optional_from(const std::optional<T>& value) -> std::optional<decltype(from_binding(*value))> {
  if (!value) return std::nullopt;
  return from_binding(*value);
}

}  // namespace

AnalysisSettings from_binding(const wire::FfiAnalysisSettings& settings) {
  return {settings.include_source_text,
          from_index<TranscriptionTiming>(settings.transcription_timing),
          from_index<SummaryTiming>(settings.summary_timing),
          from_index<RecognitionLanguage>(settings.language),
          settings.summary_template_id,
          from_binding(settings.summary_inference)};
}

AnalysisSnapshot from_binding(const wire::FfiAnalysisSnapshot& snapshot) {
  return {snapshot.executions,
          snapshot.progress,
          snapshot.recording_id,
          from_binding(snapshot.settings),
          optional_from(snapshot.transcription),
          optional_from(snapshot.transcript),
          optional_from(snapshot.summary_job),
          optional_from(snapshot.summary),
          snapshot.summary_stale};
}

TranscriptPage from_binding(const wire::FfiTranscriptPage& page) {
  TranscriptPage out{page.run_id, {}, {}, page.offset, page.total};
  for (const auto& s : page.segments) out.segments.push_back(from_binding(s));
  for (const auto& s : page.drafts) out.drafts.push_back(from_binding(s));
  return out;
}

wire::FfiAnalysisSettings to_binding(const AnalysisSettings& settings) {
  const auto& inference = settings.summary_inference;
  return {settings.include_source_text,
          variant_of<wire::FfiTranscriptionTiming>(settings.transcription_timing, 1),
          variant_of<wire::FfiSummaryTiming>(settings.summary_timing, 1),
          variant_of<wire::FfiRecognitionLanguage>(settings.language, 1),
          settings.summary_template_id,
          {inference.provider, inference.model, inference.effort,
           variant_of<wire::FfiInferenceSpeed>(inference.speed, 1)}};
}

SummaryTemplate from_binding(const wire::FfiSummaryTemplate& t) {
  return {t.id, t.name, t.description, t.is_builtin, t.version, t.body};
}

}  // namespace pellix::bridge
