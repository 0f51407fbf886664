#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/errors/use_case_error.h"
#include "records/analysis_enums.h"
#include "records/plan_records.h"
#include "records/planning_enums.h"
#include "records/provenance_records.h"
#include "records/translation_records.h"

// The instruction texts of every translation prompt. They are sent to the providers as they
// stand, so every sentence is part of the interface.
namespace pellix::translation::prompt {

// "Japanese" or "English": the target language as the instructions name it.
std::string_view language_name(records::RecognitionLanguage language);

// The system instructions of a policy: the first paragraph for the output contract (or for an
// image read by the model), the envelope or hint paragraph, then the style section when any style
// value is set.
std::string compose(records::RecognitionLanguage target, records::ArtifactContract output,
                    bool direct_image, const records::TranslationSpecification& specification,
                    std::string_view style_text);

// The bare first paragraphs, for work items stored without a policy.
std::string translation_instructions(records::RecognitionLanguage target);
std::string image_translation_instructions(records::RecognitionLanguage target);
std::string aligned_translation_instructions(std::string_view target_language);

}  // namespace pellix::translation::prompt

namespace pellix::translation {

inline constexpr std::string_view kPolicyUnavailable = "translation_policy_unavailable";
inline constexpr std::string_view kImageTask = "Translate the text in the attached image.";

// The fixed policy of one translation: the options checked against the style, language and
// translator, and the instructions built and held to the input budget (in characters) together
// with the hint, which travels beside them in every prompt. A policy for the on-device translator
// has no instructions and no budget test.
core::UseCaseResult<records::TranslationSnapshot> freeze(
    const records::TranslationSpecification& specification, records::RecognitionLanguage target,
    const records::SourceSnapshot& source, const records::PlannedJob& job,
    const records::TranslationStyle& style, std::string_view style_text, std::uint64_t budget);

// The (instructions, user message) of a translation in which the model reads the captured image
// itself; the image is attached by the engine.
core::UseCaseResult<std::pair<std::string, std::string>> direct_request(
    const records::TranslationSnapshot& policy);

}  // namespace pellix::translation
