#pragma once

// Between the engine's own records and errors and the binding records: field by field, the
// enumerations by variant (the engine counts from 0, the wire from 1).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"
#include "core/errors/codec_error.h"
#include "engine/engine.h"
#include "pellix/wire/records.h"

namespace pellix::ffi {

template <class Wire, class Engine>
Wire to_wire_enum(Engine value) {
  return static_cast<Wire>(static_cast<int>(value) + 1);
}
template <class Engine, class Wire>
Engine from_wire_enum(Wire value) {
  return static_cast<Engine>(static_cast<int>(value) - 1);
}

wire::FfiSourceState to_wire(const records::SourceState& state);
wire::FfiRecordingSnapshot to_wire(const records::RecordingSnapshot& snapshot);
wire::FfiMediaLease to_wire(const media::MediaLease& lease);
wire::FfiEngineEvent to_wire(const events::EngineEvent& event);
wire::FfiEncoderConfig to_wire(const media::EncoderConfig& config);
wire::FfiAssemblyRequest to_wire(media::AssemblyRequest request);
wire::FfiVideoConfiguration to_wire(media::VideoConfiguration config);
wire::FfiVideoAssembly to_wire(media::VideoAssembly request);

wire::FfiAnalysisSettings to_wire(const records::AnalysisSettings& settings);
wire::FfiSummaryTemplate to_wire(const records::SummaryTemplate& summary_template);
// `executions` and `progress` are the compact JSON documents of what the engine computed.
wire::FfiAnalysisSnapshot to_wire(const analysis::AnalysisSnapshot& snapshot);
wire::FfiTranscriptPage to_wire(const analysis::TranscriptPage& page);
wire::FfiTranscriptionRun to_wire(const records::TranscriptionRun& run);
wire::FfiSummaryJob to_wire(const records::SummaryJob& job);

records::SourceState from_wire(const wire::FfiSourceState& state);
records::AnalysisSettings from_wire(const wire::FfiAnalysisSettings& settings);
domain::AudioChunk from_wire(wire::FfiAudioChunk chunk);
records::AppEnvironment from_wire(wire::FfiAppEnvironment environment);
std::vector<media::EncodedFragment> from_wire(std::vector<wire::FfiEncodedFragment> fragments);
std::vector<media::VideoFragment> from_wire(std::vector<wire::FfiVideoFragment> fragments);
media::EncoderConfig from_wire(wire::FfiEncoderConfig config);
media::AssemblyRequest from_wire(wire::FfiAssemblyRequest request);
media::VideoConfiguration from_wire(wire::FfiVideoConfiguration config);
media::VideoAssembly from_wire(wire::FfiVideoAssembly request);

// Kind for kind; the middle five carry their bare message, Codec and Analysis the inner error's
// display text.
wire::ApiError to_api_error(const engine::EngineError& error);

core::CodecError from_wire(const wire::FfiCodecError& error);
core::AnalysisError from_wire(const wire::FfiAnalysisError& error);
wire::FfiCodecError to_wire(const core::CodecError& error);
wire::FfiAnalysisError to_wire(const core::AnalysisError& error);

}  // namespace pellix::ffi
