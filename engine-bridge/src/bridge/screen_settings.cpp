/*
 * Turns the screen capture settings into JSON and back, in either of two key spellings. Writer and
 * reader look each settings member up through the same table of key pairs, so a member is found
 * only under the spelling that was asked for. Enumerations are written by position from the name
 * tables and matched against the same tables on reading. Inference selections nested in the
 * settings have one form, whichever spelling surrounds them. A reading error is thrown from the
 * helpers and becomes a failed result in screen_settings_from, while inference_selection_from lets
 * it through to its caller.
 */
#include "bridge/screen_settings.h"

#include <algorithm>
#include <cctype>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using json::Json;

// The writers index these four tables with the enum's numeric value, so each must keep the order
// of its enumerators: SummaryScope::cumulative is 1 and picks "cumulative". Reordering one side
// alone still compiles and writes wrong names.
constexpr std::string_view kScopes[] = {"current", "cumulative"};
constexpr std::string_view kWordings[] = {"source", "natural"};
constexpr std::string_view kVariants[] = {"unspecified", "united_states", "united_kingdom"};
constexpr std::string_view kSpeeds[] = {"standard", "fast"};

// The defaults and the reader's fill-in share these two ids, so a stored {"provider": "apple"}
// reads as equal to the default selection.
constexpr std::string_view kAppleTranslationModel = "apple.translation.system-default";
constexpr std::string_view kAppleSummaryModel = "apple.foundation.system-default";

// One member's two spellings.
struct Key {
  std::string_view engine;
  std::string_view stored;
  std::string_view in(SettingsKeys keys) const { return keys == SettingsKeys::engine ? engine : stored; }
};

constexpr Key kTranslationOptions{"translation_options", "translationOptions"};
constexpr Key kIncludeSourceText{"include_source_text", "includeSourceText"};
constexpr Key kTargetLanguage{"target_language", "targetLanguage"};
// One-word members are spelled alike in both forms; it is the required members of several words,
// such as the target language, that make an object in the other spelling fail.
constexpr Key kTranslate{"translate", "translate"};
constexpr Key kSummarize{"summarize", "summarize"};
constexpr Key kSummaryScope{"summary_scope", "summaryScope"};
constexpr Key kTemplateId{"template_id", "templateId"};
constexpr Key kTranslationInference{"translation_inference", "translationInference"};
constexpr Key kSummaryInference{"summary_inference", "summaryInference"};
constexpr Key kStyleId{"style_id", "styleId"};
constexpr Key kWording{"wording", "wording"};
constexpr Key kEnglishVariant{"english_variant", "englishVariant"};

std::string key(const Key& k, SettingsKeys keys) { return std::string(k.in(keys)); }

// Strict on the type: 1 or "true" throws instead of being converted.
bool bool_value(const Json& object, std::string_view name) {
  const Json& value = json::required(object, name);
  if (!value.is_boolean()) throw json::DecodeError("key \"" + std::string(name) + "\" must be a bool");
  return value.get<bool>();
}

// A selection naming the on-device provider without a model means its system model.
InferenceSelection selection_from(const Json& j, std::string_view apple_model) {
  InferenceSelection s = inference_selection_from(j);
  // Done here and not in inference_selection_from, so that other readers of a selection see the
  // model exactly as the body gave it. Another provider without a model keeps none.
  if (s.provider == "apple" && !s.model) s.model = std::string(apple_model);
  return s;
}

}  // namespace

// An absent model or effort leaves its key out instead of writing null; the speed is written even
// when it is the standard one.
Json inference_selection_json(const InferenceSelection& s) {
  Json j = Json::object();
  j["provider"] = s.provider;
  if (s.model) j["model"] = *s.model;
  if (s.effort) j["effort"] = *s.effort;
  j["speed"] = kSpeeds[static_cast<int>(s.speed)];
  return j;
}

InferenceSelection inference_selection_from(const Json& j) {
  InferenceSelection s;
  s.provider = json::string_at(j, "provider");
  s.model = json::optional_string_at(j, "model");
  s.effort = json::optional_string_at(j, "effort");
  // Only a missing key means the standard speed: a null one is as wrong as an unknown name.
  if (const auto speed = j.find("speed"); speed != j.end()) {
    s.speed = json::enum_at<InferenceSpeed>(*speed, kSpeeds, "InferenceSpeed");
  }
  return s;
}

InferenceSelection apple_translation_default() {
  return {"apple", std::string(kAppleTranslationModel), std::nullopt, InferenceSpeed::standard};
}

InferenceSelection apple_summary_default() {
  return {"apple", std::string(kAppleSummaryModel), std::nullopt, InferenceSpeed::standard};
}

ScreenSettings::ScreenSettings(RecognitionLanguage target_language, bool translate,
                               bool summarize, SummaryScope summary_scope,
                               std::string template_id)
    : target_language(target_language),
      translate(translate),
      summarize(summarize),
      summary_scope(summary_scope),
      template_id(std::move(template_id)) {}

ScreenSettings default_screen_settings_record() {
  return ScreenSettings(RecognitionLanguage::japanese, true, true, SummaryScope::current,
                        "general");
}

// Every settings member is written, those equal to their defaults too, so reading the result back
// does not lean on what the defaults are at that time.
Json to_json(const ScreenSettings& s, SettingsKeys keys) {
  Json options = Json::object();
  options[key(kStyleId, keys)] = s.translation_options.style_id;
  options[key(kWording, keys)] = kWordings[static_cast<int>(s.translation_options.wording)];
  options[key(kEnglishVariant, keys)] =
      kVariants[static_cast<int>(s.translation_options.english_variant)];
  Json j = Json::object();
  j[key(kTranslationOptions, keys)] = std::move(options);
  j[key(kIncludeSourceText, keys)] = s.include_source_text;
  j[key(kTargetLanguage, keys)] = json_name(s.target_language);
  j[key(kTranslate, keys)] = s.translate;
  j[key(kSummarize, keys)] = s.summarize;
  j[key(kSummaryScope, keys)] = kScopes[static_cast<int>(s.summary_scope)];
  j[key(kTemplateId, keys)] = s.template_id;
  j[key(kTranslationInference, keys)] = inference_selection_json(s.translation_inference);
  j[key(kSummaryInference, keys)] = inference_selection_json(s.summary_inference);
  return j;
}

EngineResult<ScreenSettings> screen_settings_from(const Json& j, SettingsKeys keys) {
  try {
    if (!j.is_object()) throw json::DecodeError("screen settings must be an object");
    // The five members without a default come first because the constructor needs them. Its
    // arguments are evaluated in no fixed order, so when several are bad, which one the message
    // names is not settled.
    ScreenSettings s(language_from(json::required(j, key(kTargetLanguage, keys))),
                     bool_value(j, key(kTranslate, keys)), bool_value(j, key(kSummarize, keys)),
                     json::enum_at<SummaryScope>(json::required(j, key(kSummaryScope, keys)),
                                                 kScopes, "SummaryScope"),
                     json::string_at(j, key(kTemplateId, keys)));
    // Present but null fails: only an absent member takes the default options.
    if (j.contains(key(kTranslationOptions, keys))) {
      const Json& options = j.at(key(kTranslationOptions, keys));
      if (!options.is_object()) throw json::DecodeError("translation options must be an object");
      // Options that are present must be whole: {"wording": "source"} alone fails and is not
      // completed from the defaults.
      s.translation_options.style_id = json::string_at(options, key(kStyleId, keys));
      s.translation_options.wording = json::enum_at<TranslationWording>(
          json::required(options, key(kWording, keys)), kWordings, "TranslationWording");
      s.translation_options.english_variant = json::enum_at<EnglishVariant>(
          json::required(options, key(kEnglishVariant, keys)), kVariants, "EnglishVariant");
    }
    // Unlike the translation options, a null here counts as absent and leaves the default of true.
    if (const Json* include = json::optional(j, key(kIncludeSourceText, keys))) {
      if (!include->is_boolean()) throw json::DecodeError("includeSourceText must be a bool");
      s.include_source_text = include->get<bool>();
    }
    if (const Json* t = json::optional(j, key(kTranslationInference, keys))) {
      // The selection replaces the default as a whole, so {"provider": "codex"} ends with no model
      // and does not inherit the on-device one.
      s.translation_inference = selection_from(*t, kAppleTranslationModel);
    }
    if (const Json* t = json::optional(j, key(kSummaryInference, keys))) {
      s.summary_inference = selection_from(*t, kAppleSummaryModel);
    }
    return s;
  } catch (const std::exception& e) {
    // Catching std::exception also covers what the JSON library itself throws. The caller gets the
    // message and no half-read settings.
    return std::unexpected(EngineFailure::failed(e.what()));
  }
}

}  // namespace pellix::bridge
