#include "views/manual_popovers.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "models/app_model.h"
#include "models/manual_composer.h"
#include "models/ui_language_preferences.h"
#include "views/inference_picker.h"
#include "views/text.h"
#include "views/translation_views.h"

namespace pellix::app {
namespace {

QLabel* manual_popover_headline(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  QLabel* label = text_label(ref, language, parent);
  QFont font = label->font();
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QVBoxLayout* manual_popover_column(QWidget* widget, int spacing) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// Tells the opener of a popover when it is hidden, whichever way that came about.
class ManualPopoverWatch : public QObject {
 public:
  ManualPopoverWatch(std::function<void()> closed, QObject* parent)
      : QObject(parent), closed_(std::move(closed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) {
      if (auto closed = std::exchange(closed_, nullptr)) closed();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> closed_;
};

}  // namespace

ManualModelPopover::ManualModelPopover(ManualInputModel& model, AnalysisModel* analysis,
                                       const char* name, const TextRef& headline, int spacing,
                                       DisplayLanguage language, QWidget* parent)
    : QWidget(parent), model_(model), analysis_(analysis), language_(language) {
  setObjectName(name);
  column_ = manual_popover_column(this, spacing);
  column_->addWidget(manual_popover_headline(headline, language, this));
}

void ManualModelPopover::follow() {
  connect(&model_, &ManualInputModel::changed, this, &ManualModelPopover::sync);
  if (analysis_) connect(analysis_, &AnalysisModel::changed, this, &ManualModelPopover::sync);
  sync();
}

ManualStylePopover::ManualStylePopover(ManualInputModel& model, AnalysisModel& analysis,
                                       DisplayLanguage language, QWidget* parent)
    : ManualModelPopover(model, &analysis, "manualStylePopover",
                         text_ref("Analysis", "translationControls.style"), 12, language, parent) {
  picker_ = new TranslationStylePicker(language, this);
  column_->addWidget(picker_);
  setFixedWidth(340);
  picker_->on_pick = [this](std::string id) {
    ManualComposerSettings settings = model_.settings();
    settings.translation_options.style_id = std::move(id);
    model_.set_settings(std::move(settings));
  };
  follow();
}

void ManualStylePopover::sync() {
  const ManualComposerSettings& settings = model_.settings();
  picker_->show_styles(settings.translation_options.style_id, settings.language,
                       analysis_->translation_styles());
  setEnabled(model_.can_edit());
}

ManualContextPopover::ManualContextPopover(ManualInputModel& model, DisplayLanguage language,
                                           QWidget* parent)
    : ManualModelPopover(model, nullptr, "manualContextPopover",
                         text_ref("Manual", "manual.addContext"), 12, language, parent) {
  context_ = new TranslationContextView(language, this);
  column_->addWidget(context_);
  setFixedWidth(380);
  // The model drops a write while the draft cannot be edited, and the session one that changes
  // nothing; the field then shows the stored context again.
  context_->on_change = [this](bridge::TranslationContext context) {
    model_.set_translation_context(std::move(context));
    sync();
  };
  follow();
}

void ManualContextPopover::sync() {
  context_->show_context(model_.session().translation_context());
  setEnabled(model_.can_edit());
}

ManualImportHelpPopover::ManualImportHelpPopover(DisplayLanguage language, QWidget* parent)
    : QWidget(parent) {
  setObjectName("manualImportHelpPopover");
  QVBoxLayout* column = manual_popover_column(this, 12);
  column->addWidget(
      manual_popover_headline(text_ref("Manual", "manual.importHelp"), language, this));
  QLabel* formats = text_label(text_ref("Manual", "manual.formats"), language, this);
  formats->setWordWrap(true);
  column->addWidget(formats);
  QLabel* limits = text_label(text_ref("Manual", "manual.limits"), language, this);
  limits->setObjectName("manualImportLimits");
  limits->setWordWrap(true);
  caption_style(limits);
  column->addWidget(limits);
  setFixedWidth(340);
}

ManualSettingsPopover::ManualSettingsPopover(ManualInputModel& model, AnalysisModel& analysis,
                                             DisplayLanguage language, QWidget* parent)
    : ManualModelPopover(model, &analysis, "manualSettingsPopover",
                         text_ref("Manual", "manual.analysisSettings"), 16, language, parent) {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("manualSettingsScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  QVBoxLayout* sections = manual_popover_column(content, 16);

  const auto write_settings = [this](auto field, auto value) {
    ManualComposerSettings settings = model_.settings();
    settings.*field = std::move(value);
    model_.set_settings(std::move(settings));
  };

  translation_ = new QWidget(content);
  translation_->setObjectName("manualTranslationSettings");
  QVBoxLayout* translation = manual_popover_column(translation_, 8);
  translation_picker_ = new InferencePicker(
      text_ref("Inference", "provider.translationProvider"), *analysis_,
      records::AIKind::translation, [this] { return model_.settings().translation_inference; },
      [write_settings](bridge::InferenceSelection selection) {
        write_settings(&ManualComposerSettings::translation_inference, std::move(selection));
      },
      language, translation_);
  translation_picker_->setObjectName("manualTranslationInference");
  translation_caption_ = new QLabel(translation_);
  translation_caption_->setObjectName("manualTranslationCapability");
  caption_style(translation_caption_);
  options_ = new TranslationOptionsView(
      [this] { return model_.settings().translation_options; },
      [write_settings](bridge::TranslationOptions options) {
        write_settings(&ManualComposerSettings::translation_options, std::move(options));
      },
      false, language, translation_);
  translation->addWidget(translation_picker_);
  translation->addWidget(translation_caption_);
  translation->addWidget(options_);
  sections->addWidget(translation_);

  divider_ = new QFrame(content);
  divider_->setFrameShape(QFrame::HLine);
  divider_->setFrameShadow(QFrame::Sunken);
  sections->addWidget(divider_);

  summary_ = new QWidget(content);
  summary_->setObjectName("manualSummarySettings");
  QVBoxLayout* summary = manual_popover_column(summary_, 8);
  summary_picker_ = new InferencePicker(
      text_ref("Inference", "provider.summaryProvider"), *analysis_, records::AIKind::summary,
      [this] { return model_.settings().summary_inference; },
      [write_settings](bridge::InferenceSelection selection) {
        write_settings(&ManualComposerSettings::summary_inference, std::move(selection));
      },
      language, summary_);
  summary_picker_->setObjectName("manualSummaryInference");
  summary_caption_ = new QLabel(summary_);
  summary_caption_->setObjectName("manualSummaryCapability");
  caption_style(summary_caption_);
  template_ = new QComboBox(summary_);
  template_->setObjectName("manualTemplatePicker");
  auto* template_row = new QFormLayout();
  template_row->addRow(text_label(text_ref("Screen", "screenView.template"), language, summary_),
                       template_);
  summary->addWidget(summary_picker_);
  summary->addWidget(summary_caption_);
  summary->addLayout(template_row);
  sections->addWidget(summary_);
  sections->addStretch();
  scroll->setWidget(content);
  column_->addWidget(scroll);
  setFixedWidth(380);

  connect(template_, &QComboBox::activated, this, [this, write_settings](int index) {
    write_settings(&ManualComposerSettings::template_id,
                   template_->itemData(index).toString().toStdString());
  });
  follow();
  // As tall as its content, at most 480 points; beyond that the content scrolls.
  scroll->setFixedHeight(std::min(content->sizeHint().height(), 480));
}

void ManualSettingsPopover::sync() {
  const ManualComposerSettings& settings = model_.settings();
  const bool translates = settings.operation != ManualOperation::summary;
  const bool summarizes = settings.operation != ManualOperation::translation;
  translation_->setVisible(translates);
  divider_->setVisible(translates && summarizes);
  summary_->setVisible(summarizes);
  translation_picker_->sync();
  summary_picker_->sync();
  const auto& targets = analysis_->targets();
  set_text(translation_caption_,
           manual_analysis_caption(settings.translation_inference, records::AIKind::translation,
                                   targets),
           language_);
  set_text(summary_caption_,
           manual_analysis_caption(settings.summary_inference, records::AIKind::summary, targets),
           language_);
  options_->show_for(settings.language, settings.translation_inference.provider == "apple",
                     analysis_->translation_styles());
  {
    const QSignalBlocker quiet(template_);
    template_->clear();
    for (const auto& entry : analysis_->templates()) {
      template_->addItem(entry.is_builtin
                             ? summary_template_display_name(entry.id, entry.name, language_)
                             : QString::fromStdString(entry.name),
                         QString::fromStdString(entry.id));
    }
    template_->setCurrentIndex(template_->findData(QString::fromStdString(settings.template_id)));
  }
  setEnabled(model_.can_edit());
}

QFrame* open_manual_popover(ManualInputPopover kind, AppModel& app, DisplayLanguage language,
                            QWidget* anchor, std::function<void()> closed) {
  auto* frame = new QFrame(anchor, Qt::Popup);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  // Hidden by the platform (a click outside, Escape) or closed by its opener: told once, at
  // once, not when the frame's deferred deletion comes round.
  frame->installEventFilter(new ManualPopoverWatch(std::move(closed), frame));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(20, 20, 20, 20);
  QWidget* content = nullptr;
  switch (kind) {
    case ManualInputPopover::settings:
      content = new ManualSettingsPopover(app.manual(), app.analysis(), language, frame);
      break;
    case ManualInputPopover::style:
      content = new ManualStylePopover(app.manual(), app.analysis(), language, frame);
      break;
    case ManualInputPopover::context:
      content = new ManualContextPopover(app.manual(), language, frame);
      break;
    case ManualInputPopover::import_help:
      content = new ManualImportHelpPopover(language, frame);
      break;
  }
  layout->addWidget(content);
  frame->setObjectName(content->objectName() + QStringLiteral("Frame"));
  frame->adjustSize();
  frame->move(anchor->mapToGlobal(QPoint(0, anchor->height())));
  frame->show();
  return frame;
}

}  // namespace pellix::app
