/*
 * Pairs each record struct with a compile-time tuple of pointers to its members, and each
 * enumeration with a name and a count, so that generic code can carry them without a hand-written
 * routine per type. A record's place in a buffer follows its tuple, whatever order the struct
 * declares its members in. The three error types have no tuple, because a message follows their
 * index for some variants alone; they go through ErrorCodec instead. Records nest by value, so an
 * inner one is declared before its users, and a change to an inner field list also changes the
 * layout of the records around it.
 */
#pragma once

// The binding records, enumerations and errors, declared once for both sides of the interface.
// Each record lists its fields in wire order in its RecordInfo; the buffer format is wire.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pellix/wire/wire.h"

namespace pellix::wire {

// The count is kept by hand. The enumerations here start at 1 and run without gaps, so it is both
// the number of values and the highest one: FfiTrackKind ends with Mix = 3 and passes 3. A new
// enumerator needs its count raised with it, as nothing in the macro compares the two. The
// expansion ends in its own semicolon and must stand at namespace scope, being an explicit
// specialization.
#define PELLIX_WIRE_NAMED_ENUM(E, name, count)        \
  template <>                                         \
  struct EnumInfo<E> {                                \
    static constexpr std::string_view kName = (name); \
    static constexpr std::int32_t kCount = (count);   \
  };
// #E yields the argument as it is spelled, which gives the plain type name for the enumerations
// below. The nested error kinds use the longer macro, since this one would name them
// "ApiError::Kind" instead of "ApiError".
#define PELLIX_WIRE_ENUM(E, count) PELLIX_WIRE_NAMED_ENUM(E, #E, count)
// A member pointer holds the member's type as well as its place, so the tuple is enough to handle
// each field by its own type. A member added to a struct but left out here still compiles and is
// then absent from the tuple, so the struct and the list have to be edited together. Swapping two
// entries changes the layout for both sides.
#define PELLIX_WIRE_RECORD(T, ...)                           \
  template <>                                                \
  struct RecordInfo<T> {                                     \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };

// --- Enumerations -----------------------------------------------------------------------------

enum class FfiAppEnvironment : std::int32_t { Local = 1, Dev, Production };
// Numbering starts at 1, so 0 names no value. The later enumerators count on from the first (Dev
// is 2, Production 3); one inserted in the middle renumbers those after it and changes what a
// number means to a side built earlier.
PELLIX_WIRE_ENUM(FfiAppEnvironment, 3)
enum class FfiAudioSource : std::int32_t { Microphone = 1, SystemAudio };
PELLIX_WIRE_ENUM(FfiAudioSource, 2)
enum class FfiRecordingState : std::int32_t {
  Recording = 1,
  Finalizing,
  Ready,
  NeedsRecovery,
  Failed
};
PELLIX_WIRE_ENUM(FfiRecordingState, 5)
enum class FfiTrackKind : std::int32_t { Microphone = 1, SystemAudio, Mix };
// Microphone and SystemAudio have the same numbers here as in FfiAudioSource, but Mix has no
// counterpart there. The enumerations are scoped, so going from one to the other takes an explicit
// conversion, and 3 has nothing to map to.
PELLIX_WIRE_ENUM(FfiTrackKind, 3)
enum class FfiAnalysisJobState : std::int32_t {
  // One set of states serves transcription sources, transcription runs and summary jobs, so a
  // change here reaches all three records. The values run from 1 to Succeeded = 11, the count
  // given below.
  Queued = 1,
  Running,
  WaitingForRecording,
  WaitingForProvider,
  AwaitingSetup,
  CatchingUp,
  Cancelling,
  Cancelled,
  Interrupted,
  Failed,
  Succeeded
};
PELLIX_WIRE_ENUM(FfiAnalysisJobState, 11)
enum class FfiInferenceSpeed : std::int32_t { Standard = 1, Fast };
PELLIX_WIRE_ENUM(FfiInferenceSpeed, 2)
enum class FfiRecognitionLanguage : std::int32_t { Japanese = 1, English };
PELLIX_WIRE_ENUM(FfiRecognitionLanguage, 2)
enum class FfiSummaryTiming : std::int32_t { Manual = 1, Automatic };
PELLIX_WIRE_ENUM(FfiSummaryTiming, 2)
enum class FfiTranscriptionTiming : std::int32_t { Manual = 1, AfterSave, Live };
// Manual is 1 both here and in FfiSummaryTiming, but 2 is AfterSave here and Automatic there, so a
// raw number must not be carried from one setting to the other.
PELLIX_WIRE_ENUM(FfiTranscriptionTiming, 3)
// The two providers that take an API key: "opencode-go" and "command-code".
enum class FfiApiKeyProvider : std::int32_t { OpenCodeGo = 1, CommandCode };
PELLIX_WIRE_ENUM(FfiApiKeyProvider, 2)

// --- Records of recordings, media and the audio codec ------------------------------------------

// Where the two HTTP model services are reached and the certificates their servers must chain
// to (PEM text; none: the system's trust store). Configuration, never a secret: no key rides here.
struct FfiHttpServicesConfig {
  // Both bases are plain strings with no "none" of their own: once this record is given, it
  // carries a value for each service, even when just one address is meant to differ. The trust
  // anchors are optional separately, so other addresses can be combined with the system's trust
  // store.
  std::string opencode_go_base;
  std::string command_code_base;
  std::optional<std::string> trust_anchors_pem;
};
PELLIX_WIRE_RECORD(FfiHttpServicesConfig, &FfiHttpServicesConfig::opencode_go_base,
                   &FfiHttpServicesConfig::command_code_base,
                   &FfiHttpServicesConfig::trust_anchors_pem)

struct FfiEngineConfig {
  std::string data_directory;
  FfiAppEnvironment environment = FfiAppEnvironment::Local;
  // None: the services' own addresses, verified against the system's trust store.
  std::optional<FfiHttpServicesConfig> http_services = std::nullopt;
};
// The constructor's signature text in checksum.h names FfiEngineConfig but not its fields, so
// editing this list leaves that text, and the checksum taken from it, as they were. Both sides
// have to be built from the same field list.
PELLIX_WIRE_RECORD(FfiEngineConfig, &FfiEngineConfig::data_directory, &FfiEngineConfig::environment,
                   &FfiEngineConfig::http_services)

struct FfiEngineEvent {
  // The kind is free text rather than an enumeration, so no count bounds its values. The recording
  // id is optional, which lets an event cross without naming a recording.
  std::string kind;
  std::uint64_t revision = 0;
  std::optional<std::string> recording_id;
  bool requires_resync = false;
  bool operator==(const FfiEngineEvent&) const = default;
};
PELLIX_WIRE_RECORD(FfiEngineEvent, &FfiEngineEvent::kind, &FfiEngineEvent::revision,
                   &FfiEngineEvent::recording_id, &FfiEngineEvent::requires_resync)

struct FfiMediaLease {
  std::string id;
  std::string path;
};
PELLIX_WIRE_RECORD(FfiMediaLease, &FfiMediaLease::id, &FfiMediaLease::path)

struct FfiSourceState {
  FfiAudioSource source = FfiAudioSource::Microphone;
  bool enabled = false;
  bool available = false;
  std::uint64_t epoch = 0;
  std::string device_uid;
  std::string device_name;
  bool operator==(const FfiSourceState&) const = default;
};
PELLIX_WIRE_RECORD(FfiSourceState, &FfiSourceState::source, &FfiSourceState::enabled,
                   &FfiSourceState::available, &FfiSourceState::epoch,
                   &FfiSourceState::device_uid, &FfiSourceState::device_name)

struct FfiSourceChange {
  // A change carries the complete state of the source, not a difference from the one before.
  // FfiSourceState therefore has to be declared first, and it needs its own operator==, or the
  // defaulted one here would be deleted.
  std::uint64_t at_frame = 0;
  FfiSourceState state;
  bool operator==(const FfiSourceChange&) const = default;
};
PELLIX_WIRE_RECORD(FfiSourceChange, &FfiSourceChange::at_frame, &FfiSourceChange::state)

struct FfiSavedTrack {
  FfiTrackKind kind = FfiTrackKind::Microphone;
  std::string path;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_count = 0;
  bool operator==(const FfiSavedTrack&) const = default;
};
PELLIX_WIRE_RECORD(FfiSavedTrack, &FfiSavedTrack::kind, &FfiSavedTrack::path,
                   &FfiSavedTrack::frame_count, &FfiSavedTrack::byte_count)

struct FfiRecordingSnapshot {
  // The revision takes part in the defaulted comparison, so two snapshots with the same content
  // but different revisions are unequal. For the error, none and an empty text are different
  // values, both in the comparison and in the type.
  std::string id;
  std::string title;
  std::uint64_t started_at_ms = 0;
  FfiRecordingState state = FfiRecordingState::Recording;
  std::uint64_t duration_frames = 0;
  std::vector<FfiSourceState> sources;
  std::vector<FfiSourceChange> changes;
  std::vector<FfiAudioSource> used_sources;
  std::vector<FfiSavedTrack> tracks;
  std::optional<std::string> error;
  bool recovered = false;
  std::uint64_t revision = 0;
  bool operator==(const FfiRecordingSnapshot&) const = default;
};
PELLIX_WIRE_RECORD(FfiRecordingSnapshot, &FfiRecordingSnapshot::id, &FfiRecordingSnapshot::title,
                   &FfiRecordingSnapshot::started_at_ms, &FfiRecordingSnapshot::state,
                   &FfiRecordingSnapshot::duration_frames, &FfiRecordingSnapshot::sources,
                   &FfiRecordingSnapshot::changes, &FfiRecordingSnapshot::used_sources,
                   &FfiRecordingSnapshot::tracks, &FfiRecordingSnapshot::error,
                   &FfiRecordingSnapshot::recovered, &FfiRecordingSnapshot::revision)

struct FfiAudioChunk {
  // Unlike most records here, a chunk has no operator==, so comparing two takes a field-by-field
  // check. The sample rate and channel count start at 0; a chunk built without setting them
  // carries those zeros.
  std::string recording_id;
  FfiAudioSource source = FfiAudioSource::Microphone;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t start_time_ns = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  Bytes pcm_f32_le;
};
PELLIX_WIRE_RECORD(FfiAudioChunk, &FfiAudioChunk::recording_id, &FfiAudioChunk::source,
                   &FfiAudioChunk::epoch, &FfiAudioChunk::sequence,
                   &FfiAudioChunk::start_time_ns, &FfiAudioChunk::sample_rate,
                   &FfiAudioChunk::channels, &FfiAudioChunk::pcm_f32_le)

struct FfiEncoderConfig {
  std::string request_id;
  FfiTrackKind kind = FfiTrackKind::Microphone;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t bitrate = 0;
  bool operator==(const FfiEncoderConfig&) const = default;
};
PELLIX_WIRE_RECORD(FfiEncoderConfig, &FfiEncoderConfig::request_id, &FfiEncoderConfig::kind,
                   &FfiEncoderConfig::sample_rate, &FfiEncoderConfig::channels,
                   &FfiEncoderConfig::bitrate)

struct FfiEncodedFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_frame = 0;
  Bytes bytes;
  bool operator==(const FfiEncodedFragment&) const = default;
};
PELLIX_WIRE_RECORD(FfiEncodedFragment, &FfiEncodedFragment::sequence,
                   &FfiEncodedFragment::initialization, &FfiEncodedFragment::end_frame,
                   &FfiEncodedFragment::bytes)

struct FfiAssemblyPart {
  // One frame_count serves both start positions: a part can be placed at another position than it
  // had in its source, but the record has no way to express a different length at the destination.
  std::string path;
  std::uint64_t source_start_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t destination_start_frame = 0;
  bool operator==(const FfiAssemblyPart&) const = default;
};
PELLIX_WIRE_RECORD(FfiAssemblyPart, &FfiAssemblyPart::path, &FfiAssemblyPart::source_start_frame,
                   &FfiAssemblyPart::frame_count, &FfiAssemblyPart::destination_start_frame)

struct FfiAssemblyRequest {
  std::string request_id;
  std::vector<FfiAssemblyPart> parts;
  std::string output_path;
  std::uint64_t total_frames = 0;
  bool operator==(const FfiAssemblyRequest&) const = default;
};
PELLIX_WIRE_RECORD(FfiAssemblyRequest, &FfiAssemblyRequest::request_id,
                   &FfiAssemblyRequest::parts, &FfiAssemblyRequest::output_path,
                   &FfiAssemblyRequest::total_frames)

// --- Records of the video codec ----------------------------------------------------------------

struct FfiVideoConfiguration {
  std::string request_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FfiVideoConfiguration&) const = default;
};
PELLIX_WIRE_RECORD(FfiVideoConfiguration, &FfiVideoConfiguration::request_id,
                   &FfiVideoConfiguration::width, &FfiVideoConfiguration::height)

struct FfiVideoFragment {
  // The field types match those of FfiEncodedFragment one by one, but the end is end_ns here and
  // end_frame there. Keeping two separate types lets the compiler reject one fragment passed as
  // the other.
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_ns = 0;
  Bytes bytes;
  bool operator==(const FfiVideoFragment&) const = default;
};
PELLIX_WIRE_RECORD(FfiVideoFragment, &FfiVideoFragment::sequence,
                   &FfiVideoFragment::initialization, &FfiVideoFragment::end_ns,
                   &FfiVideoFragment::bytes)

struct FfiVideoAssembly {
  // Just the audio path is optional, so an assembly without sound is expressed as none rather than
  // as an empty path.
  std::string request_id;
  std::string video_path;
  std::optional<std::string> audio_path;
  std::string output_path;
  std::uint64_t duration_ns = 0;
  bool operator==(const FfiVideoAssembly&) const = default;
};
PELLIX_WIRE_RECORD(FfiVideoAssembly, &FfiVideoAssembly::request_id, &FfiVideoAssembly::video_path,
                   &FfiVideoAssembly::audio_path, &FfiVideoAssembly::output_path,
                   &FfiVideoAssembly::duration_ns)

// --- Records of audio analysis -----------------------------------------------------------------

struct FfiInferenceSelection {
  // The provider is text, not FfiApiKeyProvider, so it can name one that takes no API key. This
  // record is nested in the analysis settings, the summary job and the summary result, and through
  // them in FfiAnalysisSnapshot; a new field here changes the layout of all four.
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  FfiInferenceSpeed speed = FfiInferenceSpeed::Standard;
  bool operator==(const FfiInferenceSelection&) const = default;
};
PELLIX_WIRE_RECORD(FfiInferenceSelection, &FfiInferenceSelection::provider,
                   &FfiInferenceSelection::model, &FfiInferenceSelection::effort,
                   &FfiInferenceSelection::speed)

struct FfiAnalysisSettings {
  // A default-made value includes the source text and has both timings on Manual, while the
  // template id and the provider inside summary_inference stay empty until they are filled in.
  bool include_source_text = true;
  FfiTranscriptionTiming transcription_timing = FfiTranscriptionTiming::Manual;
  FfiSummaryTiming summary_timing = FfiSummaryTiming::Manual;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  std::string summary_template_id;
  FfiInferenceSelection summary_inference;
  bool operator==(const FfiAnalysisSettings&) const = default;
};
PELLIX_WIRE_RECORD(FfiAnalysisSettings, &FfiAnalysisSettings::include_source_text,
                   &FfiAnalysisSettings::transcription_timing,
                   &FfiAnalysisSettings::summary_timing, &FfiAnalysisSettings::language,
                   &FfiAnalysisSettings::summary_template_id,
                   &FfiAnalysisSettings::summary_inference)

struct FfiSummaryTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  std::uint64_t version = 0;
  std::optional<std::string> body;
  bool operator==(const FfiSummaryTemplate&) const = default;
};
PELLIX_WIRE_RECORD(FfiSummaryTemplate, &FfiSummaryTemplate::id, &FfiSummaryTemplate::name,
                   &FfiSummaryTemplate::description, &FfiSummaryTemplate::is_builtin,
                   &FfiSummaryTemplate::version, &FfiSummaryTemplate::body)

struct FfiGenerationUsage {
  // Both counts are optional, so a count that is not known stays distinct from a count of 0. Code
  // that adds them up has to decide what none means to it.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool operator==(const FfiGenerationUsage&) const = default;
};
PELLIX_WIRE_RECORD(FfiGenerationUsage, &FfiGenerationUsage::input_tokens,
                   &FfiGenerationUsage::output_tokens)

struct FfiTranscriptionSource {
  FfiAudioSource source = FfiAudioSource::Microphone;
  FfiAnalysisJobState state = FfiAnalysisJobState::Queued;
  std::string request_id;
  std::uint64_t processed_frames = 0;
  bool complete = false;
  std::optional<std::string> error;
  bool operator==(const FfiTranscriptionSource&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptionSource, &FfiTranscriptionSource::source,
                   &FfiTranscriptionSource::state, &FfiTranscriptionSource::request_id,
                   &FfiTranscriptionSource::processed_frames, &FfiTranscriptionSource::complete,
                   &FfiTranscriptionSource::error)

struct FfiTranscriptionRun {
  std::string id;
  std::string recording_id;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  FfiTranscriptionTiming timing = FfiTranscriptionTiming::Manual;
  FfiAnalysisJobState state = FfiAnalysisJobState::Queued;
  // Each source has a state and an error of its own beside those of the run. Nothing in the record
  // derives one from the other, so whoever fills a run sets both levels.
  std::vector<FfiTranscriptionSource> sources;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expected_frames = 0;
  std::optional<std::string> error;
  bool operator==(const FfiTranscriptionRun&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptionRun, &FfiTranscriptionRun::id,
                   &FfiTranscriptionRun::recording_id, &FfiTranscriptionRun::language,
                   &FfiTranscriptionRun::timing, &FfiTranscriptionRun::state,
                   &FfiTranscriptionRun::sources, &FfiTranscriptionRun::created_at_ms,
                   &FfiTranscriptionRun::expected_frames, &FfiTranscriptionRun::error)

struct FfiTranscriptVersion {
  std::string id;
  std::string run_id;
  std::string recording_id;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  std::uint64_t created_at_ms = 0;
  // Just the number of segments is held here; the segments themselves are in FfiTranscriptPage,
  // which names the run and not this version's id.
  std::uint64_t segment_count = 0;
  std::string provider;
  bool operator==(const FfiTranscriptVersion&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptVersion, &FfiTranscriptVersion::id, &FfiTranscriptVersion::run_id,
                   &FfiTranscriptVersion::recording_id, &FfiTranscriptVersion::language,
                   &FfiTranscriptVersion::created_at_ms, &FfiTranscriptVersion::segment_count,
                   &FfiTranscriptVersion::provider)

struct FfiTranscriptSegment {
  std::string id;
  FfiAudioSource source = FfiAudioSource::Microphone;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const FfiTranscriptSegment&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptSegment, &FfiTranscriptSegment::id, &FfiTranscriptSegment::source,
                   &FfiTranscriptSegment::start_frame, &FfiTranscriptSegment::end_frame,
                   &FfiTranscriptSegment::text, &FfiTranscriptSegment::is_final)

struct FfiTranscriptPage {
  // Segments and drafts share one element type but are separate lists, so a reader that walks the
  // first list alone sees no drafts. The page has no field for its own length: that is the size of
  // the lists.
  std::string run_id;
  std::vector<FfiTranscriptSegment> segments;
  std::vector<FfiTranscriptSegment> drafts;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  bool operator==(const FfiTranscriptPage&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptPage, &FfiTranscriptPage::run_id, &FfiTranscriptPage::segments,
                   &FfiTranscriptPage::drafts, &FfiTranscriptPage::offset,
                   &FfiTranscriptPage::total)

// `input` and `provenance` carry their JSON texts.
struct FfiSummaryJob {
  // As the JSON is held as text, the defaulted comparison goes by characters: {"a":1,"b":2} and
  // {"b":2,"a":1} make two jobs unequal although they mean the same.
  std::string id;
  std::string recording_id;
  std::optional<std::string> transcript_id;
  std::optional<std::string> input;
  std::string provenance;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  FfiAnalysisJobState state = FfiAnalysisJobState::Queued;
  std::string template_id;
  std::string template_name;
  std::uint64_t template_version = 0;
  FfiInferenceSelection inference;
  std::optional<std::uint64_t> retry_at_ms;
  std::optional<std::string> runtime_version;
  FfiGenerationUsage usage;
  std::uint64_t completed_chunks = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const FfiSummaryJob&) const = default;
};
PELLIX_WIRE_RECORD(FfiSummaryJob, &FfiSummaryJob::id, &FfiSummaryJob::recording_id,
                   &FfiSummaryJob::transcript_id, &FfiSummaryJob::input,
                   &FfiSummaryJob::provenance, &FfiSummaryJob::language, &FfiSummaryJob::state,
                   &FfiSummaryJob::template_id, &FfiSummaryJob::template_name,
                   &FfiSummaryJob::template_version, &FfiSummaryJob::inference,
                   &FfiSummaryJob::retry_at_ms, &FfiSummaryJob::runtime_version,
                   &FfiSummaryJob::usage, &FfiSummaryJob::completed_chunks,
                   &FfiSummaryJob::created_at_ms, &FfiSummaryJob::error)

struct FfiSummaryResult {
  // The result repeats the job's template, inference, provenance and usage instead of relying on
  // job_id alone, so it can be shown without the job at hand. A field that belongs to both has to
  // be added to both structs and both lists.
  std::string id;
  std::string job_id;
  std::string recording_id;
  std::optional<std::string> transcript_id;
  std::string provenance;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  std::string template_id;
  std::string template_name;
  std::uint64_t template_version = 0;
  FfiInferenceSelection inference;
  std::optional<std::string> runtime_version;
  FfiGenerationUsage usage;
  std::string markdown;
  std::uint64_t created_at_ms = 0;
  std::string provider;
  bool operator==(const FfiSummaryResult&) const = default;
};
PELLIX_WIRE_RECORD(FfiSummaryResult, &FfiSummaryResult::id, &FfiSummaryResult::job_id,
                   &FfiSummaryResult::recording_id, &FfiSummaryResult::transcript_id,
                   &FfiSummaryResult::provenance, &FfiSummaryResult::language,
                   &FfiSummaryResult::template_id, &FfiSummaryResult::template_name,
                   &FfiSummaryResult::template_version, &FfiSummaryResult::inference,
                   &FfiSummaryResult::runtime_version, &FfiSummaryResult::usage,
                   &FfiSummaryResult::markdown, &FfiSummaryResult::created_at_ms,
                   &FfiSummaryResult::provider)

// `executions` and `progress` carry their JSON texts.
struct FfiAnalysisSnapshot {
  // The two JSON texts come before recording_id in the struct and in the field list alike, so the
  // id is the third field on the wire, not the first as in many other records. The four optional
  // parts below are independent in the type: a summary may be present while summary_job is none.
  std::string executions;
  std::string progress;
  std::string recording_id;
  FfiAnalysisSettings settings;
  std::optional<FfiTranscriptionRun> transcription;
  std::optional<FfiTranscriptVersion> transcript;
  std::optional<FfiSummaryJob> summary_job;
  std::optional<FfiSummaryResult> summary;
  bool summary_stale = false;
  bool operator==(const FfiAnalysisSnapshot&) const = default;
};
PELLIX_WIRE_RECORD(FfiAnalysisSnapshot, &FfiAnalysisSnapshot::executions,
                   &FfiAnalysisSnapshot::progress, &FfiAnalysisSnapshot::recording_id,
                   &FfiAnalysisSnapshot::settings, &FfiAnalysisSnapshot::transcription,
                   &FfiAnalysisSnapshot::transcript, &FfiAnalysisSnapshot::summary_job,
                   &FfiAnalysisSnapshot::summary, &FfiAnalysisSnapshot::summary_stale)

// --- Records of the transcriber and summarizer callbacks ----------------------------------------

struct FfiTranscriptionRequest {
  std::string request_id;
  FfiAudioSource source = FfiAudioSource::Microphone;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  std::optional<std::string> audio_path;
  std::uint64_t total_frames = 0;
  bool operator==(const FfiTranscriptionRequest&) const = default;
};
PELLIX_WIRE_RECORD(FfiTranscriptionRequest, &FfiTranscriptionRequest::request_id,
                   &FfiTranscriptionRequest::source, &FfiTranscriptionRequest::language,
                   &FfiTranscriptionRequest::audio_path, &FfiTranscriptionRequest::total_frames)

struct FfiRecognitionAudio {
  // Neither the source nor a sample rate travels with the samples. The request_id is the field
  // shared with FfiTranscriptionRequest, which names the source. The channel count starts at 1
  // here, while FfiAudioChunk starts at 0.
  std::string request_id;
  std::uint64_t start_frame = 0;
  std::uint16_t channels = 1;
  Bytes pcm_f32_le;
  bool operator==(const FfiRecognitionAudio&) const = default;
};
PELLIX_WIRE_RECORD(FfiRecognitionAudio, &FfiRecognitionAudio::request_id,
                   &FfiRecognitionAudio::start_frame, &FfiRecognitionAudio::channels,
                   &FfiRecognitionAudio::pcm_f32_le)

struct FfiRecognitionEvent {
  std::uint64_t sequence = 0;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  std::string text;
  bool is_final = false;
  bool operator==(const FfiRecognitionEvent&) const = default;
};
PELLIX_WIRE_RECORD(FfiRecognitionEvent, &FfiRecognitionEvent::sequence,
                   &FfiRecognitionEvent::start_frame, &FfiRecognitionEvent::end_frame,
                   &FfiRecognitionEvent::text, &FfiRecognitionEvent::is_final)

struct FfiRecognitionUpdate {
  // Progress and the end are fields of their own, so an update with no events can still move
  // processed_frames on or report that recognition has finished.
  std::vector<FfiRecognitionEvent> events;
  std::uint64_t processed_frames = 0;
  bool finished = false;
  bool operator==(const FfiRecognitionUpdate&) const = default;
};
PELLIX_WIRE_RECORD(FfiRecognitionUpdate, &FfiRecognitionUpdate::events,
                   &FfiRecognitionUpdate::processed_frames, &FfiRecognitionUpdate::finished)

struct FfiSummaryRequest {
  std::string request_id;
  FfiRecognitionLanguage language = FfiRecognitionLanguage::Japanese;
  std::string task_prompt;
  std::string instructions;
  std::string input;
  // Starts as true, so a request for an earlier pass has to clear it explicitly.
  bool final_pass = true;
  std::uint32_t maximum_response_tokens = 0;
  bool operator==(const FfiSummaryRequest&) const = default;
};
PELLIX_WIRE_RECORD(FfiSummaryRequest, &FfiSummaryRequest::request_id,
                   &FfiSummaryRequest::language, &FfiSummaryRequest::task_prompt,
                   &FfiSummaryRequest::instructions, &FfiSummaryRequest::input,
                   &FfiSummaryRequest::final_pass, &FfiSummaryRequest::maximum_response_tokens)

// --- Errors ------------------------------------------------------------------------------------
// An index from 1 and, for the variants that carry one, the message.

struct ApiError {
  // The order is bound to two other places: the prefix table in text(), which is indexed by these
  // numbers, and the count of 8 passed to the macro below the struct. A new variant goes at the
  // end, with an entry in the table and a higher count.
  enum class Kind : std::int32_t {
    Closed = 1,
    NotFound,
    InvalidInput,
    InvalidState,
    InputInterrupted,
    Storage,
    Codec,
    Analysis
  };
  Kind kind = Kind::Closed;
  std::string message;

  // The display text; what crosses the interface is only the index and the message. An AI
  // failure crosses as the engine's whole text ("AI failed: provider_busy"), so a message that
  // already begins with its variant's prefix is shown with it once.
  std::string text() const {
    // Entry 0 belongs to Closed, which returns before the lookup; it is there to keep the other
    // entries in line with their numbers.
    static constexpr std::string_view kPrefixes[] = {
        "", "Not found: ", "Invalid input: ", "Invalid state: ", "Audio interrupted: ",
        "Storage failed: ", "Codec failed: ", "AI failed: "};
    if (kind == Kind::Closed) return "Engine is closed";
    // The kinds count from 1 and the table from 0, hence the subtraction: Storage is 6 and takes
    // entry 5, so "disk full" becomes "Storage failed: disk full". The kind must be one of the
    // declared eight, as the index is not checked here.
    const std::string_view prefix = kPrefixes[static_cast<int>(kind) - 1];
    if (message.starts_with(prefix)) return message;
    // An empty message also ends up here, and the text is then the bare prefix.
    return std::string(prefix) + message;
  }
  // ErrorCodec asks this both when writing and when reading, so it decides whether a message is in
  // the buffer at all. Changing the answer for a variant changes the wire layout.
  bool carries_message() const { return kind != Kind::Closed; }
  bool operator==(const ApiError&) const = default;
};
PELLIX_WIRE_NAMED_ENUM(ApiError::Kind, "ApiError", 8)

struct FfiAnalysisError {
  enum class Kind : std::int32_t { Unavailable = 1, Failed, ContextLimit, Cancelled };
  // The default is a variant that carries a message, so a default-made error writes its index and
  // an empty text.
  Kind kind = Kind::Failed;
  std::string message;

  // The two fixed variants ignore whatever message holds. The others show it without a prefix, so
  // an empty message gives an empty text.
  std::string text() const {
    if (kind == Kind::ContextLimit) return "Context limit";
    if (kind == Kind::Cancelled) return "Cancelled";
    return message;
  }
  // Has to agree with text(): the two variants left out here are the ones shown with a fixed text,
  // so the receiver needs no message to display them.
  bool carries_message() const { return kind == Kind::Unavailable || kind == Kind::Failed; }
  bool operator==(const FfiAnalysisError&) const = default;
};
PELLIX_WIRE_NAMED_ENUM(FfiAnalysisError::Kind, "FfiAnalysisError", 4)

struct FfiCodecError {
  enum class Kind : std::int32_t { Failed = 1, Cancelled };
  Kind kind = Kind::Failed;
  std::string message;

  // Only Failed shows its message; one set on a Cancelled error is neither shown nor written.
  std::string text() const { return kind == Kind::Cancelled ? "Cancelled" : message; }
  bool carries_message() const { return kind == Kind::Failed; }
  bool operator==(const FfiCodecError&) const = default;
};
PELLIX_WIRE_NAMED_ENUM(FfiCodecError::Kind, "FfiCodecError", 2)

// The three errors share one codec: the index, then the message where the variant has one.
template <class E>
struct ErrorCodec {
  // Fills v in place. For a variant without a message, v.message keeps what it held before, so a
  // freshly made error should be passed in.
  static void read(Reader& r, E& v) {
    // The kind has to come first, since carries_message() looks at v.kind to tell whether a text
    // follows.
    Codec<typename E::Kind>::read(r, v.kind);
    // After a failed read of the index, v.kind cannot be relied on to say what follows, so the
    // message is not attempted.
    if (r.ok() && v.carries_message()) Codec<std::string>::read(r, v.message);
  }
  // A message set on a variant that carries none is dropped. ApiError{Closed, "x"} thus arrives as
  // Closed with no such text, and the two compare unequal because operator== includes the message.
  template <class W>
  static void write(W& w, const E& v) {
    Codec<typename E::Kind>::write(w, v.kind);
    if (v.carries_message()) Codec<std::string>::write(w, v.message);
  }
};
// The static read and write are inherited from the shared template, so the three specializations
// stay empty and cannot drift apart. A further error type needs a nested Kind, kind and message
// members, carries_message() and a specialization like these.
template <>
struct Codec<ApiError> : ErrorCodec<ApiError> {};
template <>
struct Codec<FfiAnalysisError> : ErrorCodec<FfiAnalysisError> {};
template <>
struct Codec<FfiCodecError> : ErrorCodec<FfiCodecError> {};

#undef PELLIX_WIRE_ENUM
#undef PELLIX_WIRE_NAMED_ENUM
#undef PELLIX_WIRE_RECORD

}  // namespace pellix::wire
