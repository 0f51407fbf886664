/*
 * Turns each codec operation the engine asks for into one call through the UI side's function
 * table, and turns the answer back into the engine's completion. A method loads the table, refuses
 * at once if the table or the slot it needs is missing, lowers its arguments, then gives
 * call_callback a handler for the answer and a lambda that makes the call. The handler depends on
 * the kind of answer: nothing, a number, or a value decoded from the outcome. Audio and video take
 * the same path with separate tables and error types. The two table slots are process-wide, so
 * proxies hold only their handle.
 */
#include "ffi/codec_proxies.h"

#include "ffi/call_frame.h"
#include "ffi/callback_outcome.h"
#include "ffi/dto_convert.h"

namespace pellix::ffi {
namespace {

// The interface names appear only in the text of a refusal, next to the method that was asked for.
constexpr std::string_view kAudioInterface = "ForeignAudioCodec";
constexpr std::string_view kVideoInterface = "ForeignVideoCodec";

// Handles an operation that answers with no value: an error in the outcome reaches done in its
// engine form, and anything else becomes an empty success. WireError must be the wire form of the
// error type that done carries.
template <class WireError, class Done>
CallbackAnswer void_handler(Done done) {
  // Has to be taken before the next statement moves done into the lambda, because done is a
  // moved-from object after that.
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto error = outcome_error<WireError>(outcome)) {
      done(std::unexpected(from_wire(*error)));
    } else {
      done({});
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

// Handles an operation that answers with a number. The number sits in the outcome itself, so
// nothing is decoded, and it is read only after the error check, so a failed call cannot pass for
// a value such as 0.
template <class WireError, class Done>
CallbackAnswer u64_handler(Done done) {
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto error = outcome_error<WireError>(outcome)) {
      done(std::unexpected(from_wire(*error)));
    } else {
      done(outcome.u64);
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

// Handles an operation that answers with an encoded value. One outcome_value call yields either
// the value or a WireError, and from_wire converts whichever came out: a list of two wire
// fragments reaches done as two engine fragments.
template <class WireValue, class WireError, class Done>
CallbackAnswer value_handler(Done done) {
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    auto value = outcome_value<WireValue, WireError>(outcome);
    if (!value) {
      done(std::unexpected(from_wire(value.error())));
    } else {
      done(from_wire(std::move(*value)));
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

// Runs done directly, before the refused method returns, so a caller must be ready for its
// completion to fire inside its own call. It takes done by reference and needs it not yet moved
// into a handler.
template <class Done>
void refuse_audio(Done& done, std::string_view method) {
  done(std::unexpected(core::CodecError::failed(unregistered_text(kAudioInterface, method))));
}
// Same as the audio refusal, but with the analysis error, since that is the error a video
// completion carries.
template <class Done>
void refuse_video(Done& done, std::string_view method) {
  done(std::unexpected(
      core::AnalysisError::failed(unregistered_text(kVideoInterface, method))));
}

EngineBuffer lower_bytes(std::vector<std::uint8_t> bytes) {
  // The writer is sized for the payload plus 4, so 1024 bytes of samples give 1028.
  wire::Writer w(bytes.size() + 4);
  wire::write_value(w, bytes);
  // The span points into the local writer, so it is valid only until this function returns.
  return make_buffer(std::span<const std::uint8_t>(w.bytes()));
}

}  // namespace

// The slot is a function-local static: it is built on first use, even if that happens during
// another file's static initialization, and every caller gets the same one.
CallbackTableSlot<ForeignAudioCodecVTable>& audio_codec_table() {
  static CallbackTableSlot<ForeignAudioCodecVTable> slot;
  return slot;
}

CallbackTableSlot<ForeignVideoCodecVTable>& video_codec_table() {
  static CallbackTableSlot<ForeignVideoCodecVTable> slot;
  return slot;
}

// --- Audio -------------------------------------------------------------------------------------

AudioCodecProxy::~AudioCodecProxy() {
  // The table is looked up again at destruction, since the proxy keeps no pointer to it. With no
  // table or no free entry there is nothing to call, and the destructor does nothing.
  const auto* t = audio_codec_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void AudioCodecProxy::start_stream(media::EncoderConfig config,
                                   media::CodecCompletion<void> done) {
  // Loaded once, so the null checks and the call below use the same table pointer.
  const auto* t = audio_codec_table().load();
  // The refusal comes before any argument is lowered, so no buffer exists yet on this path, and
  // before done is moved away, since refuse_audio still has to call it.
  if (t == nullptr || t->start_stream == nullptr) return refuse_audio(done, "start_stream");
  const EngineBuffer arg = lower(to_wire(config));
  // The lambda captures the table, the argument and this by reference or pointer, so it must run
  // before the method returns. Only the handler, which owns done, can outlive this frame.
  call_callback(void_handler<wire::FfiCodecError>(std::move(done)), [&](CallbackCall c) {
    t->start_stream(handle_, arg, &complete_void, c.data, c.notice);
  });
}

void AudioCodecProxy::append(std::string request_id, std::vector<std::uint8_t> pcm,
                             media::CodecCompletion<void> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->append == nullptr) return refuse_audio(done, "append");
  // The id is made into a buffer straight from the string, while the samples go through the wire
  // writer in lower_bytes. The two arguments therefore take different routes and must not be
  // swapped.
  const EngineBuffer id = make_buffer(request_id);
  const EngineBuffer samples = lower_bytes(std::move(pcm));
  call_callback(void_handler<wire::FfiCodecError>(std::move(done)), [&](CallbackCall c) {
    t->append(handle_, id, samples, &complete_void, c.data, c.notice);
  });
}

void AudioCodecProxy::take_fragments(
    std::string request_id, media::CodecCompletion<std::vector<media::EncodedFragment>> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->take_fragments == nullptr) return refuse_audio(done, "take_fragments");
  const EngineBuffer id = make_buffer(request_id);
  // complete_buffer has to go with value_handler, which expects an encoded list in the outcome.
  call_callback(
      value_handler<std::vector<wire::FfiEncodedFragment>, wire::FfiCodecError>(std::move(done)),
      [&](CallbackCall c) { t->take_fragments(handle_, id, &complete_buffer, c.data, c.notice); });
}

void AudioCodecProxy::finish(std::string request_id,
                             media::CodecCompletion<std::vector<media::EncodedFragment>> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->finish == nullptr) return refuse_audio(done, "finish");
  const EngineBuffer id = make_buffer(request_id);
  // The answer has the same type as in take_fragments, so the handler is the same and only the
  // table entry differs.
  call_callback(
      value_handler<std::vector<wire::FfiEncodedFragment>, wire::FfiCodecError>(std::move(done)),
      [&](CallbackCall c) { t->finish(handle_, id, &complete_buffer, c.data, c.notice); });
}

void AudioCodecProxy::cancel(std::string request_id, media::CodecCompletion<void> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->cancel == nullptr) return refuse_audio(done, "cancel");
  const EngineBuffer id = make_buffer(request_id);
  call_callback(void_handler<wire::FfiCodecError>(std::move(done)), [&](CallbackCall c) {
    t->cancel(handle_, id, &complete_void, c.data, c.notice);
  });
}

void AudioCodecProxy::inspect(std::string path, media::CodecCompletion<std::uint64_t> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->inspect == nullptr) return refuse_audio(done, "inspect");
  const EngineBuffer arg = make_buffer(path);
  // complete_u64 has to go with u64_handler, which reads the u64 field of the outcome.
  call_callback(u64_handler<wire::FfiCodecError>(std::move(done)), [&](CallbackCall c) {
    t->inspect(handle_, arg, &complete_u64, c.data, c.notice);
  });
}

void AudioCodecProxy::assemble(media::AssemblyRequest request,
                               media::CodecCompletion<void> done) {
  const auto* t = audio_codec_table().load();
  if (t == nullptr || t->assemble == nullptr) return refuse_audio(done, "assemble");
  // The request is moved into its wire form, so it must not be read after this line.
  const EngineBuffer arg = lower(to_wire(std::move(request)));
  call_callback(void_handler<wire::FfiCodecError>(std::move(done)), [&](CallbackCall c) {
    t->assemble(handle_, arg, &complete_void, c.data, c.notice);
  });
}

// --- Video -------------------------------------------------------------------------------------

VideoCodecProxy::~VideoCodecProxy() {
  // Mirrors the audio destructor, but a video handle must be released through the video table.
  const auto* t = video_codec_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void VideoCodecProxy::start_stream(media::VideoConfiguration config,
                                   media::VideoCompletion<void> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->start_stream == nullptr) return refuse_video(done, "start_stream");
  const EngineBuffer arg = lower(to_wire(std::move(config)));
  // Video handlers decode FfiAnalysisError where audio ones decode FfiCodecError. The type must
  // fit the completion, or from_wire would give an error that done cannot take.
  call_callback(void_handler<wire::FfiAnalysisError>(std::move(done)), [&](CallbackCall c) {
    t->start_stream(handle_, arg, &complete_void, c.data, c.notice);
  });
}

void VideoCodecProxy::take_fragments(
    std::string request_id, media::VideoCompletion<std::vector<media::VideoFragment>> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->take_fragments == nullptr) return refuse_video(done, "take_fragments");
  const EngineBuffer id = make_buffer(request_id);
  call_callback(
      value_handler<std::vector<wire::FfiVideoFragment>, wire::FfiAnalysisError>(std::move(done)),
      [&](CallbackCall c) { t->take_fragments(handle_, id, &complete_buffer, c.data, c.notice); });
}

void VideoCodecProxy::finish(std::string request_id, std::uint64_t duration_ns,
                             media::VideoCompletion<std::vector<media::VideoFragment>> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->finish == nullptr) return refuse_video(done, "finish");
  const EngineBuffer id = make_buffer(request_id);
  call_callback(
      value_handler<std::vector<wire::FfiVideoFragment>, wire::FfiAnalysisError>(std::move(done)),
      [&](CallbackCall c) {
        // The duration is passed as a plain integer beside the id buffer, so it needs no lowering.
        t->finish(handle_, id, duration_ns, &complete_buffer, c.data, c.notice);
      });
}

void VideoCodecProxy::cancel(std::string request_id, media::VideoCompletion<void> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->cancel == nullptr) return refuse_video(done, "cancel");
  const EngineBuffer id = make_buffer(request_id);
  call_callback(void_handler<wire::FfiAnalysisError>(std::move(done)), [&](CallbackCall c) {
    t->cancel(handle_, id, &complete_void, c.data, c.notice);
  });
}

void VideoCodecProxy::inspect(std::string path, media::VideoCompletion<std::uint64_t> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->inspect == nullptr) return refuse_video(done, "inspect");
  const EngineBuffer arg = make_buffer(path);
  call_callback(u64_handler<wire::FfiAnalysisError>(std::move(done)), [&](CallbackCall c) {
    t->inspect(handle_, arg, &complete_u64, c.data, c.notice);
  });
}

void VideoCodecProxy::assemble(media::VideoAssembly request, media::VideoCompletion<void> done) {
  const auto* t = video_codec_table().load();
  if (t == nullptr || t->assemble == nullptr) return refuse_video(done, "assemble");
  const EngineBuffer arg = lower(to_wire(std::move(request)));
  // Success carries no value, so done gets only an empty result or the UI side's error.
  call_callback(void_handler<wire::FfiAnalysisError>(std::move(done)), [&](CallbackCall c) {
    t->assemble(handle_, arg, &complete_void, c.data, c.notice);
  });
}

}  // namespace pellix::ffi
