/*
 * Reads both preferences from the settings store once, on construction, and answers from its own
 * fields afterwards. Each setter updates the field through assign and then writes the store. A
 * change made to the store elsewhere is not picked up by a living object.
 */
#include "models/text_display_preferences.h"

#include <cmath>

namespace pellix::app {
namespace {

constexpr auto kMarkdownKey = "display.analysisMarkdownEnabled";
constexpr auto kBodyFontSizeKey = "display.bodyFontSize";

int stored_body_font_size(const QJsonValue& value) {
  if (!value.isDouble()) return kDefaultBodyFontSize;
  const double size = value.toDouble();
  // The range is checked before the cast, so the cast cannot overflow; 16.5 differs from its floor
  // and falls back to 18.
  if (size != std::floor(size) || size < kSmallestBodyFontSize || size > kLargestBodyFontSize) {
    return kDefaultBodyFontSize;
  }
  return static_cast<int>(size);
}

}  // namespace

TextDisplayPreferences::TextDisplayPreferences(SettingsStore defaults, QObject* parent)
    : ObservedModel(parent), defaults_(std::move(defaults)) {
  const QJsonValue markdown = defaults_.value(kMarkdownKey);
  analysis_markdown_enabled_ = markdown.isBool() ? markdown.toBool() : true;
  body_font_size_ = stored_body_font_size(defaults_.value(kBodyFontSizeKey));
}

void TextDisplayPreferences::set_body_font_size(int size) {
  if (size < kSmallestBodyFontSize || size > kLargestBodyFontSize) return;
  assign(body_font_size_, size);
  defaults_.set(kBodyFontSizeKey, size);
}

void TextDisplayPreferences::reset_body_font_size() {
  assign(body_font_size_, kDefaultBodyFontSize);
  // Writes 18 explicitly; the key is not removed.
  defaults_.set(kBodyFontSizeKey, kDefaultBodyFontSize);
}

void TextDisplayPreferences::set_analysis_markdown_enabled(bool enabled) {
  assign(analysis_markdown_enabled_, enabled);
  defaults_.set(kMarkdownKey, enabled);
}

}  // namespace pellix::app

#include "moc_text_display_preferences.cpp"
