#pragma once

// The translation controls: the style picker (only the styles the target language may use, a
// chosen style that is not offered still shown), the options of a model translation (style,
// wording, English region) kept valid for their translator, and the context that travels with a
// request (a hint and an additional instruction, with a warning when either is too long).

#include <QWidget>
#include <functional>
#include <vector>

#include "app/string_tables.h"
#include "bridge/pipeline_records.h"
#include "bridge/screen_settings.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace pellix::app {

class TranslationStylePicker : public QWidget {
  Q_OBJECT

 public:
  TranslationStylePicker(DisplayLanguage language, QWidget* parent = nullptr);
  void show_styles(const std::string& style_id, bridge::RecognitionLanguage language,
                   const std::vector<bridge::TranslationStyle>& styles);
  // The user picked a style.
  std::function<void(std::string)> on_pick;

 private:
  DisplayLanguage language_;
  QComboBox* picker_;
  QLabel* description_;
};

class TranslationOptionsView : public QWidget {
  Q_OBJECT

 public:
  using Read = std::function<bridge::TranslationOptions()>;
  using Write = std::function<void(bridge::TranslationOptions)>;

  TranslationOptionsView(Read read, Write write, bool shows_style, DisplayLanguage language,
                         QWidget* parent = nullptr);
  // Shows the options for a translation into `target`; the first call, and any later one that
  // changes the target, the translator or the ids of the styles, makes the options valid first.
  void show_for(bridge::RecognitionLanguage target, bool native,
                const std::vector<bridge::TranslationStyle>& styles);

 private:
  void sync();

  Read read_;
  Write write_;
  bool shows_style_;
  DisplayLanguage language_;
  bool shown_ = false;
  bridge::RecognitionLanguage target_ = bridge::RecognitionLanguage::japanese;
  bool native_ = false;
  std::vector<bridge::TranslationStyle> styles_;
  std::vector<std::string> style_ids_;
  QLabel* native_note_;
  QWidget* model_controls_;
  TranslationStylePicker* style_ = nullptr;
  QComboBox* wording_;
  QWidget* region_row_;
  QComboBox* region_;
};

class TranslationContextView : public QWidget {
  Q_OBJECT

 public:
  TranslationContextView(DisplayLanguage language, QWidget* parent = nullptr);
  void show_context(const bridge::TranslationContext& context);
  bridge::TranslationContext context() const;
  // Every keystroke, as typed.
  std::function<void(bridge::TranslationContext)> on_change;

 private:
  void update_warning();

  QPlainTextEdit* hint_;
  QPlainTextEdit* additional_;
  QLabel* too_long_;
  bool syncing_ = false;
};

}  // namespace pellix::app
