#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/errors/analysis_error.h"
#include "core/inference/text_generator.h"
#include "progress/generation_progress.h"
#include "records/inference_records.h"

namespace pellix::inference {

// One generation asked of a provider. `key` is unique per generation: it names the running
// generation, and cancel(key) stops it.
struct GenerationRequest {
  std::string key;
  records::InferenceSelection selection;
  std::string system_text;
  std::string user_text;
  // A JSON Schema document; when present the answer is a structured result following it.
  std::optional<std::string> response_schema;
};

// A generation that reads an image file besides its texts.
struct ImageGenerationRequest {
  GenerationRequest request;
  std::filesystem::path image_path;
};

struct GenerationOutput {
  // The generated text, or the structured result's JSON text.
  std::string text;
  std::optional<records::GenerationUsage> usage;
  std::optional<std::string> runtime_version;
};

using GenerationResult = std::expected<GenerationOutput, core::AnalysisError>;
using ProgressSinkPtr = std::shared_ptr<progress::GenerationProgressSink>;

// The generation side of a provider: the core's description of it (catalogue entries, image
// limits, capabilities, image input) and the work itself, which runs on the engine's runtime.
// Each request is a single attempt; nothing here repeats one. cancel() stops the generation of a
// key and returns once it has ended; cancelling a key that is not running succeeds.
class GenerationProvider : public TextGenerator {
 public:
  virtual asio::awaitable<GenerationResult> generate_image(ImageGenerationRequest request,
                                                           ProgressSinkPtr progress) = 0;
  virtual asio::awaitable<GenerationResult> generate(GenerationRequest request) = 0;
  virtual asio::awaitable<GenerationResult> generate_with_progress(GenerationRequest request,
                                                                   ProgressSinkPtr progress) = 0;
  virtual asio::awaitable<std::expected<void, core::AnalysisError>> cancel(std::string key) = 0;
};

}  // namespace pellix::inference
