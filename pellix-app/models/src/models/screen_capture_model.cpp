#include "models/screen_capture_model.h"

#include <algorithm>

#include <QPointer>

#include <QCoro/QCoroFuture>

namespace pellix::app {
namespace {

const QString kMicrophone = QStringLiteral("screen.microphone");
const QString kRecordingMicrophone = QStringLiteral("recording.microphone");
const QString kScreenshotTarget = QStringLiteral("screen.screenshot.target");
const QString kVideoTarget = QStringLiteral("screen.video.target");
const QString kLegacyTarget = QStringLiteral("screen.target");
const QString kAudio = QStringLiteral("screen.audio");
const QString kAnalysis = QStringLiteral("screen.analysis");

constexpr const char* kScreenshotNames[] = {"region", "display"};
constexpr const char* kVideoNames[] = {"region", "window", "application"};
constexpr const char* kAudioNames[] = {"none", "microphone", "system", "both"};

// Matching is exact: "Display" is no display.
template <class E, std::size_t N>
std::optional<E> named(const QString& text, const char* const (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One bad member costs only itself: each stored member is laid over the defaults in turn and kept
// while the settings still read, so an unknown scope does not take the chosen language and
// providers with it (and the write-back then keeps them). An object in another spelling (the
// engine's) is not these settings at all, even where a member's name happens to match.
std::optional<bridge::ScreenSettings> restored_settings(const nlohmann::json& stored) {
  if (!stored.is_object()) return std::nullopt;
  constexpr auto keys = bridge::SettingsKeys::stored;
  const auto defaults = bridge::default_screen_settings_record();
  auto merged = bridge::to_json(defaults, keys);
  const auto engine = bridge::to_json(defaults, bridge::SettingsKeys::engine);
  bool stored_spelling = false;
  for (const auto& [name, value] : stored.items()) {
    stored_spelling = stored_spelling || (merged.contains(name) && !engine.contains(name));
  }
  if (!stored_spelling) return std::nullopt;
  for (const auto& [name, value] : stored.items()) {
    auto attempt = merged;
    attempt[name] = value;
    if (bridge::screen_settings_from(attempt, keys)) merged = std::move(attempt);
  }
  auto read = bridge::screen_settings_from(merged, keys);
  if (!read) return std::nullopt;
  return std::move(*read);
}

TextRef source_unavailable() { return text_ref("Screen", "screenControls.sourceUnavailable"); }
TextRef load_failed() { return text_ref("Screen", "screenView.failure"); }

struct Progress {
  std::uint64_t revision = 0;
  std::vector<std::string> attempts;
};

bridge::EngineResult<Progress> progress_from(const nlohmann::json& document) {
  const auto malformed = [] {
    return std::unexpected(bridge::EngineFailure::failed("Malformed AI progress"));
  };
  if (!document.is_object()) return malformed();
  const auto revision = document.find("revision");
  const auto previews = document.find("previews");
  if (revision == document.end() || !revision->is_number_unsigned() ||
      previews == document.end() || !previews->is_array()) {
    return malformed();
  }
  Progress progress{revision->get<std::uint64_t>(), {}};
  for (const auto& preview : *previews) {
    const auto attempt = preview.is_object() ? preview.find("attempt_id") : preview.end();
    if (attempt == preview.end() || !attempt->is_string()) return malformed();
    progress.attempts.push_back(attempt->get<std::string>());
  }
  return progress;
}

std::optional<nlohmann::json> result_at(const nlohmann::json& document, const char* key) {
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return std::nullopt;
  return *found;
}

}  // namespace

bridge::EngineResult<ScreenSnapshot> screen_snapshot_from(const nlohmann::json& document) {
  if (!document.is_object() || !document.contains("item") || !document.contains("progress")) {
    return std::unexpected(bridge::EngineFailure::failed("Malformed screen snapshot"));
  }
  auto item = bridge::decode_capture_item(document["item"].dump());
  if (!item) return std::unexpected(std::move(item.error()));
  auto progress = progress_from(document["progress"]);
  if (!progress) return std::unexpected(std::move(progress.error()));
  ScreenSnapshot snapshot;
  snapshot.item = std::move(*item);
  snapshot.translation = result_at(document, "translation");
  snapshot.progress_revision = progress->revision;
  snapshot.progress_attempts = std::move(progress->attempts);
  snapshot.progress = document["progress"];
  snapshot.document = result_at(document, "document");
  snapshot.current_summary = result_at(document, "current_summary");
  snapshot.cumulative_summary = result_at(document, "cumulative_summary");
  return snapshot;
}

bridge::ScreenSettings apply_settings_rule(bridge::ScreenSettings settings) {
  if (settings.translation_inference.provider == "apple" &&
      settings.translation_options != bridge::TranslationOptions{}) {
    settings.translation_options = bridge::TranslationOptions{};
  }
  return settings;
}

ScreenCaptureModel::ScreenCaptureModel(SettingsStore preferences, CapturePreview* preview,
                                       QObject* parent)
    : ObservedModel(parent), preferences_(std::move(preferences)), preview_(preview) {
  // Read without notifying and without writing back: the microphone is the screen's own
  // choice, or the recording section's until the screen section has one.
  microphone_uid_ = preferences_.string(kMicrophone)
                        .value_or(preferences_.string(kRecordingMicrophone).value_or(QString()))
                        .toStdString();
  set_screenshot_target(named<ScreenshotTargetMode>(
                            preferences_.string(kScreenshotTarget).value_or(QString()),
                            kScreenshotNames)
                            .value_or(ScreenshotTargetMode::region));
  // The older single target key counts only when the video key gives nothing.
  const QString video = preferences_.string(kVideoTarget)
                            .value_or(preferences_.string(kLegacyTarget).value_or(QString()));
  set_video_target(named<VideoTargetMode>(video, kVideoNames).value_or(VideoTargetMode::region));
  set_screen_audio(named<bridge::ScreenAudio>(preferences_.string(kAudio).value_or(QString()),
                                              kAudioNames)
                       .value_or(bridge::ScreenAudio::none));
  if (const auto stored = preferences_.string(kAnalysis)) {
    const auto parsed = nlohmann::json::parse(stored->toStdString(), nullptr, false);
    if (auto read = restored_settings(parsed)) set_settings(std::move(*read));
  }
  loading_preferences_ = false;
  save_preferences();
}

void ScreenCaptureModel::set_screenshot_target(ScreenshotTargetMode target) {
  assign(screenshot_target_, target);
  save_preferences();
}

void ScreenCaptureModel::set_video_target(VideoTargetMode target) {
  assign(video_target_, target);
  save_preferences();
}

void ScreenCaptureModel::set_screen_audio(bridge::ScreenAudio audio) {
  assign(screen_audio_, audio);
  save_preferences();
}

void ScreenCaptureModel::set_settings(bridge::ScreenSettings settings) {
  assign(settings_, apply_settings_rule(std::move(settings)));
  save_preferences();
}

void ScreenCaptureModel::set_microphone_uid(std::string uid) {
  assign(microphone_uid_, std::move(uid));
  preferences_.set(kMicrophone, QString::fromStdString(microphone_uid_));
}

void ScreenCaptureModel::save_preferences() {
  if (loading_preferences_) return;
  preferences_.set(kScreenshotTarget,
                   QString::fromLatin1(kScreenshotNames[static_cast<int>(screenshot_target_)]));
  preferences_.set(kVideoTarget, QString::fromLatin1(kVideoNames[static_cast<int>(video_target_)]));
  preferences_.set(kAudio, QString::fromLatin1(kAudioNames[static_cast<int>(screen_audio_)]));
  preferences_.set(kAnalysis, QString::fromStdString(
                                  bridge::to_json(settings_, bridge::SettingsKeys::stored).dump()));
}

void ScreenCaptureModel::attach(bridge::EngineClient* client) {
  client_ = client;
  preview_->attach(client);
  assign(is_ready_, client != nullptr);
}

void ScreenCaptureModel::set_issue(std::optional<PresentationIssue>& field,
                                   std::optional<PresentationIssue> issue) {
  field = std::move(issue);
  emit changed();
}

bool ScreenCaptureModel::can_capture() const {
  return is_ready_ && !closing_ && video_phase_ == ScreenCapturePhase::idle && !is_stopping_ &&
         screenshot_phase_ == ScreenCapturePhase::idle && !is_cancelling_screenshot_;
}

bool ScreenCaptureModel::can_analyze_current_screen() const {
  return is_ready_ && !closing_ && active_screen_id_ && video_phase_ == ScreenCapturePhase::idle &&
         !is_stopping_ && !is_acquiring_current_screen_ &&
         (settings_.include_source_text || settings_.translate || settings_.summarize);
}

QCoro::Task<> ScreenCaptureModel::refresh_status() {
  // The status comes from the screen capture coordinator, which this build does not have: no
  // capture ever runs, so there is nothing to copy.
  co_return;
}

QCoro::Task<> ScreenCaptureModel::take_screenshot() {
  if (!can_capture()) co_return;
  set_issue(screenshot_error_, PresentationIssue{source_unavailable(), std::nullopt});
}

QCoro::Task<> ScreenCaptureModel::start_video() {
  if (!can_capture() || active_screen_id_) co_return;
  set_issue(video_error_, PresentationIssue{source_unavailable(), std::nullopt});
}

QCoro::Task<> ScreenCaptureModel::stop() {
  // A video request under way turns stale; with no capture source no video runs to stop.
  ++video_revision_;
  co_return;
}

QCoro::Task<> ScreenCaptureModel::cancel_screenshot() {
  if (is_cancelling_screenshot_) co_return;
  assign(is_cancelling_screenshot_, true);
  ++screenshot_revision_;
  // No screenshot request outlives its own guards on this build, so none is left to wait for.
  assign(is_cancelling_screenshot_, false);
  co_return;
}

QCoro::Task<> ScreenCaptureModel::stop_for_shutdown() {
  closing_ = true;
  ++screenshot_revision_;
  ++video_revision_;
  auto clearing = preview_->clear();
  co_await clearing;
}

QCoro::Task<> ScreenCaptureModel::reactivate() {
  closing_ = false;
  co_return;
}

QCoro::Task<> ScreenCaptureModel::select_screen(std::optional<std::string> id) {
  if (id == selected_screen_id_) co_return;
  // A read in flight for the old selection is dropped when it answers.
  ++refresh_revision_;
  ++analysis_selection_revision_;
  assign(selected_screen_id_, std::move(id));
  assign(current_translation_context_, TranslationContext{});
  set_issue(current_analysis_error_, std::nullopt);
  snapshot_.reset();
  emit changed();
  assign(displayed_summary_scope_, bridge::SummaryScope::current);
  set_issue(error_, std::nullopt);
  const QPointer<ScreenCaptureModel> self(this);
  auto clearing = preview_->clear();
  co_await clearing;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self || !selected_screen_id_) co_return;
  auto loading = load_snapshot();
  co_await loading;
}

QCoro::Task<> ScreenCaptureModel::load_snapshot() {
  if (!client_ || !selected_screen_id_) co_return;
  const std::string id = *selected_screen_id_;
  const std::uint64_t revision = ++refresh_revision_;
  const QPointer<ScreenCaptureModel> self(this);
  auto reading = client_->screen_snapshot(id);
  auto document = co_await reading;
  if (!self) co_return;
  const bool current = revision == refresh_revision_ && selected_screen_id_ == id;
  bridge::EngineResult<ScreenSnapshot> read =
      document ? screen_snapshot_from(*document)
               : bridge::EngineResult<ScreenSnapshot>(std::unexpected(document.error()));
  if (!read) {
    if (current) set_issue(error_, PresentationIssue::from(read.error(), load_failed()));
    co_return;
  }
  if (!current) co_return;
  // An answer older than the progress shown is stale, whichever capture it belongs to.
  if (snapshot_ && read->progress_revision < snapshot_->progress_revision) co_return;
  if (!snapshot_ && !read->current_summary && read->cumulative_summary) {
    assign(displayed_summary_scope_, bridge::SummaryScope::cumulative);
  }
  snapshot_ = std::move(*read);
  emit changed();
  // The failure of an earlier read is over once a read succeeds.
  if (error_) set_issue(error_, std::nullopt);
}

QCoro::Task<> ScreenCaptureModel::refresh_snapshot() {
  if (!client_ || !selected_screen_id_ || !snapshot_) co_return;
  const std::string id = *selected_screen_id_;
  const QPointer<ScreenCaptureModel> self(this);
  auto reading = client_->ai_progress(id);
  auto progress = co_await reading;
  if (!self || !progress || selected_screen_id_ != id) co_return;
  if (snapshot_ && progress->revision < snapshot_->progress_revision) co_return;
  std::vector<std::string> attempts;
  for (const auto& preview : progress->previews) attempts.push_back(preview.attempt_id);
  bool left = false;
  if (snapshot_) {
    for (const std::string& attempt : snapshot_->progress_attempts) {
      if (std::find(attempts.begin(), attempts.end(), attempt) == attempts.end()) left = true;
    }
  }
  if (!left) {
    if (!snapshot_) co_return;
    snapshot_->progress_revision = progress->revision;
    snapshot_->progress_attempts = std::move(attempts);
    snapshot_->progress = bridge::to_json(*progress);
    emit changed();
    co_return;
  }
  // A job shown as running has finished or gone: its result is in the whole snapshot.
  if (!client_) co_return;
  auto rereading = client_->screen_snapshot(id);
  auto whole = co_await rereading;
  if (!self || !whole || selected_screen_id_ != id) co_return;
  auto read = screen_snapshot_from(*whole);
  if (!read) co_return;
  if (snapshot_ && read->progress_revision < snapshot_->progress_revision) co_return;
  snapshot_ = std::move(*read);
  emit changed();
}

QCoro::Task<> ScreenCaptureModel::forget_capture(std::string id) {
  const QPointer<ScreenCaptureModel> self(this);
  auto clearing = preview_->clear(id);
  co_await clearing;
  if (!self || selected_screen_id_ != id) co_return;
  ++refresh_revision_;
  ++analysis_selection_revision_;
  assign(selected_screen_id_, std::optional<std::string>());
  snapshot_.reset();
  emit changed();
  set_issue(current_analysis_error_, std::nullopt);
  set_issue(error_, std::nullopt);
}

}  // namespace pellix::app
