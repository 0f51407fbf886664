#pragma once

// The manual editor's small popovers: the translation style, the translation context, the
// import help and the analysis settings (which models translate and summarize, with the
// translation options and the summary template). They keep nothing of their own: every choice
// goes straight into the manual model's composer settings or its draft, and a change made
// elsewhere shows at once.

#include <QFrame>
#include <functional>

#include "app/string_tables.h"

class QComboBox;
class QLabel;
class QVBoxLayout;

namespace pellix::app {

class AnalysisModel;
class AppModel;
class InferencePicker;
class ManualInputModel;
class TranslationContextView;
class TranslationOptionsView;
class TranslationStylePicker;

// The one popover of the manual page that may be open.
enum class ManualInputPopover : unsigned char { settings, style, context, import_help };

// A popover over the manual model (and, where it picks styles or models, the analysis model):
// a headline over a column, brought up to date on every change of the models it reads.
class ManualModelPopover : public QWidget {
  Q_OBJECT

 protected:
  ManualModelPopover(ManualInputModel& model, AnalysisModel* analysis, const char* name,
                     const TextRef& headline, int spacing, DisplayLanguage language,
                     QWidget* parent);
  // The last step of each constructor: every change of the models runs sync(), and it runs now.
  void follow();
  virtual void sync() = 0;

  ManualInputModel& model_;
  AnalysisModel* analysis_;
  DisplayLanguage language_;
  QVBoxLayout* column_;
};

class ManualStylePopover : public ManualModelPopover {
  Q_OBJECT

 public:
  ManualStylePopover(ManualInputModel& model, AnalysisModel& analysis, DisplayLanguage language,
                     QWidget* parent = nullptr);

 private:
  void sync() override;

  TranslationStylePicker* picker_;
};

class ManualContextPopover : public ManualModelPopover {
  Q_OBJECT

 public:
  ManualContextPopover(ManualInputModel& model, DisplayLanguage language,
                       QWidget* parent = nullptr);

 private:
  void sync() override;

  TranslationContextView* context_;
};

class ManualImportHelpPopover : public QWidget {
  Q_OBJECT

 public:
  explicit ManualImportHelpPopover(DisplayLanguage language, QWidget* parent = nullptr);
};

class ManualSettingsPopover : public ManualModelPopover {
  Q_OBJECT

 public:
  ManualSettingsPopover(ManualInputModel& model, AnalysisModel& analysis, DisplayLanguage language,
                        QWidget* parent = nullptr);

 private:
  void sync() override;

  QWidget* translation_;
  InferencePicker* translation_picker_;
  QLabel* translation_caption_;
  TranslationOptionsView* options_;
  QFrame* divider_;
  QWidget* summary_;
  InferencePicker* summary_picker_;
  QLabel* summary_caption_;
  QComboBox* template_;
};

// Opens the popover of `kind` under `anchor`; `closed` runs once when it is gone, whichever way
// it went (a click outside, Escape, `close()` of the frame, or its anchor going away).
QFrame* open_manual_popover(ManualInputPopover kind, AppModel& app, DisplayLanguage language,
                            QWidget* anchor, std::function<void()> closed);

}  // namespace pellix::app
