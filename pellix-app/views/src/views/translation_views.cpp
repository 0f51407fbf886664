/*
 * Provides the controls that decide how a translation is made: a style picker, an options panel
 * and two free-text fields. TranslationOptionsView keeps no options of its own; it reads them
 * through read_, hands a changed copy to write_ and then redraws from what read_ returns. Its
 * style picker is refilled by show_styles() and reports a choice through on_pick.
 * TranslationContextView works apart from these: its fields hold the text, edits go out through
 * on_change, and syncing_ keeps text set by show_context() from being reported as an edit.
 */
#include "views/translation_views.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "models/translation_style_rules.h"
#include "views/accessibility.h"
#include "views/row_fit.h"
#include "views/text.h"

namespace pellix::app {
namespace {

TextRef translation_text(const char* key) { return text_ref("Analysis", QString::fromUtf8(key)); }

QLabel* translation_caption(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  QLabel* label = text_label(ref, language, parent);
  label->setWordWrap(true);
  caption_style(label);
  return label;
}

// Selects the entry whose data equals value without emitting a signal. A value that no entry holds
// gives index -1, which leaves the box with nothing selected.
void translation_select(QComboBox* box, const QVariant& value) {
  const QSignalBlocker quiet(box);
  box->setCurrentIndex(box->findData(value));
}

// A plain-text field that grows from two to four lines.
QPlainTextEdit* translation_field(QWidget* parent) {
  auto* field = new QPlainTextEdit(parent);
  field->setTabChangesFocus(true);
  // With a line spacing of 16 the minimum is 2 * 16 + 12 = 44 pixels and the maximum 4 * 16 + 12 =
  // 76. The limits follow the font the field has at this moment.
  const int line = field->fontMetrics().lineSpacing();
  field->setMinimumHeight(2 * line + 12);
  field->setMaximumHeight(4 * line + 12);
  return field;
}

}  // namespace

TranslationStylePicker::TranslationStylePicker(DisplayLanguage language, QWidget* parent)
    : QWidget(parent), language_(language) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* row = new QFormLayout();
  picker_ = new QComboBox(this);
  picker_->setObjectName("translationStylePicker");
  fit_to_row(picker_);
  row->addRow(text_label(translation_text("translationControls.style"), language_, this), picker_);
  layout->addLayout(row);
  description_ = new QLabel(this);
  description_->setObjectName("translationStyleDescription");
  description_->setWordWrap(true);
  caption_style(description_);
  layout->addWidget(description_);
  label_form_fields(this);
  // on_pick is a public member that the owner sets after construction, so it is looked up at each
  // pick and may still be empty.
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    if (on_pick) on_pick(picker_->itemData(index).toString().toStdString());
  });
}

void TranslationStylePicker::show_styles(const std::string& style_id,
                                         bridge::RecognitionLanguage language,
                                         const std::vector<bridge::TranslationStyle>& styles) {
  const QSignalBlocker quiet(picker_);
  picker_->clear();
  // chosen is an iterator into offered, so offered must stay alive and unchanged until the
  // description has been set at the end.
  const auto offered = offered_translation_styles(styles, language);
  const auto chosen = std::find_if(offered.begin(), offered.end(),
                                   [&](const auto& style) { return style.id == style_id; });
  // An id that is not offered gets an entry of its own that keeps the id as its data. findData
  // below then finds it, and the picker does not appear to have moved to another style.
  if (chosen == offered.end()) {
    picker_->addItem(
        resolve_text(text_ref("Settings", "analysisComposer.missingPrompt"), language_),
        QString::fromStdString(style_id));
  }
  for (const auto& style : offered) {
    picker_->addItem(translation_style_name(style.id, style.name, language_),
                     QString::fromStdString(style.id));
  }
  picker_->setCurrentIndex(picker_->findData(QString::fromStdString(style_id)));
  // Without an offered style there is nothing to describe, so the label is hidden rather than left
  // with the text of the style shown before.
  description_->setVisible(chosen != offered.end());
  if (chosen != offered.end()) {
    set_data_text(description_, translation_style_description(chosen->id, language_));
  }
}

// Only builds the controls; no option is read until show_for() is called. read and write must both
// be callable, as they are used without a check.
TranslationOptionsView::TranslationOptionsView(Read read, Write write, bool shows_style,
                                               DisplayLanguage language, QWidget* parent)
    : QWidget(parent),
      read_(std::move(read)),
      write_(std::move(write)),
      shows_style_(shows_style),
      language_(language) {
  setObjectName("translationOptions");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  native_note_ = text_label(translation_text("translationControls.apple"), language_, this);
  native_note_->setObjectName("translationNativeNote");
  native_note_->setWordWrap(true);
  native_note_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(native_note_);
  // Holds everything that applies only to a translation by a model, so sync() can swap it for the
  // native note with one call.
  model_controls_ = new QWidget(this);
  auto* controls = new QVBoxLayout(model_controls_);
  controls->setContentsMargins(0, 0, 0, 0);
  // style_ stays null when the owner wants no picker, and sync() tests for that.
  if (shows_style_) {
    style_ = new TranslationStylePicker(language_, model_controls_);
    style_->on_pick = [this](std::string id) {
      // This handler and the two below start from a fresh read_() and change one member, so the
      // other options keep their current values.
      bridge::TranslationOptions options = read_();
      options.style_id = std::move(id);
      write_(options);
      sync();
    };
    controls->addWidget(style_);
  }
  auto* form = new QFormLayout();
  wording_ = new QComboBox(model_controls_);
  wording_->setObjectName("translationWording");
  fit_to_row(wording_);
  // The enum value travels as an int in the entry's data: the handler casts it back and sync()
  // looks the entry up by it. The order of the entries therefore carries no meaning.
  wording_->addItem(resolve_text(translation_text("translationControls.source"), language_),
                    static_cast<int>(bridge::TranslationWording::source));
  wording_->addItem(resolve_text(translation_text("translationControls.natural"), language_),
                    static_cast<int>(bridge::TranslationWording::natural));
  form->addRow(
      text_label(translation_text("translationControls.wording"), language_, model_controls_),
      wording_);
  controls->addLayout(form);
  // A widget of its own, so that the region's label and box are hidden together.
  region_row_ = new QWidget(model_controls_);
  auto* region_form = new QFormLayout(region_row_);
  region_form->setContentsMargins(0, 0, 0, 0);
  region_ = new QComboBox(region_row_);
  region_->setObjectName("translationRegion");
  fit_to_row(region_);
  region_->addItem(resolve_text(translation_text("translationControls.unspecified"), language_),
                   static_cast<int>(bridge::EnglishVariant::unspecified));
  region_->addItem(resolve_text(translation_text("translationControls.uS"), language_),
                   static_cast<int>(bridge::EnglishVariant::united_states));
  region_->addItem(resolve_text(translation_text("translationControls.uK"), language_),
                   static_cast<int>(bridge::EnglishVariant::united_kingdom));
  region_form->addRow(
      text_label(translation_text("translationControls.region"), language_, region_row_), region_);
  controls->addWidget(region_row_);
  controls->addWidget(
      translation_caption(translation_text("translationControls.preserve"), language_, this));
  layout->addWidget(model_controls_);

  connect(wording_, &QComboBox::activated, this, [this](int index) {
    bridge::TranslationOptions options = read_();
    options.wording = static_cast<bridge::TranslationWording>(wording_->itemData(index).toInt());
    write_(options);
    sync();
  });
  connect(region_, &QComboBox::activated, this, [this](int index) {
    bridge::TranslationOptions options = read_();
    options.english_variant = static_cast<bridge::EnglishVariant>(region_->itemData(index).toInt());
    write_(options);
    sync();
  });
  label_form_fields(this);
}

void TranslationOptionsView::show_for(bridge::RecognitionLanguage target, bool native,
                                      const std::vector<bridge::TranslationStyle>& styles) {
  // The ids are compared in order, so the same styles in another order count as a new list too.
  std::vector<std::string> ids;
  for (const auto& style : styles) ids.push_back(style.id);
  // Only a new target, translator or list of style ids makes the options valid again: a renamed
  // style leaves them alone.
  const bool normalize = !shown_ || target != target_ || native != native_ || ids != style_ids_;
  // The comparison above needs the former values, so they are replaced only from here on.
  shown_ = true;
  target_ = target;
  native_ = native;
  styles_ = styles;
  style_ids_ = std::move(ids);
  // Has to come before sync(), which reads the options again and so shows the normalized ones.
  if (normalize) write_(normalized_translation_options(read_(), target_, native_, styles_));
  sync();
}

// Redraws every control from a single read of the options. translation_select() and show_styles()
// block their boxes' signals, so a redraw never writes anything back.
void TranslationOptionsView::sync() {
  const bridge::TranslationOptions options = read_();
  native_note_->setVisible(native_);
  model_controls_->setVisible(!native_);
  if (style_) style_->show_styles(options.style_id, target_, styles_);
  translation_select(wording_, static_cast<int>(options.wording));
  // The region is offered only for English, but its box is set below even while hidden, so it is
  // right as soon as the row appears.
  region_row_->setVisible(target_ == bridge::RecognitionLanguage::english);
  translation_select(region_, static_cast<int>(options.english_variant));
}

TranslationContextView::TranslationContextView(DisplayLanguage language, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* hint_label = text_label(translation_text("translationControls.hint"), language, this);
  layout->addWidget(hint_label);
  hint_ = translation_field(this);
  hint_->setObjectName("translationHint");
  label_control(hint_label, hint_);
  layout->addWidget(hint_);
  layout->addWidget(
      translation_caption(translation_text("translationControls.hintDescription"), language, this));
  QLabel* additional_label =
      text_label(translation_text("translationControls.additional"), language, this);
  layout->addWidget(additional_label);
  additional_ = translation_field(this);
  additional_->setObjectName("translationAdditionalInstruction");
  label_control(additional_label, additional_);
  layout->addWidget(additional_);
  too_long_ = text_label(translation_text("translationControls.tooLong"), language, this);
  too_long_->setObjectName("translationContextTooLong");
  too_long_->setWordWrap(true);
  QPalette red = too_long_->palette();
  red.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
  too_long_->setPalette(red);
  layout->addWidget(too_long_);
  // Both fields share one handler, and context() collects both texts, so each report carries the
  // whole context and not just the edited half. The warning is updated even while syncing_ mutes
  // on_change.
  for (QPlainTextEdit* field : {hint_, additional_}) {
    connect(field, &QPlainTextEdit::textChanged, this, [this] {
      update_warning();
      if (!syncing_ && on_change) on_change(context());
    });
  }
  // No textChanged has fired yet, so the warning's first visibility is settled here.
  update_warning();
}

void TranslationContextView::show_context(const bridge::TranslationContext& context) {
  syncing_ = true;
  // A field is written only when its text differs. setPlainText puts the cursor back at the start
  // and clears the undo history, which would disturb typing whenever the owner passes the user's
  // own edit back.
  if (hint_->toPlainText().toStdString() != context.hint) {
    hint_->setPlainText(QString::fromStdString(context.hint));
  }
  if (additional_->toPlainText().toStdString() != context.additional_instruction) {
    additional_->setPlainText(QString::fromStdString(context.additional_instruction));
  }
  // setPlainText emits textChanged before it returns, so the flag can be lowered right after the
  // last call.
  syncing_ = false;
  update_warning();
}

bridge::TranslationContext TranslationContextView::context() const {
  return {hint_->toPlainText().toStdString(), additional_->toPlainText().toStdString()};
}

void TranslationContextView::update_warning() {
  too_long_->setVisible(translation_context_too_long(context()));
}

}  // namespace pellix::app

#include "moc_translation_views.cpp"
