/*
 * Lets the engine call transcriber and summarizer objects through plain function tables. An entry
 * function receives a handle, arguments in engine buffers and a completion with its data and drop
 * notice; it lifts the arguments and passes everything to async_entry with a lambda that picks the
 * method to run. The outcome travels back through the Reply given to that method, not through a
 * return value. The entries keep no state between calls; the two tables, each built on first
 * request, are the only lasting data here.
 */
#include "bindings/foreign_analysis.h"

#include "bindings/callback_interface.h"
#include "bindings/callback_vtables.h"

namespace pellix::bindings {
namespace {

using Transcriber = ForeignTranscriber;
using Summarizer = ForeignSummarizer;
using AnalysisE = wire::FfiAnalysisError;

// The request is lifted in the argument list, so it is decoded before the body of async_entry
// runs, whatever h turns out to be. The lambda receives the object, the reply and then the lifted
// value, while the interface method takes its reply last.
void transcriber_start(std::uint64_t h, EngineBuffer request, CallbackCompletionVoid done,
                       std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Transcriber, void, AnalysisE>(
      h, done, data, drop,
      [](Transcriber& o, Transcriber::R<void> r, FfiTranscriptionRequest q) {
        o.start(std::move(q), std::move(r));
      },
      lift<FfiTranscriptionRequest>(request));
}

void transcriber_append(std::uint64_t h, EngineBuffer audio, CallbackCompletionVoid done,
                        std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Transcriber, void, AnalysisE>(
      h, done, data, drop,
      [](Transcriber& o, Transcriber::R<void> r, FfiRecognitionAudio a) {
        o.append(std::move(a), std::move(r));
      },
      lift<FfiRecognitionAudio>(audio));
}

void transcriber_poll(std::uint64_t h, EngineBuffer request_id, CallbackCompletionBuffer done,
                      std::uint64_t data, CallbackDropNotice* drop) {
  // The result type and the completion type belong together: an FfiRecognitionUpdate goes back
  // through a CallbackCompletionBuffer, while the void entries take a CallbackCompletionVoid.
  async_entry<Transcriber, FfiRecognitionUpdate, AnalysisE>(
      h, done, data, drop,
      [](Transcriber& o, Transcriber::R<FfiRecognitionUpdate> r, std::string i) {
        o.poll(std::move(i), std::move(r));
      },
      lift_string_argument(request_id));
}

void transcriber_finish_input(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                              std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Transcriber, void, AnalysisE>(
      h, done, data, drop,
      [](Transcriber& o, Transcriber::R<void> r, std::string i) {
        o.finish_input(std::move(i), std::move(r));
      },
      lift_string_argument(request_id));
}

void transcriber_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                        std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Transcriber, void, AnalysisE>(
      h, done, data, drop,
      [](Transcriber& o, Transcriber::R<void> r, std::string i) {
        o.cancel(std::move(i), std::move(r));
      },
      lift_string_argument(request_id));
}

void summarizer_generate(std::uint64_t h, EngineBuffer request, CallbackCompletionBuffer done,
                         std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Summarizer, std::string, AnalysisE>(
      h, done, data, drop,
      [](Summarizer& o, Summarizer::R<std::string> r, FfiSummaryRequest q) {
        o.generate(std::move(q), std::move(r));
      },
      lift<FfiSummaryRequest>(request));
}

void summarizer_generate_with_progress(std::uint64_t h, EngineBuffer request,
                                       std::uint64_t progress, CallbackCompletionBuffer done,
                                       std::uint64_t data, CallbackDropNotice* drop) {
  // Taken over at once, so the engine's object is freed even when the call goes no further.
  auto reporter = std::make_shared<FfiGenerationProgress>(progress);
  async_entry<Summarizer, std::string, AnalysisE>(
      h, done, data, drop,
      [reporter](Summarizer& o, Summarizer::R<std::string> r, FfiSummaryRequest q) mutable {
        // Without mutable the captured pointer would be const and std::move would copy it instead
        // of handing it over. After this move the capture is null, so the lambda is good for one
        // call.
        o.generate_with_progress(std::move(q), std::move(reporter), std::move(r));
      },
      lift<FfiSummaryRequest>(request));
}

void summarizer_cancel(std::uint64_t h, EngineBuffer request_id, CallbackCompletionVoid done,
                       std::uint64_t data, CallbackDropNotice* drop) {
  async_entry<Summarizer, void, AnalysisE>(
      h, done, data, drop,
      [](Summarizer& o, Summarizer::R<void> r, std::string i) {
        o.cancel(std::move(i), std::move(r));
      },
      lift_string_argument(request_id));
}

}  // namespace

// The slots are filled by position. start, append, finish_input and cancel share one signature, so
// exchanging two of them still compiles and sends calls to the wrong method. The static is
// initialised once, even when first calls race, and is never deleted, so the pointer stays valid
// until the process ends.
const ForeignTranscriberVTable* vtable_of_ForeignTranscriber() {
  static const auto* table = new ForeignTranscriberVTable{
      &free_slot<Transcriber>, &clone_slot<Transcriber>,  &transcriber_start, &transcriber_append,
      &transcriber_poll,       &transcriber_finish_input, &transcriber_cancel};
  return table;
}

const ForeignSummarizerVTable* vtable_of_ForeignSummarizer() {
  static const auto* table = new ForeignSummarizerVTable{
      &free_slot<Summarizer>, &clone_slot<Summarizer>, &summarizer_generate,
      &summarizer_generate_with_progress, &summarizer_cancel};
  return table;
}

}  // namespace pellix::bindings
