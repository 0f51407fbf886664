/*
 * Copies engine records, events and errors into their wire counterparts and back. Overloads of
 * to_wire and from_wire build the target record from its fields, converting nested records through
 * further overloads or local helpers and shifting enumerations by one. Functions that take their
 * record by value move its strings and bytes across, while those that take a const reference copy
 * them. Some nested analysis records cross as JSON text inside a wire string instead of as fields.
 * Many results are brace-initialized by position, so the order of the values must follow the
 * target's field order.
 */
#include "ffi/dto_convert.h"

#include <array>

namespace pellix::ffi {
namespace {

// The storage names of the track kinds, as the engine's encoder configurations carry them.
constexpr std::array<std::string_view, 3> kTrackNames = {"microphone", "system", "mix"};

// The position in kTrackNames plus one is the wire value, so the array must keep the order of the
// wire enumeration: "system" at index 1 gives 2. A name not in the array becomes Microphone, so
// such a name does not survive a round trip.
wire::FfiTrackKind track_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTrackNames.size(); ++i) {
    if (kTrackNames[i] == name) return static_cast<wire::FfiTrackKind>(i + 1);
  }
  return wire::FfiTrackKind::Microphone;
}

}  // namespace

// The values are positional: swapping neighbours of the same type, such as `enabled` and
// `available`, would still compile and silently exchange them.
wire::FfiSourceState to_wire(const records::SourceState& state) {
  return wire::FfiSourceState{to_wire_enum<wire::FfiAudioSource>(state.source), state.enabled,
                              state.available, state.epoch, state.device_uid,
                              state.device_name};
}

wire::FfiRecordingSnapshot to_wire(const records::RecordingSnapshot& s) {
  wire::FfiRecordingSnapshot out;
  out.id = s.id;
  out.title = s.title;
  out.started_at_ms = s.started_at_ms;
  out.state = to_wire_enum<wire::FfiRecordingState>(s.state);
  out.duration_frames = s.duration_frames;
  out.sources.reserve(s.sources.size());
  for (const auto& source : s.sources) out.sources.push_back(to_wire(source));
  out.changes.reserve(s.changes.size());
  for (const auto& change : s.changes) {
    // Each change carries a full source state, converted by the same overload as the current
    // sources, together with the frame it took effect at.
    out.changes.push_back(wire::FfiSourceChange{change.at_frame, to_wire(change.state)});
  }
  for (const auto source : s.used_sources) {
    out.used_sources.push_back(to_wire_enum<wire::FfiAudioSource>(source));
  }
  for (const auto& track : s.tracks) {
    out.tracks.push_back(wire::FfiSavedTrack{to_wire_enum<wire::FfiTrackKind>(track.kind),
                                             track.path, track.frame_count, track.byte_count});
  }
  out.error = s.error;
  out.recovered = s.recovered;
  out.revision = s.revision;
  return out;
}

wire::FfiMediaLease to_wire(const media::MediaLease& lease) {
  return wire::FfiMediaLease{lease.id, lease.path};
}

wire::FfiEngineEvent to_wire(const events::EngineEvent& event) {
  // The kind crosses as its name, not as a number, so it is outside the shift by one. Whether a
  // resync is needed is computed here and crosses as a plain value.
  return wire::FfiEngineEvent{std::string(events::event_kind_name(event.kind)), event.revision,
                              event.recording_id, event.requires_resync()};
}

wire::FfiEncoderConfig to_wire(const media::EncoderConfig& config) {
  // The cast makes the narrowing to 16 bits explicit, which brace initialization would otherwise
  // reject; counts up to 65535 keep their value.
  return wire::FfiEncoderConfig{config.request_id, track_from_name(config.kind),
                                config.sample_rate, static_cast<std::uint16_t>(config.channels),
                                config.bitrate};
}

wire::FfiAssemblyRequest to_wire(media::AssemblyRequest request) {
  // The empty braces hold the place of `parts`, filled below. Only the two strings are moved out
  // here, so `request.parts` is still whole when the loop reads it.
  wire::FfiAssemblyRequest out{std::move(request.request_id), {}, std::move(request.output_path),
                               request.total_frames};
  out.parts.reserve(request.parts.size());
  for (auto& part : request.parts) {
    out.parts.push_back(wire::FfiAssemblyPart{std::move(part.path), part.source_start_frame,
                                              part.frame_count, part.destination_start_frame});
  }
  return out;
}

wire::FfiVideoConfiguration to_wire(media::VideoConfiguration config) {
  return wire::FfiVideoConfiguration{std::move(config.request_id), config.width, config.height};
}

wire::FfiVideoAssembly to_wire(media::VideoAssembly request) {
  return wire::FfiVideoAssembly{std::move(request.request_id), std::move(request.video_path),
                                std::move(request.audio_path), std::move(request.output_path),
                                request.duration_ns};
}

// Inverse of the to_wire overload for the same record: a source that crossed as 1 comes back as
// engine value 0.
records::SourceState from_wire(const wire::FfiSourceState& state) {
  return records::SourceState{from_wire_enum<records::AudioSource>(state.source), state.enabled,
                              state.available, state.epoch, state.device_uid,
                              state.device_name};
}

// Taken by value so that the sample bytes can be moved rather than copied. They are passed on as
// they came, with no check against the sample rate or channel count.
domain::AudioChunk from_wire(wire::FfiAudioChunk chunk) {
  domain::AudioChunk out;
  out.recording_id = std::move(chunk.recording_id);
  out.source = from_wire_enum<records::AudioSource>(chunk.source);
  out.epoch = chunk.epoch;
  out.sequence = chunk.sequence;
  out.start_time_ns = chunk.start_time_ns;
  out.sample_rate = chunk.sample_rate;
  out.channels = chunk.channels;
  out.pcm_f32_le = std::move(chunk.pcm_f32_le);
  return out;
}

records::AppEnvironment from_wire(wire::FfiAppEnvironment environment) {
  return from_wire_enum<records::AppEnvironment>(environment);
}

// Fragments keep their order and their sequence numbers; nothing is sorted or merged here. The
// loop variable is a non-const reference so that the bytes can be moved out of the vector this
// function owns.
std::vector<media::EncodedFragment> from_wire(std::vector<wire::FfiEncodedFragment> fragments) {
  std::vector<media::EncodedFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    out.push_back(media::EncodedFragment{f.sequence, f.initialization, f.end_frame,
                                         std::move(f.bytes)});
  }
  return out;
}

std::vector<media::VideoFragment> from_wire(std::vector<wire::FfiVideoFragment> fragments) {
  std::vector<media::VideoFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    out.push_back(
        media::VideoFragment{f.sequence, f.initialization, f.end_ns, std::move(f.bytes)});
  }
  return out;
}

// Reverses track_from_name: kind 3 gives index 2, "mix". The kind must be 1 to 3, because the
// index goes into the array unchecked.
media::EncoderConfig from_wire(wire::FfiEncoderConfig config) {
  return media::EncoderConfig{std::move(config.request_id),
                              std::string(kTrackNames[static_cast<int>(config.kind) - 1]),
                              config.sample_rate, config.channels, config.bitrate};
}

media::AssemblyRequest from_wire(wire::FfiAssemblyRequest request) {
  media::AssemblyRequest out{std::move(request.request_id), {}, std::move(request.output_path),
                             request.total_frames};
  for (auto& part : request.parts) {
    out.parts.push_back(media::AssemblyPart{std::move(part.path), part.source_start_frame,
                                            part.frame_count, part.destination_start_frame});
  }
  return out;
}

media::VideoConfiguration from_wire(wire::FfiVideoConfiguration config) {
  return media::VideoConfiguration{std::move(config.request_id), config.width, config.height};
}

media::VideoAssembly from_wire(wire::FfiVideoAssembly request) {
  return media::VideoAssembly{std::move(request.request_id), std::move(request.video_path),
                              std::move(request.audio_path), std::move(request.output_path),
                              request.duration_ns};
}

// The wire kind is the position of the error's variant alternative plus one, so the first
// alternative becomes 1. Reordering or inserting an alternative on one side only would shift the
// kinds that follow it.
wire::ApiError to_api_error(const engine::EngineError& error) {
  const auto kind = static_cast<wire::ApiError::Kind>(error.kind().index() + 1);
  // Returns with an empty message, as the kind alone says everything about a closed engine.
  if (error.is<engine::EngineError::Closed>()) return wire::ApiError{kind, {}};
  // These two alternatives wrap an error of their own, so the text comes from that inner error and
  // not from `message()`.
  if (const auto* codec = error.get_if<engine::EngineError::Codec>()) {
    return wire::ApiError{kind, codec->error.text()};
  }
  if (const auto* ai = error.get_if<engine::EngineError::Analysis>()) {
    return wire::ApiError{kind, ai->error.text()};
  }
  return wire::ApiError{kind, std::string(error.message())};
}

// Cancelled drops the wire message. Whatever is not Cancelled becomes a failure that keeps it.
core::CodecError from_wire(const wire::FfiCodecError& error) {
  return error.kind == wire::FfiCodecError::Kind::Cancelled ? core::CodecError::cancelled()
                                                             : core::CodecError::failed(error.message);
}

core::AnalysisError from_wire(const wire::FfiAnalysisError& error) {
  switch (error.kind) {
    case wire::FfiAnalysisError::Kind::Unavailable:
      return core::AnalysisError::unavailable(error.message);
    case wire::FfiAnalysisError::Kind::ContextLimit:
      return core::AnalysisError::context_limit();
    case wire::FfiAnalysisError::Kind::Cancelled:
      return core::AnalysisError::cancelled();
    // Leaves the switch for the shared return below, which also turns a value outside the
    // enumeration into a failure with its message.
    case wire::FfiAnalysisError::Kind::Failed:
      break;
  }
  return core::AnalysisError::failed(error.message);
}

wire::FfiCodecError to_wire(const core::CodecError& error) {
  if (error.kind() == core::CodecError::Kind::Cancelled) {
    return wire::FfiCodecError{wire::FfiCodecError::Kind::Cancelled, {}};
  }
  return wire::FfiCodecError{wire::FfiCodecError::Kind::Failed, error.message()};
}

// Unavailable and Failed carry their message; ContextLimit and Cancelled cross with an empty one,
// as their kind is the whole answer.
wire::FfiAnalysisError to_wire(const core::AnalysisError& error) {
  using K = core::AnalysisError::Kind;
  switch (error.kind()) {
    case K::Unavailable:
      return {wire::FfiAnalysisError::Kind::Unavailable, error.message()};
    case K::ContextLimit:
      return {wire::FfiAnalysisError::Kind::ContextLimit, {}};
    case K::Cancelled:
      return {wire::FfiAnalysisError::Kind::Cancelled, {}};
    case K::Failed:
      return {wire::FfiAnalysisError::Kind::Failed, error.message()};
    // An engine kind without a case above still crosses, as Failed. It uses `text()` in place of
    // the bare message, because the wire kind no longer tells which error it was.
    default:
      return {wire::FfiAnalysisError::Kind::Failed, error.text()};
  }
}

namespace {

// Shared by the settings, the summary job and the summary result, so a change to the selection's
// fields is made here and in its inverse below.
wire::FfiInferenceSelection selection_to_wire(const records::InferenceSelection& selection) {
  return {selection.provider, selection.model, selection.effort,
          to_wire_enum<wire::FfiInferenceSpeed>(selection.speed)};
}

records::InferenceSelection selection_from_wire(const wire::FfiInferenceSelection& selection) {
  return {selection.provider, selection.model, selection.effort,
          from_wire_enum<records::InferenceSpeed>(selection.speed)};
}

}  // namespace

// Must stay in step with the from_wire overload below: both list the same six values in the same
// order, and a setting added to one alone would not survive a round trip.
wire::FfiAnalysisSettings to_wire(const records::AnalysisSettings& settings) {
  return {settings.include_source_text,
          to_wire_enum<wire::FfiTranscriptionTiming>(settings.transcription_timing),
          to_wire_enum<wire::FfiSummaryTiming>(settings.summary_timing),
          to_wire_enum<wire::FfiRecognitionLanguage>(settings.language),
          settings.summary_template_id, selection_to_wire(settings.summary_inference)};
}

records::AnalysisSettings from_wire(const wire::FfiAnalysisSettings& settings) {
  return {settings.include_source_text,
          from_wire_enum<records::TranscriptionTiming>(settings.transcription_timing),
          from_wire_enum<records::SummaryTiming>(settings.summary_timing),
          from_wire_enum<records::RecognitionLanguage>(settings.language),
          settings.summary_template_id, selection_from_wire(settings.summary_inference)};
}

wire::FfiSummaryTemplate to_wire(const records::SummaryTemplate& summary_template) {
  return {summary_template.id,         summary_template.name,    summary_template.description,
          summary_template.is_builtin, summary_template.version, summary_template.body};
}

namespace {

// Gives a record as a JSON string for the wire fields that carry a nested record as text. It is
// used for the executions, the progress, the provenance and a job's input.
template <class T>
std::string record_json(const T& value) {
  std::string out;
  records::write_json(out, value);
  return out;
}

wire::FfiGenerationUsage usage_to_wire(const records::GenerationUsage& usage) {
  return {usage.input_tokens, usage.output_tokens};
}

// The sources are built first so that the finished vector can be moved into the result. The run
// itself is const, so its strings are copied.
wire::FfiTranscriptionRun run_to_wire(const records::TranscriptionRun& run) {
  std::vector<wire::FfiTranscriptionSource> sources;
  sources.reserve(run.sources.size());
  for (const auto& s : run.sources) {
    sources.push_back({to_wire_enum<wire::FfiAudioSource>(s.source),
                       to_wire_enum<wire::FfiAnalysisJobState>(s.state), s.request_id,
                       s.processed_frames, s.complete, s.error});
  }
  return {run.id,
          run.recording_id,
          to_wire_enum<wire::FfiRecognitionLanguage>(run.language),
          to_wire_enum<wire::FfiTranscriptionTiming>(run.timing),
          to_wire_enum<wire::FfiAnalysisJobState>(run.state),
          std::move(sources),
          run.created_at_ms,
          run.expected_frames,
          run.error};
}

wire::FfiTranscriptVersion version_to_wire(const records::TranscriptVersion& t) {
  return {t.id,
          t.run_id,
          t.recording_id,
          to_wire_enum<wire::FfiRecognitionLanguage>(t.language),
          t.created_at_ms,
          t.segment_count,
          t.provider};
}

wire::FfiSummaryJob job_to_wire(const records::SummaryJob& job) {
  std::optional<std::string> input;
  // A job without an input leaves the wire field empty, so the receiver can tell no input from an
  // input record written as JSON. The provenance has no such case and is written for each job.
  if (job.input) input = record_json(*job.input);
  return {job.id,
          job.recording_id,
          job.transcript_id,
          std::move(input),
          record_json(job.provenance),
          to_wire_enum<wire::FfiRecognitionLanguage>(job.language),
          to_wire_enum<wire::FfiAnalysisJobState>(job.state),
          job.template_id,
          job.template_name,
          job.template_version,
          selection_to_wire(job.inference),
          job.retry_at_ms,
          job.runtime_version,
          usage_to_wire(job.usage),
          job.completed_chunks,
          job.created_at_ms,
          job.error};
}

// Like the job, writes its provenance as JSON, but it also carries the generated markdown and has
// no state or retry time.
wire::FfiSummaryResult result_to_wire(const records::SummaryResult& r) {
  return {r.id,
          r.job_id,
          r.recording_id,
          r.transcript_id,
          record_json(r.provenance),
          to_wire_enum<wire::FfiRecognitionLanguage>(r.language),
          r.template_id,
          r.template_name,
          r.template_version,
          selection_to_wire(r.inference),
          r.runtime_version,
          usage_to_wire(r.usage),
          r.markdown,
          r.created_at_ms,
          r.provider};
}

// Serves both the segments and the drafts of a page; `is_final` crosses unchanged, whichever list
// the segment came from.
wire::FfiTranscriptSegment segment_to_wire(const analysis::TranscriptSegment& s) {
  return {s.id,          to_wire_enum<wire::FfiAudioSource>(s.source), s.start_frame,
          s.end_frame,   s.text,                                        s.is_final};
}

// Converts the value if there is one and keeps an empty optional empty. The dereference in the
// return type is never executed; it only names the type that `convert` returns, so an empty value
// is harmless there.
template <class T, class Convert>
auto optional_wire(const std::optional<T>& value, Convert convert)
    -> std::optional<decltype(convert(*value))> {
  if (!value) return std::nullopt;
  return convert(*value);
}

}  // namespace

// The run, the transcript, the job and the summary are each converted on their own, so one may be
// absent while others are present: a job without a summary yields a filled job field and an empty
// summary field. The helpers have distinct names because an overloaded `to_wire` could not be
// passed to optional_wire, which has to deduce the type of its converter.
wire::FfiAnalysisSnapshot to_wire(const analysis::AnalysisSnapshot& snapshot) {
  const auto& stored = snapshot.stored;
  return {record_json(snapshot.executions),
          record_json(snapshot.progress),
          stored.recording_id,
          to_wire(stored.settings),
          optional_wire(stored.transcription, run_to_wire),
          optional_wire(stored.transcript, version_to_wire),
          optional_wire(stored.summary_job, job_to_wire),
          optional_wire(stored.summary, result_to_wire),
          stored.summary_stale};
}

// The public overloads for a run and a job forward to the helpers the snapshot uses, so a record
// sent alone and one inside a snapshot are converted alike.
wire::FfiTranscriptionRun to_wire(const records::TranscriptionRun& run) { return run_to_wire(run); }
wire::FfiSummaryJob to_wire(const records::SummaryJob& job) { return job_to_wire(job); }

// Segments and drafts stay in separate lists, each in its original order. The offset and total are
// copied as the page states them, not derived from the list sizes: a page with 50 segments may
// carry a total of 400.
wire::FfiTranscriptPage to_wire(const analysis::TranscriptPage& page) {
  wire::FfiTranscriptPage out{page.run_id, {}, {}, page.offset, page.total};
  out.segments.reserve(page.segments.size());
  for (const auto& s : page.segments) out.segments.push_back(segment_to_wire(s));
  out.drafts.reserve(page.drafts.size());
  for (const auto& s : page.drafts) out.drafts.push_back(segment_to_wire(s));
  return out;
}

}  // namespace pellix::ffi
