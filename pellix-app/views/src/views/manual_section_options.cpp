/*
 * Keeps the composer's buttons and its one open popover in step with the model's settings.
 * sync_composer() derives visibility and texts from the settings, the styles and the draft's
 * context, and closes a popover that no longer fits through open_popover(), which ends in sync().
 * It then has follow_translation_options() compare the present language, translator and style ids
 * with the key that normalize_options() stored, and normalize again when they differ.
 */
#include "views/manual_section.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QToolButton>

#include "models/app_model.h"
#include "models/manual_composer.h"
#include "models/translation_style_rules.h"
#include "views/text.h"

namespace pellix::app {

// The key is stored before the model is called, so a follow_translation_options() reached during
// that call finds it equal and does not normalize again.
void ManualSection::normalize_options() {
  const ManualComposerSettings& settings = model_.settings();
  std::vector<std::string> ids;
  for (const auto& style : app_.analysis().translation_styles()) ids.push_back(style.id);
  normalized_for_ = std::tuple(static_cast<int>(settings.language),
                               settings.translation_inference.provider == "apple", std::move(ids));
  model_.normalize_translation_options(app_.analysis().translation_styles());
}

void ManualSection::open_popover(std::optional<ManualInputPopover> popover) {
  // Outdates the open frame's close callback before close() can run it. From 0, a first open
  // captures 2; the next open moves to 3, so the callback holding 2 returns early, and the new
  // frame captures 4.
  ++popover_generation_;
  if (QFrame* open = popover_frame_) {
    popover_frame_ = nullptr;
    open->close();
  }
  popover_.reset();
  if (popover) {
    QWidget* anchor = settings_;
    if (*popover == ManualInputPopover::style) anchor = style_;
    if (*popover == ManualInputPopover::context) anchor = context_;
    if (*popover == ManualInputPopover::import_help) anchor = import_help_;
    const QPointer<ManualSection> self(this);
    const std::uint64_t generation = ++popover_generation_;
    popover_ = popover;
    // A frame that goes after another took its place, or while the section itself goes, changes
    // nothing.
    popover_frame_ = open_manual_popover(*popover, app_, language_, anchor, [self, generation] {
      if (!self || self->popover_generation_ != generation) return;
      self->popover_.reset();
      self->popover_frame_ = nullptr;
      self->sync();
    });
  }
  sync();
}

void ManualSection::sync_composer() {
  const ManualComposerSettings& settings = model_.settings();
  const AnalysisModel& analysis = app_.analysis();
  const bool native = settings.translation_inference.provider == "apple";
  // The on-device translator has no styles and takes no context.
  const bool shows_style = settings.operation != ManualOperation::summary && !native;
  style_->setVisible(shows_style);
  input_label_->setVisible(!shows_style);
  context_->setVisible(shows_style);
  const std::string& style_id = settings.translation_options.style_id;
  // A style id missing from the list stands in as its own name.
  std::string stored_name = style_id;
  for (const auto& style : analysis.translation_styles()) {
    if (style.id == style_id) stored_name = style.name;
  }
  style_->setText(translation_style_name(style_id, stored_name, language_) + QStringLiteral(" ▾"));
  style_->setAccessibleDescription(translation_style_name(style_id, stored_name, language_));
  style_->setProperty(kDataProperty, true);
  const bridge::TranslationContext& context = model_.session().translation_context();
  const auto blank = [](const std::string& text) {
    return QString::fromStdString(text).trimmed().isEmpty();
  };
  set_text(context_,
           text_ref("Manual", blank(context.hint) && blank(context.additional_instruction)
                                  ? "manual.addContext"
                                  : "manual.contextAdded"),
           language_);
  const QString summary = manual_settings_summary(settings, analysis.targets(), language_);
  // The button's text is cut to 170 pixels; the tooltip and the accessible description keep the
  // whole summary.
  settings_->setText(settings_->fontMetrics().elidedText(summary, Qt::ElideMiddle, 170));
  settings_->setProperty(kDataProperty, true);
  settings_->setToolTip(resolve_text(text_ref("Manual", "manual.analysisSettings"), language_) +
                        QStringLiteral(": ") + summary);
  settings_->setAccessibleDescription(summary);
  // A negative value means no operation has been shown yet, so the first pass closes nothing. The
  // new value is recorded before open_popover(), whose sync() could otherwise see the same change
  // again.
  if (static_cast<int>(settings.operation) != shown_operation_) {
    const bool first = shown_operation_ < 0;
    shown_operation_ = static_cast<int>(settings.operation);
    if (!first && popover_) open_popover(std::nullopt);
  }
  if (native &&
      (popover_ == ManualInputPopover::style || popover_ == ManualInputPopover::context)) {
    open_popover(std::nullopt);
  }
  follow_translation_options();
  fit_composer();
}

void ManualSection::follow_translation_options() {
  // The options follow the target, the translator and the styles there are.
  const ManualComposerSettings& settings = model_.settings();
  const bool native = settings.translation_inference.provider == "apple";
  std::vector<std::string> ids;
  for (const auto& style : app_.analysis().translation_styles()) ids.push_back(style.id);
  // Does nothing until normalize_options() has run once. Changing between two providers other than
  // "apple" leaves the key equal, while an added, removed or reordered style changes it.
  if (normalized_for_ &&
      *normalized_for_ != std::tuple(static_cast<int>(settings.language), native, ids)) {
    normalize_options();
  }
}

}  // namespace pellix::app
