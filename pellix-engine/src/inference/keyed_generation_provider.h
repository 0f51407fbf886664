#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "inference/generation_provider.h"
#include "inference/in_flight_requests.h"

namespace pellix::inference {

// A provider that runs every generation as one request under its key: the three kinds of
// generation are one call with an optional image and progress sink, and a cancel reaches the
// request of its key in the provider's in-flight table. Both HTTP services and both agents are
// such providers.
class KeyedGenerationProvider : public GenerationProvider {
 public:
  asio::awaitable<GenerationResult> generate_image(ImageGenerationRequest request,
                                                   ProgressSinkPtr progress) final {
    return run_generation(std::move(request.request), std::move(request.image_path),
                          std::move(progress));
  }
  asio::awaitable<GenerationResult> generate(GenerationRequest request) final {
    return run_generation(std::move(request), std::nullopt, nullptr);
  }
  asio::awaitable<GenerationResult> generate_with_progress(GenerationRequest request,
                                                           ProgressSinkPtr progress) final {
    return run_generation(std::move(request), std::nullopt, std::move(progress));
  }
  // Ends the request of the key and returns once it has ended; an unknown key at once. Never
  // fails.
  asio::awaitable<std::expected<void, core::AnalysisError>> cancel(std::string key) final {
    co_await in_flight_.cancel(std::move(key));
    co_return std::expected<void, core::AnalysisError>{};
  }

 protected:
  virtual asio::awaitable<GenerationResult> run_generation(
      GenerationRequest request, std::optional<std::filesystem::path> image,
      ProgressSinkPtr progress) = 0;

  InFlightRequests in_flight_;
};

}  // namespace pellix::inference
