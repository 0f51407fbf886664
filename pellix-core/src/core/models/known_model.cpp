/*
 * Keeps the constant table of built-in models and finds rows in it by provider and model id. Rows
 * share the signature lists and capability arrays defined above them, so editing one of those
 * changes each row that names it. Lookups go through KnownModel::parse, which resolves aliases and
 * returns an index; the other accessors use that index as a subscript. The data has static
 * storage, so returned views, spans, references and pointers stay valid for the whole run.
 */
#include "core/models/known_model.h"

namespace pellix::models {
namespace {

using records::AIKind;
using records::ArtifactContract;
using records::ModelIdentity;
using records::RuntimeBindingId;
using C = CapabilityOverride;

// Covers image input as well as text made from recognition, transcription and history. Aligned
// translation is offered only from an ocr_document, not straight from an image.
constexpr BuiltinSignature kFull[] = {
    {AIKind::translation, ArtifactContract::image, ArtifactContract::plain_translation},
    {AIKind::summary, ArtifactContract::image, ArtifactContract::summary},
    {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::aligned_translation},
    {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::plain_translation},
    {AIKind::summary, ArtifactContract::ocr_document, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::transcript, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::ocr_history, ArtifactContract::cumulative_summary},
};
// This is kFull without the image inputs and without aligned translation. It is also what
// text_model_signatures returns, so a change here reaches both the Spark row and models without a
// row.
constexpr BuiltinSignature kText[] = {
    {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::plain_translation},
    {AIKind::summary, ArtifactContract::ocr_document, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::transcript, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::ocr_history, ArtifactContract::cumulative_summary},
};
// The summary entries of kText, with no translation.
constexpr BuiltinSignature kFoundation[] = {
    {AIKind::summary, ArtifactContract::ocr_document, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::transcript, ArtifactContract::summary},
    {AIKind::summary, ArtifactContract::ocr_history, ArtifactContract::cumulative_summary},
};
constexpr BuiltinSignature kVision[] = {
    {AIKind::recognition, ArtifactContract::image, ArtifactContract::ocr_document},
};
constexpr BuiltinSignature kSpeech[] = {
    {AIKind::transcription, ArtifactContract::audio, ArtifactContract::transcript},
};
constexpr BuiltinSignature kTranslation[] = {
    {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::plain_translation},
    {AIKind::translation, ArtifactContract::ocr_document, ArtifactContract::aligned_translation},
};

// Capability order: text, image, audio, video, structured, streaming, reasoning.
constexpr std::array<C, kCapabilityCount> kAgent = {C::group_default, C::supported, C::unsupported,
                                                    C::unsupported,   C::supported, C::supported,
                                                    C::supported};
// Differs from kAgent only in the last position, reasoning.
constexpr std::array<C, kCapabilityCount> kHaiku = {C::group_default, C::supported, C::unsupported,
                                                    C::unsupported,   C::supported, C::supported,
                                                    C::unsupported};
// Text must be stated here because the apple group leaves it unknown, and supports() accepts only
// a supported input. With group_default in the first position, each summary signature of this row
// would be refused.
constexpr std::array<C, kCapabilityCount> kFoundationCaps = {
    C::supported,     C::group_default, C::group_default, C::group_default,
    C::group_default, C::supported,     C::group_default};
// Only image is stated, matching the single image signature in kVision; the rest resolve to the
// apple group's unknown.
constexpr std::array<C, kCapabilityCount> kVisionCaps = {
    C::group_default, C::supported,     C::group_default, C::group_default,
    C::group_default, C::group_default, C::group_default};
constexpr std::array<C, kCapabilityCount> kSpeechCaps = {
    C::group_default, C::group_default, C::supported,    C::group_default,
    C::group_default, C::group_default, C::group_default};
// Text is stated for the same reason as in kFoundationCaps: both translation signatures read an
// ocr_document, which supports() checks against text input.
constexpr std::array<C, kCapabilityCount> kTranslationCaps = {
    C::supported,     C::group_default, C::group_default, C::group_default,
    C::group_default, C::group_default, C::group_default};
// Image is refused outright, in line with kText having no image signature. Structured and
// streaming fall to the gpt group's value, which is unknown, whereas kAgent states both as
// supported.
constexpr std::array<C, kCapabilityCount> kSpark = {
    C::group_default, C::unsupported,   C::unsupported, C::unsupported,
    C::group_default, C::group_default, C::supported};

// Rows of the apple provider take the on-device budget and the others the agent budget; the table
// test checks this pairing.
constexpr std::uint64_t kAgentBudget = 24000;
constexpr std::uint64_t kOnDeviceBudget = 1200;

// The first field must equal the row's position, because parse returns it and the accessors
// subscript the table with it. Adding a row means raising kCount too: too many initialisers do not
// compile, while too few leave zeroed rows at the end.
constexpr BuiltinModel kRows[KnownModel::kCount] = {
    {0, providers::kClaudeCodeProvider, "claude-sonnet-5", "Claude Sonnet 5", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {1, providers::kClaudeCodeProvider, "claude-opus-5", "Claude Opus 5", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {2, providers::kClaudeCodeProvider, "claude-fable-5-1", "Claude Fable 5.1", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {3, providers::kClaudeCodeProvider, "claude-sonnet-4-6", "Claude Sonnet 4.6", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {4, providers::kClaudeCodeProvider, "claude-opus-4-8", "Claude Opus 4.8", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {5, providers::kClaudeCodeProvider, "claude-fable-5", "Claude Fable 5", "claude", kFull,
     kAgentBudget, ModelIdentity::named, kAgent, RuntimeBindingId::registered_text},
    {6, providers::kClaudeCodeProvider, "claude-haiku-4-5-20251001", "Claude Haiku 4.5", "claude",
     kFull, kAgentBudget, ModelIdentity::named, kHaiku, RuntimeBindingId::registered_text},
    {7, "apple", "apple.foundation.system-default", "FoundationModels", "apple", kFoundation,
     kOnDeviceBudget, ModelIdentity::system_managed, kFoundationCaps,
     RuntimeBindingId::foundation_models},
    {8, "apple", "apple.vision.text-recognition", "Vision", "apple", kVision, kOnDeviceBudget,
     ModelIdentity::system_managed, kVisionCaps, RuntimeBindingId::vision},
    {9, "apple", "apple.speech.transcription", "Speech", "apple", kSpeech, kOnDeviceBudget,
     ModelIdentity::system_managed, kSpeechCaps, RuntimeBindingId::speech},
    {10, "apple", "apple.translation.system-default", "Translation", "apple", kTranslation,
     kOnDeviceBudget, ModelIdentity::system_managed, kTranslationCaps,
     RuntimeBindingId::translation},
    {11, providers::kCodexProvider, "gpt-6-astra", "GPT-6 Astra", "gpt", kFull, kAgentBudget,
     ModelIdentity::named, kAgent, RuntimeBindingId::codex},
    {12, providers::kCodexProvider, "gpt-5.6-sol", "GPT-5.6 Sol", "gpt", kFull, kAgentBudget,
     ModelIdentity::named, kAgent, RuntimeBindingId::codex},
    {13, providers::kCodexProvider, "gpt-5.6-terra", "GPT-5.6 Terra", "gpt", kFull, kAgentBudget,
     ModelIdentity::named, kAgent, RuntimeBindingId::codex},
    {14, providers::kCodexProvider, "gpt-5.6-luna", "GPT-5.6 Luna", "gpt", kFull, kAgentBudget,
     ModelIdentity::named, kAgent, RuntimeBindingId::codex},
    {15, providers::kCodexProvider, "gpt-5.5", "GPT-5.5", "gpt", kFull, kAgentBudget,
     ModelIdentity::named, kAgent, RuntimeBindingId::codex},
    {16, providers::kCodexProvider, "gpt-5.3-codex-spark", "GPT-5.3 Codex Spark", "gpt", kText,
     kAgentBudget, ModelIdentity::named, kSpark, RuntimeBindingId::codex},
};

constexpr std::string_view kCodexAlias = "gpt-5.6";
constexpr std::string_view kCodexAliasTarget = "gpt-5.6-sol";
constexpr std::string_view kLongContextSuffix = "[1m]";

}  // namespace

// Matching is exact and case-sensitive, and aliases apply only under their own provider.
// "claude-opus-5[1m]" under claude-code loses its last four characters and finds row 1; the same
// suffix on a Codex id is left in place and finds nothing. A bare "[1m]" becomes empty and matches
// no row.
std::optional<std::size_t> KnownModel::parse(std::string_view provider, std::string_view model) {
  if (provider == providers::kCodexProvider && model == kCodexAlias) model = kCodexAliasTarget;
  if (provider == providers::kClaudeCodeProvider && model.ends_with(kLongContextSuffix)) {
    // Only the local view is shortened, so the caller still holds the id with its suffix.
    model.remove_suffix(kLongContextSuffix.size());
  }
  for (const auto& row : kRows) {
    // The provider must match as well: a Claude id asked of another provider has no row.
    if (row.provider == provider && row.id == model) return row.index;
  }
  return std::nullopt;
}

std::string_view KnownModel::id(std::size_t index) { return kRows[index].id; }

// The index is not checked, here or in id(); it must be below kCount, as any value from parse is.
const BuiltinModel& KnownModel::spec(std::size_t index) { return kRows[index]; }

std::span<const BuiltinModel> KnownModel::all() { return kRows; }

const BuiltinModel* model_spec_for_provider(std::string_view provider, std::string_view model) {
  const auto index = KnownModel::parse(provider, model);
  return index ? &kRows[*index] : nullptr;
}

std::span<const BuiltinSignature> text_model_signatures() { return kText; }

// Only position 0, text, depends on the group. The other six are unknown for each group, so a row
// has to state them itself to have them supported or refused.
std::array<records::Support, kCapabilityCount> group_capabilities(std::string_view group) {
  using records::Support;
  // Only the on-device group leaves text input open; every other group, and models without a
  // row, are text models.
  const Support text = group == kAppleProvider ? Support::unknown : Support::supported;
  return {text,
          Support::unknown,
          Support::unknown,
          Support::unknown,
          Support::unknown,
          Support::unknown,
          Support::unknown};
}

}  // namespace pellix::models
