#include "views/recording_section.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "models/capture_controls.h"
#include "views/issue_view.h"
#include "views/text.h"

namespace pellix::app {
namespace {

QLabel* label(const TextRef& ref, DisplayLanguage language, QWidget* parent) {
  auto* l = new QLabel(parent);
  set_text(l, ref, language);
  return l;
}

QProgressBar* meter(const char* name, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(name);
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setMaximumHeight(8);
  return bar;
}

}  // namespace

RecordingSection::RecordingSection(AppModel& model, DisplayLanguage language, QWidget* parent)
    : QWidget(parent),
      model_(model),
      language_(language),
      list_model_(new RecordingListModel(model.recording(), language, this)) {
  setObjectName("recordingSection");
  auto* root = new QVBoxLayout(this);

  // Source controls.
  auto* controls = new QFormLayout();
  mode_ = new QComboBox(this);
  mode_->setObjectName("recordingModePicker");
  for (RecordingMode mode : kRecordingModes) {
    mode_->addItem(resolve_text(title(mode), language_), QString::fromUtf8(raw_value(mode)));
  }
  tag(mode_, title(RecordingMode::microphone));
  microphone_ = new QComboBox(this);
  microphone_->setObjectName("microphonePicker");
  policy_ = new QComboBox(this);
  policy_->setObjectName("disconnectPolicyPicker");
  for (MicrophoneDisconnectPolicy policy : kDisconnectPolicies) {
    policy_->addItem(resolve_text(title(policy), language_), QString::fromUtf8(raw_value(policy)));
  }
  tag(policy_, title(MicrophoneDisconnectPolicy::choose_again));
  controls->addRow(label(text_ref("Recording", "captureControls.source.label"), language_, this),
                   mode_);
  controls->addRow(
      label(text_ref("Recording", "captureControls.microphone.label"), language_, this),
      microphone_);
  controls->addRow(
      label(text_ref("Recording", "captureControls.disconnectPolicy.label"), language_, this),
      policy_);
  root->addLayout(controls);

  // Live meters.
  auto* meters = new QFormLayout();
  microphone_level_ = meter("microphoneLevel", this);
  system_level_ = meter("systemLevel", this);
  meters->addRow(label(title(AudioSource::microphone), language_, this), microphone_level_);
  meters->addRow(label(title(AudioSource::system_audio), language_, this), system_level_);
  root->addLayout(meters);
  elapsed_ = new QLabel(this);
  elapsed_->setObjectName("elapsedLabel");
  warning_ = new QLabel(this);
  warning_->setObjectName("captureWarning");
  warning_->setWordWrap(true);
  warning_->setStyleSheet("color: #e65100;");
  issue_ = new IssueView(language_, this);
  issue_->setObjectName("recordingIssue");
  root->addWidget(elapsed_);
  root->addWidget(warning_);
  root->addWidget(issue_);

  // The list, or its empty state.
  content_ = new QStackedWidget(this);
  auto* empty = new QWidget(content_);
  empty->setObjectName("recordingEmptyState");
  auto* empty_layout = new QVBoxLayout(empty);
  auto* empty_title = label(text_ref("Workspace", "workspace.noAudio"), language_, empty);
  empty_title->setObjectName("emptyTitle");
  auto* empty_description =
      label(text_ref("Workspace", "workspace.noAudioDescription"), language_, empty);
  empty_title->setAlignment(Qt::AlignCenter);
  empty_description->setAlignment(Qt::AlignCenter);
  empty_description->setWordWrap(true);
  empty_layout->addStretch();
  empty_layout->addWidget(empty_title);
  empty_layout->addWidget(empty_description);
  empty_layout->addStretch();
  auto* split = new QSplitter(content_);
  list_ = new QListView(split);
  list_->setObjectName("recordingList");
  list_->setModel(list_model_);
  auto* detail = new QWidget(split);
  detail->setObjectName("recordingDetail");
  auto* detail_layout = new QVBoxLayout(detail);
  detail_title_ = new QLabel(detail);
  detail_title_->setObjectName("recordingTitle");
  detail_subtitle_ = new QLabel(detail);
  detail_subtitle_->setObjectName("recordingSubtitle");
  tracks_ = new QWidget(detail);
  tracks_->setObjectName("recordingTracks");
  tracks_layout_ = new QVBoxLayout(tracks_);
  stop_playback_ = new QPushButton(detail);
  stop_playback_->setObjectName("stopPlayback");
  set_text(stop_playback_, text_ref("Recording", "playerControls.stop"), language_);
  detail_layout->addWidget(detail_title_);
  detail_layout->addWidget(detail_subtitle_);
  detail_layout->addWidget(tracks_);
  detail_layout->addWidget(stop_playback_);
  detail_layout->addStretch();
  content_->addWidget(empty);
  content_->addWidget(split);
  root->addWidget(content_, 1);

  // Wiring: the user's choices go to the model, which saves or applies them.
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    const auto mode = recording_mode_from_raw(mode_->itemData(index).toString().toStdString());
    if (!mode) return;
    model_.recording().set_mode(*mode);
    model_.recording().selection_changed();
  });
  connect(microphone_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    model_.recording().set_microphone_uid(microphone_->itemData(index).toString().toStdString());
    model_.recording().selection_changed();
  });
  connect(policy_, &QComboBox::activated, this, [this](int index) {
    if (syncing_) return;
    const auto policy =
        disconnect_policy_from_raw(policy_->itemData(index).toString().toStdString());
    if (!policy) return;
    model_.recording().set_disconnect_policy(*policy);
    model_.recording().save_preferences();
    model_.recording().push_disconnect_policy(*policy);
  });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& current) {
            if (syncing_) return;
            const QString id = list_model_->data(current, RecordingListModel::IdRole).toString();
            model_.workspace().set_selected_recording_id(
                id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString()));
          });
  connect(stop_playback_, &QPushButton::clicked, this, [this] { model_.playback().stop(); });
  connect(&model_, &AppModel::changed, this, &RecordingSection::sync);
  // The list may take the new recordings after this section did: select again once it has.
  connect(list_model_, &QAbstractItemModel::modelReset, this, &RecordingSection::sync);
  sync();
}

void RecordingSection::sync() {
  syncing_ = true;
  const RecordingModel& recording = model_.recording();
  mode_->setCurrentIndex(mode_->findData(QString::fromUtf8(raw_value(recording.mode()))));
  policy_->setCurrentIndex(
      policy_->findData(QString::fromUtf8(raw_value(recording.disconnect_policy()))));
  const auto choices = microphone_choices(recording.microphones(), recording.microphone_uid());
  microphone_->clear();
  for (const MicrophoneChoice& choice : choices) {
    microphone_->addItem(choice.placeholder ? resolve_text(*choice.placeholder, language_)
                                            : QString::fromStdString(choice.name),
                         QString::fromStdString(choice.id));
  }
  if (!choices.empty() && choices.front().placeholder) tag(microphone_, *choices.front().placeholder);
  microphone_->setCurrentIndex(
      microphone_->findData(QString::fromStdString(recording.microphone_uid())));
  microphone_->setEnabled(includes(recording.mode(), AudioSource::microphone));
  const bool busy = recording.is_starting() || recording.is_stopping() || recording.is_changing();
  mode_->setEnabled(!busy);
  microphone_level_->setValue(static_cast<int>(recording.microphone_level() * 1000));
  system_level_->setValue(static_cast<int>(recording.system_level() * 1000));
  set_data_text(elapsed_, format_elapsed(recording.elapsed()));
  set_data_text(warning_, QString::fromStdString(recording.capture_warning().value_or("")));
  warning_->setVisible(recording.capture_warning().has_value());
  issue_->show_issue(recording.error_message());
  content_->setCurrentIndex(recording.recordings().empty() ? 0 : 1);
  const auto& selected = model_.workspace().selected_recording_id();
  const int row = selected ? list_model_->row_of(*selected) : -1;
  if (list_->currentIndex().row() != row) {
    list_->setCurrentIndex(row >= 0 ? list_model_->index(row) : QModelIndex());
  }
  syncing_ = false;
  sync_detail();
}

void RecordingSection::sync_detail() {
  const auto& selected = model_.workspace().selected_recording_id();
  const bridge::RecordingSnapshot* recording = nullptr;
  for (const auto& candidate : model_.recording().recordings()) {
    if (selected && candidate.id == *selected) recording = &candidate;
  }
  set_data_text(detail_title_, recording ? QString::fromStdString(recording->title) : QString());
  set_data_text(detail_subtitle_, recording ? recording_subtitle(*recording, language_) : QString());
  // One play button per saved track, rebuilt only when the tracks change.
  const QString signature = recording
                                ? QString::fromStdString(recording->id) + QString::number(recording->tracks.size())
                                : QString();
  if (tracks_->property("signature").toString() != signature) {
    tracks_->setProperty("signature", signature);
    while (QLayoutItem* item = tracks_layout_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    if (recording) {
      for (const bridge::SavedTrack& track : recording->tracks) {
        auto* row_widget = new QWidget(tracks_);
        auto* layout = new QHBoxLayout(row_widget);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* name = new QLabel(row_widget);
        set_text(name, title(track.kind), language_);
        auto* play = new QPushButton(row_widget);
        play->setObjectName(QStringLiteral("playTrack-") +
                            QString::fromUtf8(bridge::raw_value(track.kind)));
        set_text(play, text_ref("Recording", "recordingContent.play"), language_);
        const bridge::RecordingSnapshot snapshot = *recording;
        const bridge::TrackKind kind = track.kind;
        connect(play, &QPushButton::clicked, this,
                [this, snapshot, kind] { model_.play_recording(snapshot, kind, 0); });
        layout->addWidget(name);
        layout->addStretch();
        layout->addWidget(play);
        tracks_layout_->addWidget(row_widget);
      }
    }
  }
  const bool playable = recording && !model_.recording().is_busy();
  for (QPushButton* play : tracks_->findChildren<QPushButton*>()) play->setEnabled(playable);
  stop_playback_->setVisible(model_.playback().target().has_value());
}

}  // namespace pellix::app
