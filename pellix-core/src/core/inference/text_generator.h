#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/providers/provider_ids.h"
#include "records/model_records.h"

namespace pellix::inference {

// What a text generator reports about itself.
struct TextGenerationCapabilities {
  // The provider id the engine registers the generator under.
  std::string generator_id;
  // Characters of input the generator grants a model that has no built-in row.
  std::uint32_t input_budget = 0;
  // The generator can return aligned translations.
  bool aligned_output = false;
  bool operator==(const TextGenerationCapabilities&) const = default;
};

// The largest image a model takes: Base64 text bytes and pixels of the longer side.
struct ModelImageLimits {
  std::uint64_t max_base64_bytes = 0;
  std::uint32_t max_side = 0;
  bool operator==(const ModelImageLimits&) const = default;
};

// The descriptive half of the contract through which the engine drives every text-generating
// provider; registered generators are shared objects keyed by provider id. The work operations
// (image generation, generation with and without progress, cancellation) run on the engine's
// asynchronous runtime, so the engine's provider interface adds them on top of this one.
class TextGenerator {
 public:
  virtual ~TextGenerator() = default;

  // The generator's own description of a model, preferred over the built-in table's.
  virtual std::optional<records::ModelRuntimeInfo> catalogue_model(
      std::string_view model) const = 0;
  // Image limits of a model (empty id when the selection names none).
  virtual std::optional<ModelImageLimits> model_image_limits(std::string_view model) const = 0;
  virtual TextGenerationCapabilities capabilities() const = 0;
  virtual bool accepts_images() const = 0;
};

inline constexpr std::uint32_t kCodexInputBudget = 24000;

// The Codex agent's answer to capabilities(): fixed, whatever the agent's process or login.
inline TextGenerationCapabilities codex_capabilities() {
  return {std::string(providers::kCodexProvider), kCodexInputBudget, true};
}

}  // namespace pellix::inference
