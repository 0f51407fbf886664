/*
 * Hands each codec call of the engine to the application's provider and carries the outcome back.
 * Arguments turn into the bridge's own records on the way in; answer() wraps the reply into the
 * completion the provider receives, so a call returns without an answer of its own and the reply
 * is settled when the provider runs that completion. The overload of to_callback_error() follows
 * the provider's error type: CodecFailure for audio, AnalysisFailure for video.
 */
#include "bridge/codec_adapters.h"

namespace pellix::bridge {
namespace {

// Taken by value so that each fragment's bytes can be moved out instead of copied; the order is
// kept, and an empty list gives an empty list.
std::vector<wire::FfiVideoFragment> to_binding(std::vector<VideoFragment> fragments) {
  std::vector<wire::FfiVideoFragment> out;
  out.reserve(fragments.size());
  for (auto& f : fragments) {
    // The values are matched to the binding's fields by position: sequence and end_ns are both
    // 64-bit numbers, so swapping them could still compile.
    out.push_back(wire::FfiVideoFragment{f.sequence, f.initialization, f.end_ns, std::move(f.bytes)});
  }
  return out;
}

// Lambdas, because to_binding is an overloaded name and answer() could not deduce its converter
// type from it; each parameter type picks the overload.
const auto kAudioFragments = [](std::vector<EncodedFragment> f) { return to_binding(std::move(f)); };
const auto kVideoFragments = [](std::vector<VideoFragment> f) { return to_binding(std::move(f)); };

}  // namespace

wire::FfiCodecError to_callback_error(const CodecFailure& failure) {
  if (failure.is_cancelled()) return {wire::FfiCodecError::Kind::Cancelled, {}};
  return {wire::FfiCodecError::Kind::Failed, failure.message()};
}

// Only unavailable and failed carry their message across; the other two kinds say everything by
// themselves. The switch has no default, so a value outside the listed kinds ends as Failed below.
wire::FfiAnalysisError to_callback_error(const AnalysisFailure& failure) {
  using K = wire::FfiAnalysisError::Kind;
  switch (failure.kind) {
    case AnalysisFailure::Kind::unavailable:
      return {K::Unavailable, failure.message};
    case AnalysisFailure::Kind::context_limit:
      return {K::ContextLimit, {}};
    case AnalysisFailure::Kind::cancelled:
      return {K::Cancelled, {}};
    case AnalysisFailure::Kind::failed:
      break;
  }
  return {K::Failed, failure.message};
}

// --- Audio -------------------------------------------------------------------------------------

void CodecAdapter::start_stream(bindings::FfiEncoderConfig config, R<void> reply) {
  // With T as void the completion calls reply.ok() without a value, so kSame only fills the
  // converter's place and is not run.
  provider_->start_stream(from_binding(config), answer<R<void>, void>(std::move(reply), kSame));
}

void CodecAdapter::append(std::string request_id, wire::Bytes pcm_f32_le, R<void> reply) {
  provider_->append(std::move(request_id), std::move(pcm_f32_le),
                    answer<R<void>, void>(std::move(reply), kSame));
}

void CodecAdapter::take_fragments(std::string request_id,
                                  R<std::vector<bindings::FfiEncodedFragment>> reply) {
  // The two types differ: the provider's outcome holds EncodedFragment, the reply takes the
  // binding's record, and kAudioFragments converts between them.
  provider_->take_fragments(
      std::move(request_id),
      answer<decltype(reply), std::vector<EncodedFragment>>(std::move(reply), kAudioFragments));
}

void CodecAdapter::finish(std::string request_id,
                          R<std::vector<bindings::FfiEncodedFragment>> reply) {
  provider_->finish(std::move(request_id), answer<decltype(reply), std::vector<EncodedFragment>>(
                                               std::move(reply), kAudioFragments));
}

void CodecAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer<R<void>, void>(std::move(reply), kSame));
}

void CodecAdapter::inspect(std::string path, R<std::uint64_t> reply) {
  provider_->inspect(std::move(path),
                     answer<R<std::uint64_t>, std::uint64_t>(std::move(reply), kSame));
}

void CodecAdapter::assemble(bindings::FfiAssemblyRequest request, R<void> reply) {
  provider_->assemble(from_binding(std::move(request)),
                      answer<R<void>, void>(std::move(reply), kSame));
}

// --- Video -------------------------------------------------------------------------------------

void VideoCodecAdapter::start_stream(bindings::FfiVideoConfiguration config, R<void> reply) {
  provider_->start_stream(
      VideoConfiguration{std::move(config.request_id), config.width, config.height},
      answer<R<void>, void>(std::move(reply), kSame));
}

void VideoCodecAdapter::take_fragments(std::string request_id,
                                       R<std::vector<bindings::FfiVideoFragment>> reply) {
  provider_->take_fragments(
      std::move(request_id),
      answer<decltype(reply), std::vector<VideoFragment>>(std::move(reply), kVideoFragments));
}

void VideoCodecAdapter::finish(std::string request_id, std::uint64_t duration_ns,
                               R<std::vector<bindings::FfiVideoFragment>> reply) {
  provider_->finish(
      std::move(request_id), duration_ns,
      answer<decltype(reply), std::vector<VideoFragment>>(std::move(reply), kVideoFragments));
}

void VideoCodecAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer<R<void>, void>(std::move(reply), kSame));
}

void VideoCodecAdapter::inspect(std::string path, R<std::uint64_t> reply) {
  provider_->inspect(std::move(path),
                     answer<R<std::uint64_t>, std::uint64_t>(std::move(reply), kSame));
}

void VideoCodecAdapter::assemble(bindings::FfiVideoAssembly request, R<void> reply) {
  // Fields go over by position; an absent audio_path stays an empty optional.
  provider_->assemble(
      VideoAssembly{std::move(request.request_id), std::move(request.video_path),
                    std::move(request.audio_path), std::move(request.output_path),
                    request.duration_ns},
      answer<R<void>, void>(std::move(reply), kSame));
}

}  // namespace pellix::bridge
