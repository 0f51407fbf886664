/*
 * Fills a set of combo boxes and captions from one content value, worked out afresh each time
 * something changes. A pick goes through the owner's read, then choose_provider or choose_model
 * (or a direct edit of the effort or speed), then the owner's write, and ends in sync(), which
 * fills the boxes again. A change in the analysis model leads to the same sync(). The boxes are
 * thus a view of the owner's selection, and a pick that led to no write goes back to what the
 * owner still holds.
 */
#include "views/inference_picker.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "models/inference_choices.h"
#include "views/accessibility.h"
#include "views/row_fit.h"
#include "views/text.h"

namespace pellix::app {
namespace {

// Replaces the entries; a disabled entry can still be the one shown, and one with a reason
// shows it beside its name.
void inference_fill(QComboBox* box, const std::vector<InferenceChoice>& choices,
                    const std::string& current, DisplayLanguage language,
                    const std::map<std::string, TextRef>& reasons = {}) {
  // Without the blocker, clear(), addItem() and setCurrentIndex() would send index changes out of
  // a half-filled box.
  const QSignalBlocker quiet(box);
  box->clear();
  // Single entries can be disabled through QStandardItemModel, which is what a QComboBox uses by
  // default. With another model the cast gives null and the entries stay enabled.
  auto* items = qobject_cast<QStandardItemModel*>(box->model());
  // Stays -1 when `current` is not among the choices, so the box shows no entry rather than the
  // first one as if it were chosen. With the values a, b, c and `current` b, it ends at 1.
  int shown = -1;
  for (const auto& choice : choices) {
    QString label = choice.text ? resolve_text(*choice.text, language) : choice.verbatim;
    if (const auto reason = reasons.find(choice.value); reason != reasons.end()) {
      label += QStringLiteral(" — ") + resolve_text(reason->second, language);
    }
    box->addItem(label, QString::fromStdString(choice.value));
    if (items) items->item(box->count() - 1)->setEnabled(choice.enabled);
    if (choice.value == current) shown = box->count() - 1;
  }
  box->setCurrentIndex(shown);
}

QLabel* inference_caption(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  caption_style(label);
  return label;
}

// Without a reference the label is hidden and keeps its old text, which the next reference
// replaces.
void inference_show_caption(QLabel* label, const std::optional<TextRef>& ref,
                            DisplayLanguage language) {
  label->setVisible(ref.has_value());
  if (ref) set_text(label, *ref, language);
}

// Reads back the value that inference_fill stored as the entry's data, never the label, which is
// translated and may carry a reason. An index without an entry gives an empty string.
std::string inference_value(QComboBox* box, int index) {
  return box->itemData(index).toString().toStdString();
}

}  // namespace

InferencePicker::InferencePicker(const TextRef& title, AnalysisModel& analysis,
                                 records::AIKind kind, Read read, Write write,
                                 DisplayLanguage language, QWidget* parent)
    : QWidget(parent),
      analysis_(analysis),
      kind_(kind),
      read_(std::move(read)),
      write_(std::move(write)),
      language_(language) {
  setObjectName("inferencePicker");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  rows_ = new QFormLayout();
  rows_->setContentsMargins(0, 0, 0, 0);
  provider_ = new QComboBox(this);
  provider_->setObjectName("inferenceProvider");
  // Kept beside the form because share_label_column measures and widens these two labels later.
  row_labels_ = {text_label(title, language_, this),
                 text_label(text_ref("Inference", "provider.model"), language_, this)};
  rows_->addRow(row_labels_[0], provider_);
  model_ = new QComboBox(this);
  model_->setObjectName("inferenceModel");
  // A provider with its reason, or a model's long name, shows cut rather than widen the page.
  fit_to_row(provider_);
  fit_to_row(model_);
  rows_->addRow(row_labels_[1], model_);
  layout->addLayout(rows_);

  advanced_toggle_ = new QToolButton(this);
  advanced_toggle_->setObjectName("inferenceAdvanced");
  advanced_toggle_->setCheckable(true);
  advanced_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  advanced_toggle_->setArrowType(Qt::RightArrow);
  advanced_toggle_->setAutoRaise(true);
  set_text(advanced_toggle_, text_ref("Settings", "settings.advanced"), language_);
  layout->addWidget(advanced_toggle_);
  advanced_ = new QWidget(this);
  advanced_->setVisible(false);
  auto* advanced = new QFormLayout(advanced_);
  advanced->setContentsMargins(16, 0, 0, 0);
  effort_ = new QComboBox(advanced_);
  effort_->setObjectName("inferenceEffort");
  fit_to_row(effort_);
  effort_label_ = text_label(text_ref("Inference", "provider.effort"), language_, advanced_);
  advanced->addRow(effort_label_, effort_);
  // The speed box, the reason and the usage note share this parent, so sync() shows or hides them
  // with one call.
  speed_group_ = new QWidget(advanced_);
  auto* speed_layout = new QVBoxLayout(speed_group_);
  speed_layout->setContentsMargins(0, 0, 0, 0);
  auto* speed_row = new QFormLayout();
  speed_ = new QComboBox(speed_group_);
  speed_->setObjectName("inferenceSpeed");
  fit_to_row(speed_);
  speed_row->addRow(text_label(text_ref("Inference", "provider.speed"), language_, speed_group_),
                    speed_);
  speed_layout->addLayout(speed_row);
  fast_reason_ = inference_caption(speed_group_);
  fast_reason_->setObjectName("inferenceFastReason");
  speed_layout->addWidget(fast_reason_);
  QLabel* usage = inference_caption(speed_group_);
  set_text(usage, text_ref("Inference", "provider.fast.usage"), language_);
  speed_layout->addWidget(usage);
  advanced->addRow(speed_group_);
  layout->addWidget(advanced_);
  remote_ = inference_caption(this);
  remote_->setObjectName("inferenceRemoteCaption");
  layout->addWidget(remote_);
  status_ = inference_caption(this);
  status_->setObjectName("inferenceModelStatus");
  layout->addWidget(status_);
  unavailable_ = inference_caption(this);
  unavailable_->setObjectName("inferenceModelsUnavailable");
  set_text(unavailable_, text_ref("Inference", "provider.modelsUnavailable"), language_);
  layout->addWidget(unavailable_);

  set_accessible_role(advanced_toggle_, AccessibleRole::disclosure);
  label_form_fields(this);

  connect(advanced_toggle_, &QToolButton::toggled, this, [this](bool open) {
    advanced_toggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    advanced_->setVisible(open);
  });
  // QComboBox sends activated for the user's pick, even of the entry already shown, and not for
  // setCurrentIndex(), so a refill does not arrive here.
  connect(provider_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    // An empty result means nothing is written. The sync() below still runs, because the box
    // already shows the entry picked and has to return to the selection in force.
    auto chosen = choose_provider(read_(), inference_value(provider_, index), analysis_.providers(),
                                  analysis_.targets(), kind_);
    if (chosen) write_(*chosen);
    sync();
  });
  connect(model_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    auto chosen = choose_model(read_(), inference_value(model_, index), analysis_.providers(),
                               analysis_.targets(), kind_);
    if (chosen) write_(*chosen);
    sync();
  });
  connect(effort_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    // Starts from the owner's whole selection, so the fields other than the effort go back as they
    // were read.
    bridge::InferenceSelection selection = read_();
    selection.effort = inference_value(effort_, index);
    write_(selection);
    sync();
  });
  connect(speed_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    bridge::InferenceSelection selection = read_();
    // A value other than "fast" counts as standard, so an entry added to this box needs a case
    // here as well.
    selection.speed = inference_value(speed_, index) == "fast" ? bridge::InferenceSpeed::fast
                                                               : bridge::InferenceSpeed::standard;
    write_(selection);
    sync();
  });
  // The model is held by reference and must outlive the picker. The first fill follows directly,
  // since the boxes are still empty here.
  connect(&analysis_, &AnalysisModel::changed, this, &InferencePicker::sync);
  sync();
}

void InferencePicker::sync() {
  // Stays set across the four fills, and the handlers return at once while it is. It is cleared on
  // the last line, so an early return added in between would leave the picker ignoring the user's
  // picks.
  syncing_ = true;
  const bridge::InferenceSelection selection = read_();
  const InferencePickerContent content =
      inference_picker_content(selection, analysis_.providers(), analysis_.targets(), kind_);
  inference_fill(provider_, content.providers, content.provider, language_,
                 content.provider_reasons);
  inference_fill(model_, content.models, content.model, language_);
  advanced_toggle_->setVisible(content.advanced);
  // The toggle keeps its checked state while hidden, so a group that was open comes back open once
  // the content offers it again.
  advanced_->setVisible(content.advanced && advanced_toggle_->isChecked());
  effort_label_->setVisible(!content.efforts.empty());
  effort_->setVisible(!content.efforts.empty());
  inference_fill(effort_, content.efforts, content.effort, language_);
  speed_group_->setVisible(content.speed_shown);
  // "Fast" is the same word in every language.
  const std::vector<InferenceChoice> speeds = {
      {"standard", text_ref("Inference", "provider.speed.standard"), {}, true},
      {"fast", std::nullopt, QStringLiteral("Fast"), content.fast_enabled}};
  inference_fill(speed_, speeds,
                 selection.speed == bridge::InferenceSpeed::fast ? "fast" : "standard", language_);
  inference_show_caption(fast_reason_, content.fast_reason, language_);
  remote_->setVisible(content.advanced);
  set_text(remote_, content.remote_caption, language_);
  inference_show_caption(status_, content.status_caption, language_);
  unavailable_->setVisible(content.models_unavailable);
  syncing_ = false;
}

void InferencePicker::share_label_column(QFormLayout& form,
                                         std::initializer_list<InferencePicker*> pickers) {
  // Gathers the form's own labels and those of the pickers in one list, so that one width is taken
  // over both.
  QList<QWidget*> labels;
  for (int row = 0; row < form.rowCount(); ++row) {
    const QLayoutItem* item = form.itemAt(row, QFormLayout::LabelRole);
    // A row that spans both columns has no item in the label role, and a label that is a layout
    // has no widget. Both are passed over.
    if (item != nullptr && item->widget() != nullptr) labels.append(item->widget());
  }
  for (const InferencePicker* picker : pickers) {
    picker->rows_->setHorizontalSpacing(form.horizontalSpacing());
    labels.append(picker->row_labels_);
  }
  int width = 0;
  // The widest hint wins: labels that ask for 60, 90 and 75 pixels all get a minimum of 90. This
  // has to run after the labels have their text.
  for (const QWidget* label : labels) width = std::max(width, label->sizeHint().width());
  for (QWidget* label : labels) label->setMinimumWidth(width);
}

}  // namespace pellix::app

#include "moc_inference_picker.cpp"
