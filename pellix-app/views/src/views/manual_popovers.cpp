/*
 * Opens a popup frame under an anchor and fills it with the content for the asked kind. Three of
 * the four contents read the models in a sync function handed to follow(), which runs it at once
 * and again on each change signal; the import help is fixed text. Choices travel the other way: a
 * widget's callback copies the composer settings, changes one part and gives the copy back to the
 * model, while the context is written on its own. Qt parents own the widgets and helper objects,
 * so they go with the frame.
 */
#include "views/manual_popovers.h"

#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "models/app_model.h"
#include "models/manual_composer.h"
#include "models/ui_language_preferences.h"
#include "views/flush_column.h"
#include "views/inference_picker.h"
#include "views/row_fit.h"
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

// Tells the opener of a popover when it is hidden, whichever way that came about.
class ManualPopoverWatch : public QObject {
 public:
  // Takes over the callback; the parent, here the popup frame itself, keeps the watch alive as
  // long as there is something to watch.
  ManualPopoverWatch(std::function<void()> closed, QObject* parent)
      : QObject(parent), closed_(std::move(closed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The callback is moved out before it is called, so a second hide, or one set off by the
    // callback itself, finds an empty function and does nothing. An opener that passed no callback
    // is skipped by the same test.
    if (event->type() == QEvent::Hide) {
      if (auto closed = std::exchange(closed_, nullptr)) closed();
    }
    // The event is only observed: the base class lets it through and the frame still handles its
    // own hiding.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> closed_;
};

// Keeps a popover's scrolled content as tall as it asks, up to `limit`, and the popup around
// it fitted: a line that shows later (a provider's note that some of its models are missing)
// grows the popover instead of pushing the last row under its edge.
class ManualPopoverFit : public QObject {
 public:
  // A child of the content it watches, so the filter cannot outlive the widget it measures. The
  // first fit runs here because a layout request may not come before the popup is shown.
  ManualPopoverFit(QScrollArea* scroll, QWidget* content, int limit)
      : QObject(content), scroll_(scroll), content_(content), limit_(limit) {
    content->installEventFilter(this);
    fit();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt sends a LayoutRequest when the content's layout has been invalidated, for instance by a
    // section shown or hidden or a caption that wraps onto another line.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) fit();
    return QObject::eventFilter(watched, event);
  }

 private:
  void fit() {
    // With a limit of 480, content asking for 300 gets a scroll area of 300 and no scrolling;
    // content asking for 620 gets 480 and scrolls the rest.
    const int height = std::min(content_->sizeHint().height(), limit_);
    // Setting the height causes layout work of its own, so an unchanged height must end here. The
    // minimum is compared too: before the first fit the area may happen to have the right height
    // without being fixed to it.
    if (scroll_->height() == height && scroll_->minimumHeight() == height) return;
    scroll_->setFixedHeight(height);
    QWidget* popup = scroll_->window();
    // While the popup is still hidden, its opener sizes it once before showing it; afterwards a
    // changed height has to be passed on to the window here.
    if (popup != scroll_ && popup->isVisible()) popup->adjustSize();
  }

  QScrollArea* scroll_;
  QWidget* content_;
  int limit_;
};

// A popover over the manual model (and, where it picks styles or models, the analysis model):
// a headline over a column, brought up to date on every change of the models it reads, and
// usable only while the draft can be edited.
class ManualModelPopover : public QWidget {
 public:
  // `analysis` is null for a popover that reads the manual model alone; follow() then leaves out
  // the second connection. The headline goes into the column first, so what a caller adds stands
  // below it.
  ManualModelPopover(ManualInputModel& model, AnalysisModel* analysis, const char* name,
                     const TextRef& headline, int spacing, DisplayLanguage language,
                     QWidget* parent)
      : QWidget(parent), model_(model), analysis_(analysis) {
    setObjectName(name);
    column_ = flush_column(this, spacing);
    column_->addWidget(manual_popover_headline(headline, language, this));
  }

  QVBoxLayout* column() const { return column_; }
  // The last step of each popover's making: every change of the models runs `sync`, and it runs
  // now.
  void follow(std::function<void()> sync) {
    // Stored before anything is connected, since sync_now() calls it unchecked. Call follow()
    // once, after the widgets that `sync` captures have been made; a second call would connect the
    // signals again. The connections end with the popover, so the captured child widgets are not
    // reached after it is gone.
    sync_ = std::move(sync);
    connect(&model_, &ManualInputModel::changed, this, &ManualModelPopover::sync_now);
    if (analysis_) {
      connect(analysis_, &AnalysisModel::changed, this, &ManualModelPopover::sync_now);
    }
    sync_now();
  }
  void sync_now() {
    sync_();
    // Disabling the popover disables the widgets inside it as well, so the single pickers need no
    // check of their own.
    setEnabled(model_.can_edit());
  }

 private:
  ManualInputModel& model_;
  AnalysisModel* analysis_;
  QVBoxLayout* column_;
  std::function<void()> sync_;
};

QWidget* manual_style_popover(ManualInputModel& model, AnalysisModel& analysis,
                              DisplayLanguage language, QWidget* parent) {
  auto* popover = new ManualModelPopover(model, &analysis, "manualStylePopover",
                                         text_ref("Analysis", "translationControls.style"), 12,
                                         language, parent);
  auto* picker = new TranslationStylePicker(language, popover);
  popover->column()->addWidget(picker);
  popover->setFixedWidth(340);
  // The settings are read at the moment of the pick, not when the popover was opened, so a choice
  // made elsewhere in the meantime is kept and just the style id differs.
  picker->on_pick = [&model](std::string id) {
    ManualComposerSettings settings = model.settings();
    settings.translation_options.style_id = std::move(id);
    model.set_settings(std::move(settings));
  };
  popover->follow([&model, &analysis, picker] {
    const ManualComposerSettings& settings = model.settings();
    picker->show_styles(settings.translation_options.style_id, settings.language,
                        analysis.translation_styles());
  });
  return popover;
}

QWidget* manual_context_popover(ManualInputModel& model, DisplayLanguage language,
                                QWidget* parent) {
  // No analysis model is passed: the context belongs to the draft, and a change in the analysis
  // model has nothing to update here.
  auto* popover =
      new ManualModelPopover(model, nullptr, "manualContextPopover",
                             text_ref("Manual", "manual.addContext"), 12, language, parent);
  auto* context = new TranslationContextView(language, popover);
  popover->column()->addWidget(context);
  popover->setFixedWidth(380);
  // The model drops a write while the draft cannot be edited, and the session one that changes
  // nothing; the field then shows the stored context again.
  context->on_change = [&model, popover](bridge::TranslationContext changed) {
    model.set_translation_context(std::move(changed));
    popover->sync_now();
  };
  // The session is asked for again on each run rather than captured, so the field shows the
  // context of whichever draft the model holds by then.
  popover->follow(
      [&model, context] { context->show_context(model.session().translation_context()); });
  return popover;
}

// A plain widget instead of a ManualModelPopover: its texts depend on no model, so there is
// nothing to follow, and it stays enabled while the draft cannot be edited.
QWidget* manual_import_help_popover(DisplayLanguage language, QWidget* parent) {
  auto* popover = new QWidget(parent);
  popover->setObjectName("manualImportHelpPopover");
  QVBoxLayout* column = flush_column(popover, 12);
  column->addWidget(
      manual_popover_headline(text_ref("Manual", "manual.importHelp"), language, popover));
  QLabel* formats = text_label(text_ref("Manual", "manual.formats"), language, popover);
  formats->setWordWrap(true);
  column->addWidget(formats);
  QLabel* limits = text_label(text_ref("Manual", "manual.limits"), language, popover);
  limits->setObjectName("manualImportLimits");
  limits->setWordWrap(true);
  caption_style(limits);
  column->addWidget(limits);
  popover->setFixedWidth(340);
  return popover;
}

// One side of the settings popover: a model picker with what the chosen model can do under it.
struct ManualSettingsSide {
  // The block is shown or hidden as a whole, while the column lets the caller put more rows under
  // the caption. These are plain pointers to widgets owned by their Qt parents, so the struct can
  // be copied into a lambda.
  QWidget* block;
  QVBoxLayout* column;
  InferencePicker* picker;
  QLabel* caption;
};

// Builds either side from the same code; `field` says which selection in the settings it works on.
// Given &ManualComposerSettings::summary_inference, the picker reads and replaces the summary's
// selection and leaves the translation's as it was. The caption starts empty and gets its text
// when the popover syncs.
ManualSettingsSide manual_settings_side(const char* name, const char* picker_name,
                                        const char* caption_name, const char* title,
                                        records::AIKind kind,
                                        bridge::InferenceSelection ManualComposerSettings::*field,
                                        ManualInputModel& model, AnalysisModel& analysis,
                                        DisplayLanguage language, QWidget* parent) {
  ManualSettingsSide side;
  side.block = new QWidget(parent);
  side.block->setObjectName(name);
  side.column = flush_column(side.block, 8);
  side.picker = new InferencePicker(
      text_ref("Inference", title), analysis, kind,
      [&model, field] { return model.settings().*field; },
      [&model, field](bridge::InferenceSelection selection) {
        ManualComposerSettings settings = model.settings();
        settings.*field = std::move(selection);
        model.set_settings(std::move(settings));
      },
      language, side.block);
  side.picker->setObjectName(picker_name);
  side.caption = new QLabel(side.block);
  side.caption->setObjectName(caption_name);
  side.caption->setWordWrap(true);
  caption_style(side.caption);
  side.column->addWidget(side.picker);
  side.column->addWidget(side.caption);
  return side;
}

QWidget* manual_settings_popover(ManualInputModel& model, AnalysisModel& analysis,
                                 DisplayLanguage language, QWidget* parent) {
  auto* popover =
      new ManualModelPopover(model, &analysis, "manualSettingsPopover",
                             text_ref("Manual", "manual.analysisSettings"), 16, language, parent);
  auto* scroll = new QScrollArea(popover);
  scroll->setObjectName("manualSettingsScroll");
  // The content takes the width of the viewport, which lets its captions wrap; with the sideways
  // scroll bar off, everything has to fit the popover's fixed width.
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  QVBoxLayout* sections = flush_column(content, 16);

  const ManualSettingsSide translation = manual_settings_side(
      "manualTranslationSettings", "manualTranslationInference", "manualTranslationCapability",
      "provider.translationProvider", records::AIKind::translation,
      &ManualComposerSettings::translation_inference, model, analysis, language, content);
  // The first function reads the stored options whenever it is called. The record passed to the
  // second replaces them whole, including the style id that the style popover writes.
  auto* options =
      new TranslationOptionsView([&model] { return model.settings().translation_options; },
                                 [&model](bridge::TranslationOptions chosen) {
                                   ManualComposerSettings settings = model.settings();
                                   settings.translation_options = std::move(chosen);
                                   model.set_settings(std::move(settings));
                                 },
                                 false, language, translation.block);
  translation.column->addWidget(options);
  sections->addWidget(translation.block);

  auto* divider = new QFrame(content);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  sections->addWidget(divider);

  const ManualSettingsSide summary = manual_settings_side(
      "manualSummarySettings", "manualSummaryInference", "manualSummaryCapability",
      "provider.summaryProvider", records::AIKind::summary,
      &ManualComposerSettings::summary_inference, model, analysis, language, content);
  auto* templates = new QComboBox(summary.block);
  templates->setObjectName("manualTemplatePicker");
  fit_to_row(templates);
  auto* template_row = new QFormLayout();
  template_row->addRow(
      text_label(text_ref("Screen", "screenView.template"), language, summary.block), templates);
  summary.column->addLayout(template_row);
  sections->addWidget(summary.block);
  // Takes up spare height, so that the remaining sections stay at the top when another is hidden.
  sections->addStretch();
  scroll->setWidget(content);
  popover->column()->addWidget(scroll);
  popover->setFixedWidth(380);

  // `activated` comes from a choice by the user and not from setCurrentIndex, so refilling the
  // list below never writes a template back into the settings.
  QObject::connect(templates, &QComboBox::activated, popover, [&model, templates](int index) {
    ManualComposerSettings settings = model.settings();
    settings.template_id = templates->itemData(index).toString().toStdString();
    model.set_settings(std::move(settings));
  });
  // Both sides are captured by value, as copies of their pointers; the locals end with this
  // function, the widgets with the popover.
  popover->follow([&model, &analysis, language, translation, summary, options, divider, templates] {
    const ManualComposerSettings& settings = model.settings();
    // Each side shows unless the operation is exactly the other one. For `both`, the two tests
    // hold and the divider stands between the sections; for `translation`, `summarizes` is false
    // and the divider goes with the summary.
    const bool translates = settings.operation != ManualOperation::summary;
    const bool summarizes = settings.operation != ManualOperation::translation;
    translation.block->setVisible(translates);
    divider->setVisible(translates && summarizes);
    summary.block->setVisible(summarizes);
    translation.picker->sync();
    summary.picker->sync();
    const auto& targets = analysis.targets();
    set_text(translation.caption,
             manual_analysis_caption(settings.translation_inference, records::AIKind::translation,
                                     targets),
             language);
    set_text(summary.caption,
             manual_analysis_caption(settings.summary_inference, records::AIKind::summary, targets),
             language);
    options->show_for(settings.language, settings.translation_inference.provider == "apple",
                      analysis.translation_styles());
    // Clearing and filling the box moves its current index on the way. Its signals stay blocked
    // until this function returns, so no listener sees those passing states.
    const QSignalBlocker quiet(templates);
    templates->clear();
    for (const auto& entry : analysis.templates()) {
      // Built-in templates are named in the display language from their id, the others as stored.
      // The id goes along as item data, since names may repeat or change with the language.
      templates->addItem(entry.is_builtin
                             ? summary_template_display_name(entry.id, entry.name, language)
                             : QString::fromStdString(entry.name),
                         QString::fromStdString(entry.id));
    }
    // An id that is not in the list gives -1, which leaves the box without a selection; the stored
    // setting is not touched.
    templates->setCurrentIndex(templates->findData(QString::fromStdString(settings.template_id)));
  });
  // As tall as its content, at most 480 points; beyond that the content scrolls.
  new ManualPopoverFit(scroll, content, 480);
  return popover;
}

}  // namespace

QFrame* open_manual_popover(ManualInputPopover kind, AppModel& app, DisplayLanguage language,
                            QWidget* anchor, std::function<void()> closed) {
  // A child of the anchor and yet a window of its own: the anchor's end takes the frame with it,
  // and the popup flag makes a click outside dismiss it.
  auto* frame = new QFrame(anchor, Qt::Popup);
  frame->setFrameShape(QFrame::StyledPanel);
  frame->setAttribute(Qt::WA_DeleteOnClose);
  // Hidden by the platform (a click outside, Escape) or closed by its opener: told once, at
  // once, not when the frame's deferred deletion comes round.
  frame->installEventFilter(new ManualPopoverWatch(std::move(closed), frame));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(20, 20, 20, 20);
  // Used unchecked after the switch, so a new kind of popover needs its own case here.
  QWidget* content = nullptr;
  switch (kind) {
    case ManualInputPopover::settings:
      content = manual_settings_popover(app.manual(), app.analysis(), language, frame);
      break;
    case ManualInputPopover::style:
      content = manual_style_popover(app.manual(), app.analysis(), language, frame);
      break;
    case ManualInputPopover::context:
      content = manual_context_popover(app.manual(), language, frame);
      break;
    case ManualInputPopover::import_help:
      content = manual_import_help_popover(language, frame);
      break;
  }
  layout->addWidget(content);
  // The frame's name derives from its content's: "manualStylePopover" becomes
  // "manualStylePopoverFrame".
  frame->setObjectName(content->objectName() + QStringLiteral("Frame"));
  // Sized while still hidden, so that it first appears at its final size. Being a window, it is
  // placed in screen coordinates: an anchor at (100, 40) with a height of 28 puts the popup at
  // (100, 68).
  frame->adjustSize();
  frame->move(anchor->mapToGlobal(QPoint(0, anchor->height())));
  frame->show();
  return frame;
}

}  // namespace pellix::app
