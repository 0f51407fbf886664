#pragma once

#include "records/transcription_records.h"

namespace pellix::analysis {

// The analysis settings in force while none are stored: summaries with the "general" template
// in Japanese on the device, transcription and summary only when asked, source text included.
records::AnalysisSettings default_analysis_settings();

}  // namespace pellix::analysis
