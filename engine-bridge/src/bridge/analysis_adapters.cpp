/*
 * Carries each engine call to the application's provider and its outcome back. A method converts
 * its argument to a bridge record, moves the engine's reply into a completion handler built by
 * `answer`, and passes both to the provider, which may call that handler at once or later. Polls
 * convert their result with `kUpdate`, while the other calls use `kSame`. Generation with progress
 * has a second path, a sink for partial text that the provider and the completion handler share.
 */
#include "bridge/analysis_adapters.h"

namespace pellix::bridge {
namespace {

// Takes the update by value so that the event texts can be moved into the wire record instead of
// copied.
const auto kUpdate = [](RecognitionUpdate u) { return to_binding(std::move(u)); };

// The bridge's enumerations list their variants in the binding's order, counted from 0.
template <class Bridge, class Wire>
Bridge by_index(Wire value) {
  // Wire language 2 becomes 1, which is `RecognitionLanguage::english`. The cast checks no range,
  // so a variant added to one enumeration must be added at the same place in the other.
  return static_cast<Bridge>(static_cast<int>(value) - 1);
}

}  // namespace

TranscriptionRequest from_binding(wire::FfiTranscriptionRequest request) {
  return {std::move(request.request_id), by_index<AudioSource>(request.source),
          by_index<RecognitionLanguage>(request.language), std::move(request.audio_path),
          request.total_frames};
}

RecognitionAudio from_binding(wire::FfiRecognitionAudio audio) {
  return {std::move(audio.request_id), audio.start_frame, audio.channels,
          std::move(audio.pcm_f32_le)};
}

SummaryRequest from_binding(wire::FfiSummaryRequest request) {
  return {std::move(request.request_id),  by_index<RecognitionLanguage>(request.language),
          std::move(request.task_prompt), std::move(request.instructions),
          std::move(request.input),       request.final_pass,
          request.maximum_response_tokens};
}

wire::FfiRecognitionUpdate to_binding(RecognitionUpdate update) {
  // The events start empty and are filled below, because each one needs its own conversion.
  wire::FfiRecognitionUpdate out{{}, update.processed_frames, update.finished};
  out.events.reserve(update.events.size());
  // The loop variable is a mutable reference because each text is moved out of `update`, which
  // this function owns.
  for (auto& e : update.events) {
    out.events.push_back({e.sequence, e.start_frame, e.end_frame, std::move(e.text), e.is_final});
  }
  return out;
}

// --- Transcriber ---------------------------------------------------------------------------------

void TranscriberAdapter::start(bindings::FfiTranscriptionRequest request, R<void> reply) {
  provider_->start(from_binding(std::move(request)),
                   answer<R<void>, void>(std::move(reply), kSame));
}

void TranscriberAdapter::append(bindings::FfiRecognitionAudio audio, R<void> reply) {
  provider_->append(from_binding(std::move(audio)), answer<R<void>, void>(std::move(reply), kSame));
}

void TranscriberAdapter::poll(std::string request_id, R<bindings::FfiRecognitionUpdate> reply) {
  provider_->poll(
      std::move(request_id),
      answer<R<bindings::FfiRecognitionUpdate>, RecognitionUpdate>(std::move(reply), kUpdate));
}

void TranscriberAdapter::finish_input(std::string request_id, R<void> reply) {
  provider_->finish_input(std::move(request_id), answer<R<void>, void>(std::move(reply), kSame));
}

void TranscriberAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer<R<void>, void>(std::move(reply), kSame));
}

// --- Summarizer ----------------------------------------------------------------------------------

void SummarizerAdapter::generate(bindings::FfiSummaryRequest request, R<std::string> reply) {
  provider_->generate(from_binding(std::move(request)),
                      answer<R<std::string>, std::string>(std::move(reply), kSame));
}

void SummarizerAdapter::generate_with_progress(
    bindings::FfiSummaryRequest request, std::shared_ptr<bindings::FfiGenerationProgress> progress,
    R<std::string> reply) {
  // The sink comes first and is closed on every way out, before the answer: the engine sees the
  // provider's last partial text before its result or failure.
  auto sink = make_sink_(std::move(progress));
  // The provider and the handler each hold the sink, so it can still be closed after the provider
  // has let go of its own copy.
  provider_->generate_with_progress(
      from_binding(std::move(request)), sink,
      [sink, answered = answer<R<std::string>, std::string>(std::move(reply), kSame)](
          std::expected<std::string, AnalysisFailure> outcome) mutable {
        // A provider may keep the sink past its answer, and what it reports from then on meets a
        // closed sink.
        sink->close();
        answered(std::move(outcome));
      });
}

void SummarizerAdapter::cancel(std::string request_id, R<void> reply) {
  provider_->cancel(std::move(request_id), answer<R<void>, void>(std::move(reply), kSame));
}

}  // namespace pellix::bridge
