/*
 * Decides how translation styles are shown, offered and kept valid. Names and descriptions start
 * from a lookup of the id in the built-in table: a hit leads to a localized text, a miss marks the
 * style as a custom one. Offering and normalizing share one test, whether a style lists the target
 * language. The length checks all count through unicode_scalar_count. The functions keep no state
 * and work on the values passed in.
 */
#include "models/translation_style_rules.h"

#include <algorithm>
#include <string_view>

namespace pellix::app {
namespace {

// The id is what the records carry, the key is the part used in the string table's names: "gen_z"
// becomes "translationStyle.genZ" and "translationStyle.genZDescription".
struct BuiltinTranslationStyle {
  std::string_view id;
  const char* key;
};

// The engine's built-in styles, in its order; each has exactly this one id.
constexpr BuiltinTranslationStyle kBuiltinTranslationStyles[] = {
    {"standard", "standard"},
    {"polite", "polite"},
    {"casual", "casual"},
    {"friends", "friends"},
    {"gen_z", "genZ"},
    {"forum", "forum"},
    {"simple", "simple"},
    {"business_email", "businessEmail"},
    {"customer_support", "customerSupport"},
    {"administrative", "administrative"},
    {"social", "social"},
    {"ui", "ui"},
    {"catchy", "catchy"},
    {"promotion", "promotion"},
    {"academic", "academic"},
    {"kansai", "kansai"},
    {"hiragana", "hiragana"},
};

const BuiltinTranslationStyle* builtin_translation_style(const std::string& id) {
  for (const auto& style : kBuiltinTranslationStyles) {
    if (style.id == id) return &style;
  }
  return nullptr;
}

bool lists_language(const bridge::TranslationStyle& style, bridge::RecognitionLanguage language) {
  return std::find(style.languages.begin(), style.languages.end(), language) !=
         style.languages.end();
}

}  // namespace

std::size_t unicode_scalar_count(const QString& text) {
  // QString::size() would count UTF-16 units, so an emoji outside the basic plane would be 2; as
  // UCS-4 it is 1.
  return static_cast<std::size_t>(text.toUcs4().size());
}

QString translation_style_name(const std::string& id, const std::string& stored_name,
                               DisplayLanguage language) {
  const auto* builtin = builtin_translation_style(id);
  if (!builtin) return QString::fromStdString(stored_name);
  return resolve_text(text_ref("Analysis", QStringLiteral("translationStyle.%1").arg(builtin->key)),
                      language);
}

QString translation_style_description(const std::string& id, DisplayLanguage language) {
  const auto* builtin = builtin_translation_style(id);
  if (!builtin) return resolve_text(text_ref("Analysis", "translationControls.custom"), language);
  return resolve_text(
      text_ref("Analysis", QStringLiteral("translationStyle.%1Description").arg(builtin->key)),
      language);
}

std::vector<bridge::TranslationStyle> offered_translation_styles(
    const std::vector<bridge::TranslationStyle>& styles, bridge::RecognitionLanguage language) {
  std::vector<bridge::TranslationStyle> offered;
  for (const auto& style : styles) {
    if (lists_language(style, language)) offered.push_back(style);
  }
  return offered;
}

bridge::TranslationOptions normalized_translation_options(
    bridge::TranslationOptions options, bridge::RecognitionLanguage language, bool native,
    const std::vector<bridge::TranslationStyle>& styles) {
  // Comes first because nothing the caller passed survives here, neither the style nor the hint or
  // instruction.
  if (native) return bridge::TranslationOptions{};
  if (language != bridge::RecognitionLanguage::english) {
    options.english_variant = bridge::EnglishVariant::unspecified;
  }
  // An empty list means the styles are not known yet, so the chosen one is kept. Otherwise the id
  // must be present and list the target: a style listing only Japanese falls back to "standard"
  // when the target turns English.
  const bool style_valid =
      styles.empty() || std::any_of(styles.begin(), styles.end(), [&](const auto& style) {
        return style.id == options.style_id && lists_language(style, language);
      });
  if (!style_valid) options.style_id = "standard";
  return options;
}

bool translation_context_too_long(const bridge::TranslationContext& context) {
  // The two texts have separate limits and either one is enough; a hint of exactly 2000 still
  // passes.
  return unicode_scalar_count(QString::fromStdString(context.hint)) > kTranslationHintLimit ||
         unicode_scalar_count(QString::fromStdString(context.additional_instruction)) >
             kTranslationInstructionLimit;
}

bool translation_style_savable(const QString& name, const QString& instruction) {
  // Trimming serves only the blank test. A name of 99 letters with two trailing spaces counts as
  // 101 and is refused.
  return !name.trimmed().isEmpty() && unicode_scalar_count(name) <= kTranslationStyleNameLimit &&
         !instruction.trimmed().isEmpty() &&
         unicode_scalar_count(instruction) <= kTranslationStyleBodyLimit;
}

}  // namespace pellix::app
