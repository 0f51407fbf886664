/*
 * Connects the engine's calls on audio and video codec objects to the C++ interfaces. The entries
 * follow one path: lift the buffers into typed values, then let async_entry run a lambda that
 * calls the method and passes on the Reply through which the codec answers. Audio entries report
 * FfiCodecError and video entries FfiAnalysisError. The two tables at the end are what makes the
 * entries reachable from outside, since the functions themselves are local to this file.
 */
#include "bindings/foreign_codecs.h"

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"

namespace pellix::bindings {
namespace {

using Audio = ForeignAudioCodec;
using Video = ForeignVideoCodec;
using CodecE = FfiCodecError;
using VideoE = FfiAnalysisError;
using Fragments = std::vector<FfiEncodedFragment>;
using VideoFragments = std::vector<FfiVideoFragment>;

void audio_start_stream(std::uint64_t h, EngineBuffer config, CallbackCompletionVoid done,
                        std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, void, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<void> r, FfiEncoderConfig c) { o.start_stream(std::move(c), std::move(r)); },
      lift<FfiEncoderConfig>(config));
}

void audio_append(std::uint64_t h, EngineBuffer request_id, EngineBuffer pcm,
                  CallbackCompletionVoid done, std::uint64_t data, CallbackDropNotice* drop) {
  // Two buffers arrive here, and C++ leaves the evaluation order of function arguments
  // unspecified. Lifting the id in its own statement fixes the order: request_id is always
  // consumed before pcm.
  auto id = lift_string_argument(request_id);
  async_entry<Audio, void, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<void> r, std::string i, wire::Bytes p) {
        o.append(std::move(i), std::move(p), std::move(r));
      },
      std::move(id), lift<wire::Bytes>(pcm));
}

// The whole vector of fragments is the result, so it returns as one buffer through a single
// completion. audio_finish has the same signature and result type and differs only in the method
// its lambda calls.
void audio_take_fragments(std::uint64_t h, EngineBuffer request_id, CallbackCompletionBuffer done,
                          std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, Fragments, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<Fragments> r, std::string i) { o.take_fragments(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

void audio_finish(std::uint64_t h, EngineBuffer request_id, CallbackCompletionBuffer done,
                  std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, Fragments, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<Fragments> r, std::string i) { o.finish(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

void audio_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                  std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, void, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

// The answer is a plain 64-bit number, so the completion is a CallbackCompletionU64 and no result
// buffer is involved. Only the path needs lifting.
void audio_inspect(std::uint64_t h, EngineBuffer path, CallbackCompletionU64 done,
                   std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, std::uint64_t, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<std::uint64_t> r, std::string p) { o.inspect(std::move(p), std::move(r)); },
      lift_string_argument(path));
}

void audio_assemble(std::uint64_t h, EngineBuffer request, CallbackCompletionVoid done,
                    std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Audio, void, CodecE>(
      h, done, data, drop,
      [](Audio& o, Audio::R<void> r, FfiAssemblyRequest q) { o.assemble(std::move(q), std::move(r)); },
      lift<FfiAssemblyRequest>(request));
}

void video_start_stream(std::uint64_t h, EngineBuffer config, CallbackCompletionVoid done,
                        std::uint64_t data, CallbackDropNotice* drop) {
  // The error type given here has to agree with the one in Video::R, which is FfiAnalysisError;
  // the audio entries use CodecE for the same reason.
  async_entry<Video, void, VideoE>(
      h, done, data, drop,
      [](Video& o, Video::R<void> r, FfiVideoConfiguration c) {
        o.start_stream(std::move(c), std::move(r));
      },
      lift<FfiVideoConfiguration>(config));
}

void video_take_fragments(std::uint64_t h, EngineBuffer request_id, CallbackCompletionBuffer done,
                          std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Video, VideoFragments, VideoE>(
      h, done, data, drop,
      [](Video& o, Video::R<VideoFragments> r, std::string i) {
        o.take_fragments(std::move(i), std::move(r));
      },
      lift_string_argument(request_id));
}

// duration_ns sits between the request id and the completion, in the position the engine passes
// it. As a plain integer it needs no lifting, so it bypasses the lifted arguments and reaches the
// method through the lambda.
void video_finish(std::uint64_t h, EngineBuffer request_id, std::uint64_t duration_ns,
                  CallbackCompletionBuffer done, std::uint64_t data, CallbackDropNotice* drop) {
  // The capture is by value, so the lambda has its own copy of the duration and does not depend on
  // this function's parameters still existing when it runs.
  async_entry<Video, VideoFragments, VideoE>(
      h, done, data, drop,
      [duration_ns](Video& o, Video::R<VideoFragments> r, std::string i) {
        o.finish(std::move(i), duration_ns, std::move(r));
      },
      lift_string_argument(request_id));
}

void video_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                  std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Video, void, VideoE>(
      h, done, data, drop,
      [](Video& o, Video::R<void> r, std::string i) { o.cancel(std::move(i), std::move(r)); },
      lift_string_argument(request_id));
}

void video_inspect(std::uint64_t h, EngineBuffer path, CallbackCompletionU64 done,
                   std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Video, std::uint64_t, VideoE>(
      h, done, data, drop,
      [](Video& o, Video::R<std::uint64_t> r, std::string p) { o.inspect(std::move(p), std::move(r)); },
      lift_string_argument(path));
}

void video_assemble(std::uint64_t h, EngineBuffer request, CallbackCompletionVoid done,
                    std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Video, void, VideoE>(
      h, done, data, drop,
      [](Video& o, Video::R<void> r, FfiVideoAssembly q) { o.assemble(std::move(q), std::move(r)); },
      lift<FfiVideoAssembly>(request));
}

}  // namespace

// The order must match the fields of ForeignAudioCodecVTable, and the compiler catches only some
// mistakes: start_stream, cancel and assemble share one signature, and so do take_fragments and
// finish. The table is created on the first call and the same pointer is returned afterwards;
// nothing deletes it.
const ForeignAudioCodecVTable* vtable_of_ForeignAudioCodec() {
  static const auto* table = new ForeignAudioCodecVTable{
      &free_slot<Audio>,   &clone_slot<Audio>,    &audio_start_stream, &audio_append,
      &audio_take_fragments, &audio_finish,       &audio_cancel,       &audio_inspect,
      &audio_assemble};
  return table;
}

// This table has eight slots against nine for audio, because the video interface has no append.
// start_stream, cancel and assemble are interchangeable to the compiler here too, so check their
// positions by hand when the layout changes.
const ForeignVideoCodecVTable* vtable_of_ForeignVideoCodec() {
  static const auto* table = new ForeignVideoCodecVTable{
      &free_slot<Video>,     &clone_slot<Video>, &video_start_stream, &video_take_fragments,
      &video_finish,         &video_cancel,      &video_inspect,      &video_assemble};
  return table;
}

}  // namespace pellix::bindings
