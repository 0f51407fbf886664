/*
 * Builds the default analysis settings as one aggregate; the summary inference comes from the same
 * function the screen capture defaults use, so both change together.
 */
#include "core/analysis/default_analysis_settings.h"

namespace pellix::analysis {

records::AnalysisSettings default_analysis_settings() {
  return records::AnalysisSettings{
      .include_source_text = true,
      .transcription_timing = records::TranscriptionTiming::Manual,
      .summary_timing = records::SummaryTiming::Manual,
      .language = records::RecognitionLanguage::Japanese,
      .summary_template_id = "general",
      .summary_inference = records::default_inference_selection(),
  };
}

}  // namespace pellix::analysis
