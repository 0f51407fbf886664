#pragma once

// Transcription runs of a recording, the transcript versions they publish, and the analysis
// settings that decide when transcription and summaries happen. Queries over the job table read a
// run's "state", "retry_at_ms" and "error" by JSON path at the top level of its body, so these key
// names and the job-state names are part of the library format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/analysis_enums.h"
#include "records/capture_enums.h"
#include "records/codec.h"
#include "records/inference_records.h"

namespace pellix::records {

// The progress of one audio source inside a transcription run.
struct TranscriptionSource {
  AudioSource source{};
  AnalysisJobState state{};
  // The transcriber request that serves this source.
  std::string request_id;
  // Frames already handed to the transcriber.
  std::uint64_t processed_frames = 0;
  bool complete = false;
  std::optional<std::string> error;
  bool operator==(const TranscriptionSource&) const = default;
};
PELLIX_RECORD(TranscriptionSource, field("source", &TranscriptionSource::source),
              field("state", &TranscriptionSource::state),
              field("request_id", &TranscriptionSource::request_id),
              field("processed_frames", &TranscriptionSource::processed_frames),
              field("complete", &TranscriptionSource::complete),
              field("error", &TranscriptionSource::error))

// One transcription of a recording: the body of its job row, replaced whole at every save.
struct TranscriptionRun {
  std::string id;
  std::string recording_id;
  RecognitionLanguage language{};
  TranscriptionTiming timing{};
  // The run's own state; each source carries its own beside it.
  AnalysisJobState state{};
  std::vector<TranscriptionSource> sources;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expected_frames = 0;
  std::optional<std::string> error;
  bool operator==(const TranscriptionRun&) const = default;
};
PELLIX_RECORD(TranscriptionRun, field("id", &TranscriptionRun::id),
              field("recording_id", &TranscriptionRun::recording_id),
              field("language", &TranscriptionRun::language),
              field("timing", &TranscriptionRun::timing), field("state", &TranscriptionRun::state),
              field("sources", &TranscriptionRun::sources),
              field("created_at_ms", &TranscriptionRun::created_at_ms),
              field("expected_frames", &TranscriptionRun::expected_frames),
              field("error", &TranscriptionRun::error))

// One published transcript. The store finds a recording's latest transcript by joining on
// "run_id", so the key must stay a top-level object key.
struct TranscriptVersion {
  std::string id;
  std::string run_id;
  std::string recording_id;
  RecognitionLanguage language{};
  std::uint64_t created_at_ms = 0;
  std::uint64_t segment_count = 0;
  // The transcriber's provider id; there is no default provider.
  std::string provider;
  bool operator==(const TranscriptVersion&) const = default;
};
PELLIX_RECORD(TranscriptVersion, field("id", &TranscriptVersion::id),
              field("run_id", &TranscriptVersion::run_id),
              field("recording_id", &TranscriptVersion::recording_id),
              field("language", &TranscriptVersion::language),
              field("created_at_ms", &TranscriptVersion::created_at_ms),
              field("segment_count", &TranscriptVersion::segment_count),
              field("provider", &TranscriptVersion::provider))

// The analysis settings of one recording, or the stored defaults. A body that does not read
// fails its store operation; only a missing row falls back to the built-in defaults.
struct AnalysisSettings {
  // A summary request also asks for the transcript output.
  bool include_source_text = true;
  TranscriptionTiming transcription_timing{};
  SummaryTiming summary_timing{};
  RecognitionLanguage language{};
  std::string summary_template_id;
  InferenceSelection summary_inference = default_inference_selection();
  bool operator==(const AnalysisSettings&) const = default;
};
PELLIX_RECORD(AnalysisSettings,
              field("include_source_text", &AnalysisSettings::include_source_text)
                  .with_default(+[] { return true; }),
              field("transcription_timing", &AnalysisSettings::transcription_timing),
              field("summary_timing", &AnalysisSettings::summary_timing),
              field("language", &AnalysisSettings::language),
              field("summary_template_id", &AnalysisSettings::summary_template_id),
              field("summary_inference", &AnalysisSettings::summary_inference)
                  .with_default(&default_inference_selection))

}  // namespace pellix::records
