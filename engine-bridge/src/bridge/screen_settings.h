#pragma once

// The analysis settings of a screen capture: what new captures translate or summarize, into
// which language and with which providers. They travel to the engine with snake_case keys and
// are kept in the user's settings with the field names as they stand; both forms share one
// reader and one writer.

#include <string>

#include <nlohmann/json.hpp>

#include "bridge/analysis_records.h"
#include "bridge/engine_failure.h"

namespace pellix::bridge {

enum class SummaryScope : std::uint8_t { current, cumulative };
enum class TranslationWording : std::uint8_t { source, natural };
enum class EnglishVariant : std::uint8_t { unspecified, united_states, united_kingdom };

struct TranslationOptions {
  std::string style_id = "standard";
  TranslationWording wording = TranslationWording::natural;
  EnglishVariant english_variant = EnglishVariant::unspecified;
  bool operator==(const TranslationOptions&) const = default;
};

// A selection as the engine writes it, wherever a body holds one; a missing speed is the
// standard one (bodies written before speeds existed have none).
InferenceSelection inference_selection_from(const nlohmann::json& object);
nlohmann::json inference_selection_json(const InferenceSelection& selection);

InferenceSelection apple_translation_default();
InferenceSelection apple_summary_default();

struct ScreenSettings {
  // The other fields take their defaults: the default translation options, the source text
  // included, and the on-device translation and summary.
  ScreenSettings(RecognitionLanguage target_language, bool translate, bool summarize,
                 SummaryScope summary_scope, std::string template_id);

  TranslationOptions translation_options;
  bool include_source_text = true;
  RecognitionLanguage target_language;
  bool translate;
  bool summarize;
  SummaryScope summary_scope;
  std::string template_id;
  InferenceSelection translation_inference = apple_translation_default();
  InferenceSelection summary_inference = apple_summary_default();
  bool operator==(const ScreenSettings&) const = default;
};

// What the screen section starts with: Japanese, translated and summarized, the current frame,
// the "general" template.
ScreenSettings default_screen_settings_record();

enum class SettingsKeys : std::uint8_t {
  engine,  // "target_language", the engine's form
  stored,  // "targetLanguage", the form kept in the user's settings
};

nlohmann::json to_json(const ScreenSettings& settings, SettingsKeys keys);
EngineResult<ScreenSettings> screen_settings_from(const nlohmann::json& object, SettingsKeys keys);

}  // namespace pellix::bridge
