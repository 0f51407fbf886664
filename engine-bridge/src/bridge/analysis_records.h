/*
 * Defines plain value records that own their data, together with the functions that convert them
 * from the engine's wire records and the names some enumerations have in JSON. `AnalysisSnapshot`
 * is the outermost record: it holds the settings and, where present, a transcription run, a
 * transcript version, a summary job and a summary result. The conversions fill the records by
 * position and the enumerations by number, so the order of fields and enumerators is part of the
 * contract with the source file. Equality compares every field, nested records included.
 */
#pragma once

// The UI layer's records of audio analysis that the engine serves today: the analysis settings
// of a recording (or of every new one) and the summary templates.

#include <cstdint>
#include <optional>
#include <string>

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "bridge/recording_records.h"
#include "pellix/wire/records.h"

namespace pellix::bridge {

// Converted by number, as are the enumerations below: `live` is 2 here and 3 in the binding.
// Inserting or reordering an enumerator on one side alone would silently change the meaning of the
// values after it.
enum class TranscriptionTiming : std::uint8_t { manual, after_save, live };
enum class SummaryTiming : std::uint8_t { manual, automatic };
// The value is also the index of the language's JSON name.
enum class RecognitionLanguage : std::uint8_t { japanese, english };
enum class InferenceSpeed : std::uint8_t { standard, fast };
// The value is also the index into the table of JSON names, so a new state needs a binding variant
// and a name at the same position.
enum class AnalysisJobState : std::uint8_t {
  queued,
  running,
  waiting_for_recording,
  waiting_for_provider,
  awaiting_setup,
  catching_up,
  cancelling,
  cancelled,
  interrupted,
  failed,
  succeeded
};

// An absent `model` or `effort` differs from an empty string, in comparisons too.
struct InferenceSelection {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  InferenceSpeed speed = InferenceSpeed::standard;
  bool operator==(const InferenceSelection&) const = default;
};

// The one record here that also travels back to the engine, so a new field has to be added to both
// conversions.
struct AnalysisSettings {
  bool include_source_text = true;
  TranscriptionTiming transcription_timing = TranscriptionTiming::manual;
  SummaryTiming summary_timing = SummaryTiming::manual;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::string summary_template_id;
  InferenceSelection summary_inference;
  bool operator==(const AnalysisSettings&) const = default;
};

struct SummaryTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  std::uint64_t version = 0;
  // Optional, so code that uses a template's text must handle a template that comes without one.
  std::optional<std::string> body;
  bool operator==(const SummaryTemplate&) const = default;
};

// The two counts are independent: either can be missing, and a missing count is not equal to a
// count of 0.
struct GenerationUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool operator==(const GenerationUsage&) const = default;
};

struct TranscriptionSource {
  AudioSource source = AudioSource::microphone;
  // Each source has its own state and error next to those of the run, and the conversion copies
  // both levels without deriving one from the other.
  AnalysisJobState state = AnalysisJobState::queued;
  std::string request_id;
  std::uint64_t processed_frames = 0;
  bool complete = false;
  std::optional<std::string> error;
  bool operator==(const TranscriptionSource&) const = default;
};

struct TranscriptionRun {
  std::string id;
  std::string recording_id;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  TranscriptionTiming timing = TranscriptionTiming::manual;
  AnalysisJobState state = AnalysisJobState::queued;
  // Keeps the order in which the engine lists the sources, and may be empty.
  std::vector<TranscriptionSource> sources;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expected_frames = 0;
  std::optional<std::string> error;
  bool operator==(const TranscriptionRun&) const = default;
};

struct TranscriptVersion {
  std::string id;
  std::string run_id;
  std::string recording_id;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::uint64_t created_at_ms = 0;
  // A count delivered by the engine. The segments themselves are not part of this record but come
  // in a `TranscriptPage`.
  std::uint64_t segment_count = 0;
  std::string provider;
  bool operator==(const TranscriptVersion&) const = default;
};

// Used for settled segments and for drafts alike, with `is_final` copied from the engine for each
// one.
struct TranscriptSegment {
  std::string id;
  AudioSource source = AudioSource::microphone;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptPage {
  std::string run_id;
  std::vector<TranscriptSegment> segments;
  // Kept apart from `segments`, so code that wants the whole content of a page has to read both
  // lists.
  std::vector<TranscriptSegment> drafts;
  std::uint64_t offset = 0;
  // Taken from the engine as it is, so do not assume that it equals the size of `segments`.
  std::uint64_t total = 0;
  bool operator==(const TranscriptPage&) const = default;
};

// `input` and `provenance` stay the engine's JSON texts until the screens that show them decode
// them.
struct SummaryJob {
  std::string id;
  std::string recording_id;
  // Both this id and `input` can be absent, while `provenance` is always a string.
  std::optional<std::string> transcript_id;
  std::optional<std::string> input;
  std::string provenance;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  AnalysisJobState state = AnalysisJobState::queued;
  std::string template_id;
  std::string template_name;
  std::uint64_t template_version = 0;
  InferenceSelection inference;
  std::optional<std::uint64_t> retry_at_ms;
  std::optional<std::string> runtime_version;
  // Always present as a record, even when neither of its counts is known.
  GenerationUsage usage;
  std::uint64_t completed_chunks = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const SummaryJob&) const = default;
};

// Repeats the template, inference and usage fields of the job, so a result can be shown without
// its job. It has no state, retry time or error.
struct SummaryResult {
  std::string id;
  std::string job_id;
  std::string recording_id;
  std::optional<std::string> transcript_id;
  std::string provenance;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::string template_id;
  std::string template_name;
  std::uint64_t template_version = 0;
  InferenceSelection inference;
  std::optional<std::string> runtime_version;
  GenerationUsage usage;
  std::string markdown;
  std::uint64_t created_at_ms = 0;
  std::string provider;
  bool operator==(const SummaryResult&) const = default;
};

// `executions` and `progress` stay the engine's JSON texts, as for the summary job.
struct AnalysisSnapshot {
  std::string executions;
  std::string progress;
  std::string recording_id;
  AnalysisSettings settings;
  // This and the next three are absent when the engine sends none, so test each one before use.
  std::optional<TranscriptionRun> transcription;
  std::optional<TranscriptVersion> transcript;
  std::optional<SummaryJob> summary_job;
  std::optional<SummaryResult> summary;
  bool summary_stale = false;
  bool operator==(const AnalysisSnapshot&) const = default;
};

// Job states and languages inside the engine's JSON records. Both are written with the engine's
// names ("WaitingForProvider", "Japanese"). A state is also read with its first letter in lower
// case ("waitingForProvider"), a language in any letter case; any other value fails the read
// (json::DecodeError) with "Unknown job state" or "Unknown recognition language".
std::string json_name(AnalysisJobState state);
// What both `json_name` functions write, the readers below accept, so a value survives being
// written and read again.
std::string json_name(RecognitionLanguage language);
// Takes the whole JSON value instead of a string, so a number or null fails with the same error as
// an unknown name.
AnalysisJobState job_state_from(const nlohmann::json& value);
RecognitionLanguage language_from(const nlohmann::json& value);

// The overloads are chosen by the wire type alone, and each returns a record independent of its
// argument.
AnalysisSnapshot from_binding(const wire::FfiAnalysisSnapshot& snapshot);
TranscriptPage from_binding(const wire::FfiTranscriptPage& page);
AnalysisSettings from_binding(const wire::FfiAnalysisSettings& settings);
wire::FfiAnalysisSettings to_binding(const AnalysisSettings& settings);
SummaryTemplate from_binding(const wire::FfiSummaryTemplate& summary_template);
TranscriptionRun from_binding(const wire::FfiTranscriptionRun& run);
SummaryJob from_binding(const wire::FfiSummaryJob& job);

}  // namespace pellix::bridge
