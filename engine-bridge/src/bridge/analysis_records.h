#pragma once

// The UI layer's records of audio analysis that the engine serves today: the analysis settings
// of a recording (or of every new one) and the summary templates.

#include <cstdint>
#include <optional>
#include <string>

#include "pellix/wire/records.h"

namespace pellix::bridge {

enum class TranscriptionTiming : std::uint8_t { manual, after_save, live };
enum class SummaryTiming : std::uint8_t { manual, automatic };
enum class RecognitionLanguage : std::uint8_t { japanese, english };
enum class InferenceSpeed : std::uint8_t { standard, fast };

struct InferenceSelection {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  InferenceSpeed speed = InferenceSpeed::standard;
  bool operator==(const InferenceSelection&) const = default;
};

struct AnalysisSettings {
  bool include_source_text = true;
  TranscriptionTiming transcription_timing = TranscriptionTiming::manual;
  SummaryTiming summary_timing = SummaryTiming::manual;
  RecognitionLanguage language = RecognitionLanguage::japanese;
  std::string summary_template_id;
  InferenceSelection summary_inference;
  bool operator==(const AnalysisSettings&) const = default;
};

struct SummaryTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  std::uint64_t version = 0;
  std::optional<std::string> body;
  bool operator==(const SummaryTemplate&) const = default;
};

AnalysisSettings from_binding(const wire::FfiAnalysisSettings& settings);
wire::FfiAnalysisSettings to_binding(const AnalysisSettings& settings);
SummaryTemplate from_binding(const wire::FfiSummaryTemplate& summary_template);

}  // namespace pellix::bridge
