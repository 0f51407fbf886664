/*
 * Copies the engine's analysis records into the bridge's field by field, and the settings back
 * again. Small helpers convert the nested parts, and the public overloads combine them, so a
 * snapshot runs through the settings conversion and one helper for each optional part.
 * Enumerations cross by number, shifted by one, while the JSON functions use name tables indexed
 * by the bridge's enumerators. Nothing is kept between calls, and the sources are read through
 * const references and stay intact.
 */
#include "bridge/analysis_records.h"

#include <algorithm>
#include <cctype>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

// The position is the enumerator's value: entry 3, "WaitingForProvider", is
// `waiting_for_provider`. Reading and writing both rely on this, so a new state needs its name at
// the matching place.
constexpr std::string_view kJobStateNames[] = {
    "Queued",     "Running",    "WaitingForRecording", "WaitingForProvider", "AwaitingSetup",
    "CatchingUp", "Cancelling", "Cancelled",           "Interrupted",        "Failed",
    "Succeeded"};
// Indexed by `RecognitionLanguage` in the same way, with "English" at 1.
constexpr std::string_view kLanguageNames[] = {"Japanese", "English"};

// The step through `unsigned char` is needed because `std::toupper` and `std::tolower` are
// undefined for negative values other than EOF, which a plain `char` may hold.
char ascii_upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char ascii_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The binding counts variants from 1, the bridge from 0; both list them in the same order.
template <class To, class From>
To analysis_variant(From value, int shift) {
  // A shift of -1 leads from the binding to the bridge and +1 leads back:
  // `TranscriptionTiming::live` is 2 here and 3 on the wire.
  return static_cast<To>(static_cast<int>(value) + shift);
}

template <class To, class From>
To analysis_index(From value) {
  return analysis_variant<To>(value, -1);
}

// The initializer goes by position, so it must follow the declaration order of
// `InferenceSelection`. Swapping `model` and `effort` would still compile.
InferenceSelection selection_of(const wire::FfiInferenceSelection& s) {
  return {s.provider, s.model, s.effort, analysis_index<InferenceSpeed>(s.speed)};
}

// A missing count stays missing and does not turn into 0.
GenerationUsage usage_of(const wire::FfiGenerationUsage& usage) {
  return {usage.input_tokens, usage.output_tokens};
}

TranscriptionRun run_of(const wire::FfiTranscriptionRun& run) {
  // The empty braces hold the place of `sources`, which the loop fills in the engine's order.
  TranscriptionRun out{run.id,
                       run.recording_id,
                       analysis_index<RecognitionLanguage>(run.language),
                       analysis_index<TranscriptionTiming>(run.timing),
                       analysis_index<AnalysisJobState>(run.state),
                       {},
                       run.created_at_ms,
                       run.expected_frames,
                       run.error};
  for (const auto& s : run.sources) {
    out.sources.push_back({analysis_index<AudioSource>(s.source), analysis_index<AnalysisJobState>(s.state),
                           s.request_id, s.processed_frames, s.complete, s.error});
  }
  return out;
}

TranscriptVersion version_of(const wire::FfiTranscriptVersion& t) {
  return {t.id,           t.run_id,        t.recording_id, analysis_index<RecognitionLanguage>(t.language),
          t.created_at_ms, t.segment_count, t.provider};
}

// Many neighbouring fields are strings, so the compiler would not notice two of them swapped.
// Check this list against `SummaryJob` whenever either one changes.
SummaryJob job_of(const wire::FfiSummaryJob& j) {
  return {j.id,
          j.recording_id,
          j.transcript_id,
          j.input,
          j.provenance,
          analysis_index<RecognitionLanguage>(j.language),
          analysis_index<AnalysisJobState>(j.state),
          j.template_id,
          j.template_name,
          j.template_version,
          selection_of(j.inference),
          j.retry_at_ms,
          j.runtime_version,
          usage_of(j.usage),
          j.completed_chunks,
          j.created_at_ms,
          j.error};
}

// Positional as well, and its order differs from the job's: there is no state, and the Markdown
// text follows the usage.
SummaryResult result_of(const wire::FfiSummaryResult& r) {
  return {r.id,
          r.job_id,
          r.recording_id,
          r.transcript_id,
          r.provenance,
          analysis_index<RecognitionLanguage>(r.language),
          r.template_id,
          r.template_name,
          r.template_version,
          selection_of(r.inference),
          r.runtime_version,
          usage_of(r.usage),
          r.markdown,
          r.created_at_ms,
          r.provider};
}

// Serves both lists of a page, the segments and the drafts.
TranscriptSegment segment_of(const wire::FfiTranscriptSegment& s) {
  return {s.id, analysis_index<AudioSource>(s.source), s.start_frame, s.end_frame, s.text, s.is_final};
}

// Calls `convert` only when there is a value. `convert` must name a single function, since the
// type of an overloaded name such as `from_binding` could not be deduced here.
template <class T, class Convert>
auto optional_of(const std::optional<T>& value, Convert convert)
    -> std::optional<decltype(convert(*value))> {
  if (!value) return std::nullopt;
  return convert(*value);
}

}  // namespace

AnalysisSettings from_binding(const wire::FfiAnalysisSettings& settings) {
  return {settings.include_source_text,
          analysis_index<TranscriptionTiming>(settings.transcription_timing),
          analysis_index<SummaryTiming>(settings.summary_timing),
          analysis_index<RecognitionLanguage>(settings.language),
          settings.summary_template_id,
          selection_of(settings.summary_inference)};
}

// Each of the four optional parts is converted on its own, so one can be absent while the others
// are present. The execution and progress texts are copied without being parsed.
AnalysisSnapshot from_binding(const wire::FfiAnalysisSnapshot& snapshot) {
  return {snapshot.executions,
          snapshot.progress,
          snapshot.recording_id,
          from_binding(snapshot.settings),
          optional_of(snapshot.transcription, run_of),
          optional_of(snapshot.transcript, version_of),
          optional_of(snapshot.summary_job, job_of),
          optional_of(snapshot.summary, result_of),
          snapshot.summary_stale};
}

TranscriptPage from_binding(const wire::FfiTranscriptPage& page) {
  // `offset` and `total` are the engine's numbers and are not derived from the lists filled below.
  TranscriptPage out{page.run_id, {}, {}, page.offset, page.total};
  for (const auto& s : page.segments) out.segments.push_back(segment_of(s));
  for (const auto& s : page.drafts) out.drafts.push_back(segment_of(s));
  return out;
}

// The reverse of the settings conversion above: the same fields in the same order, with every
// enumeration shifted up by one.
wire::FfiAnalysisSettings to_binding(const AnalysisSettings& settings) {
  const auto& inference = settings.summary_inference;
  return {settings.include_source_text,
          analysis_variant<wire::FfiTranscriptionTiming>(settings.transcription_timing, 1),
          analysis_variant<wire::FfiSummaryTiming>(settings.summary_timing, 1),
          analysis_variant<wire::FfiRecognitionLanguage>(settings.language, 1),
          settings.summary_template_id,
          {inference.provider, inference.model, inference.effort,
           analysis_variant<wire::FfiInferenceSpeed>(inference.speed, 1)}};
}

TranscriptionRun from_binding(const wire::FfiTranscriptionRun& run) { return run_of(run); }

SummaryJob from_binding(const wire::FfiSummaryJob& job) { return job_of(job); }

SummaryTemplate from_binding(const wire::FfiSummaryTemplate& t) {
  return {t.id, t.name, t.description, t.is_builtin, t.version, t.body};
}

// The index is not checked, so the state must be a declared enumerator, from 0 (`queued`) to 10
// (`succeeded`).
std::string json_name(AnalysisJobState state) {
  return std::string(kJobStateNames[static_cast<std::size_t>(state)]);
}

std::string json_name(RecognitionLanguage language) {
  return std::string(kLanguageNames[static_cast<std::size_t>(language)]);
}

AnalysisJobState job_state_from(const nlohmann::json& value) {
  if (value.is_string()) {
    // Only the first letter's case is free: "WAITINGFORPROVIDER" names no state.
    std::string text = value.get<std::string>();
    // Turns "waitingForProvider" into "WaitingForProvider", which matches entry 3. An empty text
    // has no first letter to change, matches no entry and ends in the error below.
    if (!text.empty()) text[0] = ascii_upper(text[0]);
    for (std::size_t i = 0; i < std::size(kJobStateNames); ++i) {
      if (kJobStateNames[i] == text) return static_cast<AnalysisJobState>(i);
    }
  }
  // Reached by values that are not strings as well as by unknown names, so both fail with the same
  // message.
  throw json::DecodeError("Unknown job state");
}

RecognitionLanguage language_from(const nlohmann::json& value) {
  if (value.is_string()) {
    // A reference is enough here because the text is only compared, whereas the job state above
    // needs a copy to change.
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < std::size(kLanguageNames); ++i) {
      // The comparison covers the whole text, so "ENGLISH" gives index 1 and "Eng" matches
      // nothing.
      if (std::ranges::equal(text, kLanguageNames[i],
                             [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
        return static_cast<RecognitionLanguage>(i);
      }
    }
  }
  throw json::DecodeError("Unknown recognition language");
}

}  // namespace pellix::bridge
