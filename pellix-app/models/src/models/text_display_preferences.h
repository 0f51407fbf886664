#pragma once

// The two reading preferences of the long texts (transcripts, translations, summaries): the body
// text size, 12 to 24 points, and whether analysis output is rendered as Markdown. Stored in the
// application's settings suite; only the three operations below write it.

#include <QObject>

#include "app/settings_store.h"
#include "models/observed_model.h"

namespace pellix::app {

inline constexpr int kDefaultBodyFontSize = 18;
inline constexpr int kSmallestBodyFontSize = 12;
inline constexpr int kLargestBodyFontSize = 24;

// What the views read of the preferences; a view outside the main window sees the defaults.
struct TextDisplayEnvironment {
  int body_font_size = kDefaultBodyFontSize;
  bool analysis_markdown_enabled = true;
  bool operator==(const TextDisplayEnvironment&) const = default;
};

class TextDisplayPreferences : public ObservedModel {
  Q_OBJECT

 public:
  // Reads both values: a stored boolean for the Markdown flag (anything else is true), a whole
  // number within 12..24 for the size (anything else is 18).
  explicit TextDisplayPreferences(SettingsStore defaults, QObject* parent = nullptr);

  bool analysis_markdown_enabled() const { return analysis_markdown_enabled_; }
  int body_font_size() const { return body_font_size_; }
  TextDisplayEnvironment environment() const {
    return {body_font_size_, analysis_markdown_enabled_};
  }

  // Whether a reset would change the size: not while it is the default.
  bool can_reset_body_font_size() const { return body_font_size_ != kDefaultBodyFontSize; }
  // A size outside 12..24 is ignored: nothing changes and nothing is written.
  void set_body_font_size(int size);
  void reset_body_font_size();
  void set_analysis_markdown_enabled(bool enabled);

 private:
  SettingsStore defaults_;
  bool analysis_markdown_enabled_ = true;
  int body_font_size_ = kDefaultBodyFontSize;
};

}  // namespace pellix::app
