#include "bridge/analysis_records.h"

namespace pellix::bridge {
namespace {

// The binding counts variants from 1, the bridge from 0; both list them in the same order.
template <class To, class From>
To variant_of(From value, int shift) {
  return static_cast<To>(static_cast<int>(value) + shift);
}

}  // namespace

AnalysisSettings from_binding(const wire::FfiAnalysisSettings& settings) {
  const auto& inference = settings.summary_inference;
  return {settings.include_source_text,
          variant_of<TranscriptionTiming>(settings.transcription_timing, -1),
          variant_of<SummaryTiming>(settings.summary_timing, -1),
          variant_of<RecognitionLanguage>(settings.language, -1),
          settings.summary_template_id,
          {inference.provider, inference.model, inference.effort,
           variant_of<InferenceSpeed>(inference.speed, -1)}};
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
