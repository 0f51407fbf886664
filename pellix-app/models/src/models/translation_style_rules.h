#pragma once

// The rules of translation styles and options as the window applies them: the names and
// descriptions under which the built-in styles are shown, the styles a target language may use,
// the options kept valid for a translator, and the length limits of a style and of a translation
// context. The engine refuses what breaks its own versions of these rules; the window keeps the
// user from getting there.

#include <QString>
#include <cstddef>
#include <string>
#include <vector>

#include "app/string_tables.h"
#include "bridge/pipeline_records.h"
#include "bridge/screen_settings.h"

namespace pellix::app {

inline constexpr std::size_t kTranslationStyleNameLimit = 100;
inline constexpr std::size_t kTranslationStyleBodyLimit = 4000;
inline constexpr std::size_t kTranslationHintLimit = 2000;
inline constexpr std::size_t kTranslationInstructionLimit = 4000;

// Code points, as the engine counts: "e" and a combining accent are two.
std::size_t unicode_scalar_count(const QString& text);

// A built-in style's name in `language`; any other style's stored name as it stands.
QString translation_style_name(const std::string& id, const std::string& stored_name,
                               DisplayLanguage language);
// A built-in style's description in `language`; one generic description for every other style.
QString translation_style_description(const std::string& id, DisplayLanguage language);

// The styles that list `language`, in the engine's order.
std::vector<bridge::TranslationStyle> offered_translation_styles(
    const std::vector<bridge::TranslationStyle>& styles, bridge::RecognitionLanguage language);

// The options made valid for the translator: the on-device one takes only the standard options;
// a model keeps its wording, an English region only for an English target, and a style only when
// it lists the target (every style while none is known yet).
bridge::TranslationOptions normalized_translation_options(
    bridge::TranslationOptions options, bridge::RecognitionLanguage language, bool native,
    const std::vector<bridge::TranslationStyle>& styles);

// A hint over 2000 or an instruction over 4000 code points; only advice, nothing is cut.
bool translation_context_too_long(const bridge::TranslationContext& context);

// A style can be saved with a name and an instruction that are not blank and within their limits
// (counted untrimmed).
bool translation_style_savable(const QString& name, const QString& instruction);

}  // namespace pellix::app
