#pragma once

// The application's text recognizer, translator and model image provider as the engine reaches
// them: a protocol in the bridge's records that each implements, and the adapter that serves the
// binding's interface with it. An adapter keeps nothing but its provider: a request that does not
// decode fails without reaching the provider, and every failure reaches the engine as a callback
// error.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/foreign_model_image.h"
#include "bindings/foreign_visual.h"
#include "bridge/codec_adapters.h"
#include "bridge/native_progress_sink.h"
#include "bridge/visual_records.h"

namespace pellix::bridge {

template <class T>
using VisualDone = std::move_only_function<void(std::expected<T, AnalysisFailure>)>;

// Recognitions may overlap, each under its own request id; a cancel of a running request answers
// that request Cancelled.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  virtual void recognize(OcrRequest request, VisualDone<std::vector<TextBlock>> done) = 0;
  virtual void cancel(std::string request_id, VisualDone<void> done) = 0;
};

// Translations may overlap, each under its own request id; a cancel of a running request answers
// that request Cancelled. With progress, the translator may report each block's text as it comes
// and its readiness once it can translate the language pair.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual void translate_with_progress(TranslationRequest request,
                                       std::shared_ptr<GenerationProgressSink> progress,
                                       VisualDone<std::vector<TranslatedBlock>> done) = 0;
  virtual void translate(TranslationRequest request,
                         VisualDone<std::vector<TranslatedBlock>> done) = 0;
  virtual void cancel(std::string request_id, VisualDone<void> done) = 0;
};

class TextRecognizerAdapter final : public bindings::ForeignTextRecognizer {
 public:
  explicit TextRecognizerAdapter(std::shared_ptr<TextRecognizer> provider)
      : provider_(std::move(provider)) {}

  void recognize(std::string request_json, R<std::string> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<TextRecognizer> provider_;
};

class VisualTranslatorAdapter final : public bindings::ForeignTranslator {
 public:
  explicit VisualTranslatorAdapter(std::shared_ptr<Translator> provider,
                                   ProgressSinkMaker make_sink = binding_progress_sinks())
      : provider_(std::move(provider)), make_sink_(std::move(make_sink)) {}

  void translate(std::string request_json, R<std::string> reply) override;
  void translate_with_progress(std::string request_json,
                               std::shared_ptr<bindings::FfiGenerationProgress> progress,
                               R<std::string> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<Translator> provider_;
  const ProgressSinkMaker make_sink_;
};

// The screen capture's frame store and the preparation of model images. retain_frame and
// release_frame are called on an engine thread and must answer without waiting for the engine;
// prepare and cancel may overlap, and a cancel of a running preparation ends it as a failure.
class ModelImageProvider {
 public:
  virtual ~ModelImageProvider() = default;
  virtual std::expected<void, AnalysisFailure> retain_frame(std::string owner_id,
                                                            std::string handle) = 0;
  virtual void release_frame(std::string handle) = 0;
  virtual void prepare(ModelImageRequest request, VisualDone<void> done) = 0;
  virtual void cancel(std::string request_id, VisualDone<void> done) = 0;
};

class ModelImageProviderAdapter final : public bindings::ForeignModelImageProvider {
 public:
  explicit ModelImageProviderAdapter(std::shared_ptr<ModelImageProvider> provider)
      : provider_(std::move(provider)) {}

  std::expected<void, wire::FfiAnalysisError> retain_frame(std::string owner_id,
                                                           std::string handle) override;
  void release_frame(std::string handle) override;
  void prepare(std::string request_json, R<void> reply) override;
  void cancel(std::string request_id, R<void> reply) override;

 private:
  std::shared_ptr<ModelImageProvider> provider_;
};

}  // namespace pellix::bridge
