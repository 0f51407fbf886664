/*
 * Lets tests drive the document readers directly or through the engine's foreign interfaces. A
 * direct call goes through a helper that turns its completion into a blocking return value. The
 * two adapters each own a reader, move every request into it and convert the outcome to the
 * engine's result type before passing it to the engine's completion.
 */
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "inference/foreign_manual_document_provider.h"
#include "inference/foreign_text_recognizer.h"
#include "platform/documents/manual_document_provider.h"
#include "platform/documents/provider_outcome.h"
#include "platform/documents/text_recognizer.h"
#include "platform/media/engine_failure_test_support.h"

namespace pellix::platform::documents::testing {

// Runs one provider call and waits for its completion.
template <class T, class Call>
AnalysisResult<T> await(Call&& call) {
  // The completion holds this local promise by reference, which works because get() blocks until a
  // result is set. A call that keeps its completion without running it hangs the test here, and a
  // second completion would make set_value throw.
  std::promise<AnalysisResult<T>> promise;
  auto future = promise.get_future();
  std::forward<Call>(call)(
      [&promise](AnalysisResult<T> result) mutable { promise.set_value(std::move(result)); });
  return future.get();
}

// T cannot be deduced from the completion, so each caller names the result type.
template <class T, class Done>
auto to_engine(Done done) {
  return media::testing::to_engine<T>(std::move(done), media::testing::kUnchanged);
}

class EngineTextRecognizer final : public engine::ForeignTextRecognizer {
 public:
  void recognize(records::OcrRequest request,
                 engine::AnalysisCompletion<std::vector<records::TextBlock>> done) override {
    recognizer_.recognize(std::move(request),
                          to_engine<std::vector<records::TextBlock>>(std::move(done)));
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    recognizer_.cancel(std::move(request_id), to_engine<void>(std::move(done)));
  }

 private:
  // No frame store is passed in. With a null store, a request without media_path completes as
  // cancelled, so tests give a saved file.
  TesseractTextRecognizer recognizer_;
};

class EngineManualDocuments final : public engine::ForeignManualDocumentProvider {
 public:
  // The reader's Failed answer is its refusal of the file, as the binding reads it.
  void inspect(records::ManualInspectRequest request,
               engine::AnalysisCompletion<engine::ManualInspection> done) override {
    // The shared conversion is not used here because a failure has to be split by its kind.
    reader_.inspect(
        std::move(request),
        [done = std::move(done)](AnalysisResult<records::ManualInspectResult> outcome) mutable {
          if (outcome) {
            done(engine::ManualInspection(std::move(*outcome)));
          } else if (outcome.error().kind == AnalysisFailure::Kind::failed) {
            // The refusal travels as a value: the outer result succeeds and the inspection inside
            // it carries the reader's message.
            done(engine::ManualInspection(
                std::unexpected(engine::ManualDocumentRefusal{outcome.error().message})));
          } else {
            // Other kinds, such as a cancellation, stay errors of the call itself.
            done(std::unexpected(media::testing::engine_error_of(outcome.error())));
          }
        });
  }
  void read_page(records::ManualPageRequest request,
                 engine::AnalysisCompletion<std::optional<records::TextDocument>> done) override {
    // Unlike in inspect, a failed page read is not turned into a refusal.
    reader_.read_page(std::move(request),
                      to_engine<std::optional<records::TextDocument>>(std::move(done)));
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    reader_.cancel(std::move(request_id), to_engine<void>(std::move(done)));
  }

 private:
  NativeManualDocumentProvider reader_;
};

}  // namespace pellix::platform::documents::testing
