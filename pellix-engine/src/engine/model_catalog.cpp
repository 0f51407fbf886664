/*
 * Reduces the provider registry's targets to their models and writes them as JSON; the source is
 * asked afresh on every call, nothing is cached, and its failure skips the writing.
 */
#include "engine/model_catalog.h"

#include "records/codec.h"

namespace pellix::engine {

std::string model_catalog_json(std::span<const records::InferenceTarget> targets) {
  std::vector<records::ModelRuntimeInfo> models;
  models.reserve(targets.size());
  for (const auto& target : targets) models.push_back(target.model);
  return records::write_json(models);
}

std::expected<std::string, EngineError> model_catalog(const InferenceTargetsSource& targets) {
  auto listed = targets();
  if (!listed) return std::unexpected(std::move(listed.error()));
  return model_catalog_json(*listed);
}

}  // namespace pellix::engine
