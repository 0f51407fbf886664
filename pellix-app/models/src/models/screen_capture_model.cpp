#include "models/screen_capture_model.h"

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

}  // namespace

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
    if (auto read = bridge::screen_settings_from(parsed, bridge::SettingsKeys::stored)) {
      set_settings(std::move(*read));
    }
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

QCoro::Task<> ScreenCaptureModel::select_screen(std::optional<std::string> id) {
  if (id == selected_screen_id_) co_return;
  assign(selected_screen_id_, std::move(id));
  ++snapshot_revision_;
  assign(snapshot_, std::optional<ScreenSnapshot>());
  assign(displayed_summary_scope_, bridge::SummaryScope::current);
  const QPointer<ScreenCaptureModel> self(this);
  auto clearing = preview_->clear();
  co_await clearing;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self) co_return;
  auto loading = load_snapshot();
  co_await loading;
}

QCoro::Task<> ScreenCaptureModel::load_snapshot() {
  const std::uint64_t revision = ++snapshot_revision_;
  if (!client_ || !selected_screen_id_) {
    assign(snapshot_, std::optional<ScreenSnapshot>());
    co_return;
  }
  const std::string id = *selected_screen_id_;
  const QPointer<ScreenCaptureModel> self(this);
  auto reading = client_->capture_items();
  auto items = co_await reading;
  if (!self || revision != snapshot_revision_ || !items) co_return;
  std::optional<ScreenSnapshot> found;
  for (auto& item : *items) {
    if (item.id == id) found = ScreenSnapshot{std::move(item), std::nullopt};
  }
  assign(snapshot_, std::move(found));
}

}  // namespace pellix::app
