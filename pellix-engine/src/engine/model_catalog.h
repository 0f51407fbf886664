#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "records/inference_records.h"

namespace pellix::engine {

// The selectable targets of every registered provider, as the provider registry lists them.
using InferenceTargetsSource =
    std::function<std::expected<std::vector<records::InferenceTarget>, EngineError>()>;

// The models of the targets, in the same order and with duplicates kept (one model offered by
// two providers appears twice), as a compact JSON array of ModelRuntimeInfo.
std::string model_catalog_json(std::span<const records::InferenceTarget> targets);

// The binding's model_catalog: the registry's targets reduced to their models; the registry's
// error is returned unchanged.
std::expected<std::string, EngineError> model_catalog(const InferenceTargetsSource& targets);

}  // namespace pellix::engine
