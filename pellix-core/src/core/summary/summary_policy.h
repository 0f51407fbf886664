#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "core/errors/use_case_error.h"
#include "records/analysis_enums.h"
#include "records/planning_enums.h"
#include "records/summary_records.h"

// The fixed policy of one summary: built once when the work is created and stored with it, so a
// resumed work runs with exactly the instructions and budget it started with.
namespace pellix::summary {

inline constexpr std::uint32_t kPolicyVersion = 1;
// Longest model answer a summary accepts, in UTF-8 bytes, measured untrimmed.
inline constexpr std::size_t kMaxSummaryBytes = 128000;

inline constexpr std::string_view kSummaryPolicyUnavailable = "summary_policy_unavailable";
inline constexpr std::string_view kInvalidSummaryOutput = "invalid_summary_output";

// The system instructions of one pass; every instruction ends with the task prompt on the line
// after "Summarization objective:".
std::string instructions(records::RecognitionLanguage language, bool final_pass,
                         std::string_view task_prompt);

// A version-1 policy; an input budget of 0 is stored as 1 so a pass always receives text.
records::SummarySnapshot make_snapshot(records::RecognitionLanguage language,
                                       std::string task_prompt, std::uint64_t input_budget,
                                       records::SummaryInputStyle style,
                                       records::RuntimeBindingId binding);

// The final instructions of a stored screen policy, for the one-shot summary of one image.
core::UseCaseResult<std::string> direct_instructions(const records::SummarySnapshot& policy);

// A model's answer as a summary: it must hold a visible character and fit kMaxSummaryBytes. The
// answer is returned unchanged, untrimmed.
std::expected<std::string, core::AnalysisError> validated_summary(std::string answer);

}  // namespace pellix::summary
