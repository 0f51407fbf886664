#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/translation_source.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"

// Every translation answer passes these checks before it becomes part of a result.
namespace pellix::translation::output {

inline constexpr std::string_view kInvalidOutput = "invalid_translation_output";
inline constexpr std::string_view kOutputTooLarge = "translation_output_too_large";
inline constexpr std::string_view kInvalidJson = "invalid_translation_json";
inline constexpr std::string_view kInvalidId = "invalid_translation_id";
inline constexpr std::string_view kInvalidText = "invalid_translation_text";
inline constexpr std::string_view kInvalidIds = "invalid_translation_ids";
inline constexpr std::string_view kIncomplete = "incomplete_translation";

// Bytes of UTF-8 text: one answer, one block's translation and the accumulated result alike.
inline constexpr std::uint64_t kLimit = 128000;

// The JSON Schema that aligned prompts ask the model to follow (compact, keys sorted).
const std::string& schema();

// Strict reading of an aligned answer: one translated string per source, in source order.
core::UseCaseResult<std::vector<std::string>> aligned(
    std::string_view answer, const std::vector<TranslationSource>& sources);

// Lenient reading (the legacy path): any JSON value with a "translations" array of entries
// holding string "id" and "text"; other members are ignored.
core::UseCaseResult<std::vector<std::string>> validate_translations(
    std::string_view answer, const std::vector<TranslationSource>& sources);

// The translated blocks checked against the blocks that were sent, returned in their order.
core::UseCaseResult<std::vector<records::TranslatedBlock>> native(
    std::vector<records::TranslatedBlock> blocks, const std::vector<records::TextBlock>& expected);

// Fails when accumulated + added overflows or exceeds the limit; exactly the limit passes.
core::UseCaseResult<void> bounded_total(std::uint64_t accumulated, std::uint64_t added);

// At most the limit and not blank.
bool plain(std::string_view text);

// The most visible (not white-space) characters a source may hold for its translation to fit the
// limit: no language writes a text in less than half a byte of UTF-8 for each visible character
// of its source (translated into Chinese, an English text takes about a byte each), so a longer
// source could only fail once the parts that fit were paid for.
inline constexpr std::uint64_t kMostSourceCharacters = 2 * kLimit;
bool source_may_fit(std::string_view source);

}  // namespace pellix::translation::output
