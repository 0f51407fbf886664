#pragma once

// The engine's proxies of the UI side's text recognizer and translator, and the generation
// progress object the engine lends the translator with a request that wants progress. A proxy
// holds one UI handle, calls the interface's registered table and releases the handle through
// slot 0 when the engine drops its last reference. Requests and answers cross as JSON texts; the
// proxies write the engine's request records and read the answers, bounded before they are read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/analysis_error.h"
#include "ffi/callback_calls.h"
#include "ffi/handle_table.h"
#include "ffi/text_callbacks.h"
#include "inference/foreign_text_recognizer.h"
#include "inference/foreign_translator.h"
#include "pellix_ffi.h"
#include "progress/generation_progress.h"
#include "runtime/completion.h"

namespace pellix::ffi {

CallbackTableSlot<ForeignTextRecognizerVTable>& text_recognizer_table();
CallbackTableSlot<ForeignTranslatorVTable>& translator_table();

// Forwards the UI side's reports to the engine's receiver; keeps no state of its own.
class GenerationProgressObject final : public Object {
 public:
  explicit GenerationProgressObject(std::shared_ptr<progress::GenerationProgressSink> sink)
      : Object(ObjectKind::kGenerationProgress), sink_(std::move(sink)) {}
  void update(progress::ProgressUpdate update) const {
    if (sink_ != nullptr) sink_->update(std::move(update));
  }

 private:
  std::shared_ptr<progress::GenerationProgressSink> sink_;
};

// `done`, holding the engine's reference to `progress` until the answer has come or the engine
// gave the call up.
TextAnswer holding(std::shared_ptr<GenerationProgressObject> progress, TextAnswer done);

class TextRecognizerProxy final : public engine::ForeignTextRecognizer {
 public:
  explicit TextRecognizerProxy(std::uint64_t handle) : handle_(handle) {}
  ~TextRecognizerProxy() override;
  TextRecognizerProxy(const TextRecognizerProxy&) = delete;
  TextRecognizerProxy& operator=(const TextRecognizerProxy&) = delete;

  // The call as it crosses: the request's JSON text in, the answer's text out, unchanged.
  void recognize_text(std::string request, TextAnswer done);

  void recognize(records::OcrRequest request,
                 engine::AnalysisCompletion<std::vector<records::TextBlock>> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

class TranslatorProxy final : public engine::ForeignTranslator {
 public:
  explicit TranslatorProxy(std::uint64_t handle) : handle_(handle) {}
  ~TranslatorProxy() override;
  TranslatorProxy(const TranslatorProxy&) = delete;
  TranslatorProxy& operator=(const TranslatorProxy&) = delete;

  void translate_text(std::string request, TextAnswer done);
  // The UI side gets a handle of its own on `progress`; the proxy keeps its reference until the
  // answer has come.
  void translate_text_with_progress(std::string request,
                                    std::shared_ptr<GenerationProgressObject> progress,
                                    TextAnswer done);

  void translate(records::TranslationRequest request,
                 engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) override;
  void translate_with_progress(
      records::TranslationRequest request,
      std::shared_ptr<progress::GenerationProgressSink> progress,
      engine::AnalysisCompletion<std::vector<records::TranslatedBlock>> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

}  // namespace pellix::ffi
