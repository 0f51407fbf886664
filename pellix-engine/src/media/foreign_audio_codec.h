#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "core/domain/frame_rate.h"
#include "core/errors/codec_error.h"
#include "runtime/completion.h"

namespace pellix::media {

// The audio codec the UI layer lends the engine. Every call is asynchronous: it returns at once
// and answers exactly once through its completion, on any thread. The engine wraps each call in
// a watchdog, so an implementation that never answers costs a job,
// not the engine; an implementation must still answer a call once it has been cancelled.
//
// Request ids: an encoder stream is "<run id>:<kind>", an assembly "<recording id>:assemble:<kind>".

struct EncoderConfig {
  std::string request_id;
  std::string kind;  // "microphone", "system" or "mix"; stored, not used by the encoder
  std::uint32_t sample_rate = domain::kFrameRate;
  std::uint32_t channels = 0;
  std::uint32_t bitrate = 0;
};

// One segment of a fragmented MPEG-4 stream. Concatenated in sequence order, the fragments of a
// stream form one file: the initialization segment (sequence 0) first.
struct EncodedFragment {
  std::uint64_t sequence = 0;
  bool initialization = false;
  std::uint64_t end_frame = 0;  // end of the segment's media in 48 kHz frames; 0 for init
  std::vector<std::uint8_t> bytes;
};

struct AssemblyPart {
  std::string path;
  std::uint64_t source_start_frame = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t destination_start_frame = 0;
};

struct AssemblyRequest {
  std::string request_id;
  std::vector<AssemblyPart> parts;  // in output order
  std::string output_path;
  std::uint64_t total_frames = 0;
};

template <class T>
using CodecResult = std::expected<T, core::CodecError>;
template <class T>
using CodecCompletion = runtime::Completion<CodecResult<T>>;

class ForeignAudioCodec {
 public:
  virtual ~ForeignAudioCodec() = default;

  virtual void start_stream(EncoderConfig config, CodecCompletion<void> done) = 0;
  // Interleaved little-endian 32-bit float PCM of the stream's channel count. Answers once the
  // encoder has taken every byte (back-pressure).
  virtual void append(std::string request_id, std::vector<std::uint8_t> pcm,
                      CodecCompletion<void> done) = 0;
  // Fragments finished since the last take, in sequence order; possibly none.
  virtual void take_fragments(std::string request_id,
                              CodecCompletion<std::vector<EncodedFragment>> done) = 0;
  // Ends the stream and answers its remaining fragments, the last media segment included.
  virtual void finish(std::string request_id,
                      CodecCompletion<std::vector<EncodedFragment>> done) = 0;
  // Abandons the stream or assembly of that id; also called for ids that already finished or
  // never existed, and must succeed for them.
  virtual void cancel(std::string request_id, CodecCompletion<void> done) = 0;
  // The number of 48 kHz audio frames of an existing audio file.
  virtual void inspect(std::string path, CodecCompletion<std::uint64_t> done) = 0;
  // Writes one M4A file of `total_frames` frames from the given ranges, without re-encoding.
  virtual void assemble(AssemblyRequest request, CodecCompletion<void> done) = 0;
};

}  // namespace pellix::media
