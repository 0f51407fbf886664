#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/translation_source.h"
#include "records/text_records.h"
#include "records/translation_records.h"

namespace pellix::translation {

// SHA-256, as 64 lowercase hex digits, of the blocks written as one compact JSON array in their
// stored form: any change to any block, or to their order, changes it.
std::string source_fingerprint(const std::vector<records::TextBlock>& blocks);

}  // namespace pellix::translation

// Cutting a document into chunks of spans that each fit the policy's input budget, and checking
// a checkpointed plan against the document before it is reused. Lengths and offsets count
// characters (Unicode scalar values).
namespace pellix::translation::input {

inline constexpr std::string_view kInvalidSource = "invalid_translation_source";
inline constexpr std::string_view kUnidentifiedLanguage =
    "The source language could not be identified. Only Japanese and English are supported.";
inline constexpr std::string_view kEmptySource = "empty_translation_source";
inline constexpr std::string_view kEmptyPlan = "empty_translation_plan";
inline constexpr std::string_view kInstructionsExceedBudget =
    "translation_instructions_exceed_budget";
inline constexpr std::string_view kEmptyChunk = "empty_translation_chunk";
inline constexpr std::string_view kSourceChanged = "translation_source_changed";
inline constexpr std::string_view kLanguagePlanMissing = "translation_language_plan_missing";
inline constexpr std::string_view kInvalidRange = "invalid_translation_range";
inline constexpr std::string_view kIncompleteSource = "incomplete_translation_source";

// Context characters on each side of a chunk, and how often a chunk may be halved.
inline constexpr std::uint64_t kMaxContext = 200;
inline constexpr std::uint8_t kMaxDepth = 12;

core::UseCaseResult<records::TranslationInputPlan> prepare(
    const records::TranslationSnapshot& policy, const records::TextDocument& document);

core::UseCaseResult<void> verify(const records::TranslationInputPlan& plan,
                                 const records::TextDocument& document);

// The chunk's spans resolved to their texts, in span order.
core::UseCaseResult<std::vector<TranslationSource>> parts(
    const records::TranslationChunk& chunk, const std::vector<records::TextBlock>& blocks);

// The user message of a chunk: the compact JSON envelope with its context, the hint and the
// source text (plain) or the sources by id (aligned).
core::UseCaseResult<std::string> payload(const records::TranslationSnapshot& policy,
                                         const records::TranslationChunk& chunk,
                                         const std::vector<records::TextBlock>& blocks);

// Instructions, schema (aligned) and user message together within the budget; equality fits.
core::UseCaseResult<bool> chunk_fits(const records::TranslationSnapshot& policy,
                                     const records::TranslationChunk& chunk,
                                     const std::vector<records::TextBlock>& blocks);

// Sets both context sizes to the largest value up to 200 with which the chunk still fits.
core::UseCaseResult<void> fit_context(const records::TranslationSnapshot& policy,
                                      records::TranslationChunk& chunk,
                                      const std::vector<records::TextBlock>& blocks);

// Halves a chunk: by spans when it has several, else its one span by characters.
core::UseCaseResult<std::array<records::TranslationChunk, 2>> split_chunk(
    const records::TranslationChunk& chunk);

// The two chunks that replace one after the model reported its context limit exceeded.
core::UseCaseResult<std::vector<records::TranslationChunk>> subdivide(
    const records::TranslationSnapshot& policy, const records::TranslationChunk& chunk,
    const std::vector<records::TextBlock>& blocks);

}  // namespace pellix::translation::input
