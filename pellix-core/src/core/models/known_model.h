#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/providers/provider_ids.h"
#include "records/analysis_enums.h"
#include "records/planning_enums.h"

namespace pellix::models {

// One operation a built-in model performs: operation, input contract, output contract.
struct BuiltinSignature {
  records::AIKind operation;
  records::ArtifactContract input;
  records::ArtifactContract output;
};

// A capability as stored in a built-in row: a fixed support level, or the group's value.
enum class CapabilityOverride : std::uint8_t { supported, unsupported, unknown, group_default };

// Capability positions, in the order of ModelCapabilities.
inline constexpr std::size_t kCapabilityCount = 7;

// One row of the built-in model table: the models the system knows without asking a provider.
struct BuiltinModel {
  std::size_t index;
  std::string_view provider;
  std::string_view id;
  std::string_view name;
  std::string_view group;
  std::span<const BuiltinSignature> signatures;
  // Characters of one request to the model under the translation and summary rules.
  std::uint64_t input_characters;
  records::ModelIdentity identity;
  std::array<CapabilityOverride, kCapabilityCount> capabilities;
  records::RuntimeBindingId binding;
};

inline constexpr std::string_view kAppleProvider = "apple";

// The built-in table is constant data; row indices are stable (0 to 16).
class KnownModel {
 public:
  static constexpr std::size_t kCount = 17;

  // The row of (provider, model), with the agents' aliases: Codex "gpt-5.6" is "gpt-5.6-sol",
  // and Claude Code ids may carry a trailing "[1m]" (the long-context variant of the same model).
  static std::optional<std::size_t> parse(std::string_view provider, std::string_view model);
  static std::string_view id(std::size_t index);
  static const BuiltinModel& spec(std::size_t index);
  static std::span<const BuiltinModel> all();
};

// The row of (provider, model), aliases included; nullptr when the table has none.
const BuiltinModel* model_spec_for_provider(std::string_view provider, std::string_view model);

// The signatures of a text model: what a model without a row is assumed to do.
std::span<const BuiltinSignature> text_model_signatures();

// The group's value for every capability a row leaves to its group.
std::array<records::Support, kCapabilityCount> group_capabilities(std::string_view group);

}  // namespace pellix::models
