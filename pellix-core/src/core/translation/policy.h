#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/use_case_error.h"
#include "records/analysis_enums.h"
#include "records/translation_records.h"

// The built-in translation styles and the checks on user styles and translation options.
namespace pellix::translation::policy {

inline constexpr std::string_view kStyleInvalidNameOrBody =
    "translation_style_invalid_name_or_body";
inline constexpr std::string_view kStyleLanguageUnsupported =
    "translation_style_language_unsupported";
inline constexpr std::string_view kRegionRequiresEnglish = "translation_region_requires_english";
inline constexpr std::string_view kOnDeviceOptionsUnsupported =
    "apple_translation_options_unsupported";

inline constexpr std::uint64_t kMaxStyleNameCharacters = 100;
inline constexpr std::uint64_t kMaxStyleBodyCharacters = 4000;

// The instruction text of the built-in style with exactly this id ("" for "standard"); none for
// any other id, which is how the styles store tells user styles from built-in ones.
std::optional<std::string_view> body(std::string_view style_id);

// The 17 built-in styles, in their fixed order.
std::vector<records::TranslationStyle> styles();

// Name and body of a user-defined style: not blank, at most 100 and 4000 characters.
core::UseCaseResult<void> validate_custom(std::string_view name, std::string_view body);

// The options and context of one translation against its target language, the resolved style
// and whether the on-device translator does the work; the first failing rule decides.
core::UseCaseResult<void> validate(const records::TranslationSpecification& specification,
                                   records::RecognitionLanguage target, bool on_device,
                                   const records::TranslationStyle& style);

}  // namespace pellix::translation::policy
