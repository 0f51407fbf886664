/*
 * Takes screenshots and videos through a picker and a coordinator, and keeps what the engine knows
 * about the selected capture ready for the views. Requests are coroutines that pick a target,
 * acquire it, then select and reload the new item; after a wait they check a QPointer before
 * touching members, since the model may be gone by then. Stop, cancel and shutdown do not end a
 * request themselves: they raise its revision and invalidate its control, then wait until the
 * request has returned its phase to idle and emitted request_ended. Snapshot reads carry a
 * revision of their own, so an answer for an earlier selection is dropped. Chosen targets, audio
 * and settings are restored in the constructor and written back by the setters.
 */
#include "models/screen_capture_model.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

#include "models/machine_defaults.h"
#include "models/next_emission.h"
#include "records/capture_records.h"
#include "records/codec.h"

namespace pellix::app {
namespace {

// The recording microphone and the single target key are only read here, as fallbacks; this
// section writes its choices under its own keys.
const QString kMicrophone = QStringLiteral("screen.microphone");
const QString kRecordingMicrophone = QStringLiteral("recording.microphone");
const QString kScreenshotTarget = QStringLiteral("screen.screenshot.target");
const QString kVideoTarget = QStringLiteral("screen.video.target");
const QString kLegacyTarget = QStringLiteral("screen.target");
const QString kAudio = QStringLiteral("screen.audio");
const QString kAnalysis = QStringLiteral("screen.analysis");

// Each name stands at the index of its enumerator's value, both when reading and when writing.
// Reordering an enum or one of these lists would silently give stored choices another meaning.
constexpr const char* kScreenshotNames[] = {"region", "display"};
constexpr const char* kVideoNames[] = {"region", "window", "application"};
constexpr const char* kAudioNames[] = {"none", "microphone", "system", "both"};

// Matching is exact: "Display" is no display.
template <class E, std::size_t N>
std::optional<E> named(const QString& text, const char* const (&names)[N]) {
  // The index is cast straight to the enum, so "application" among the video names gives the
  // enumerator of value 2. An empty or unknown text matches nothing, and the callers then fall
  // back to a default.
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
  // Text that was not valid JSON arrives here as a discarded value, which is no object either, so
  // it needs no check of its own.
  if (!stored.is_object()) return std::nullopt;
  constexpr auto keys = bridge::SettingsKeys::stored;
  const auto defaults = unchosen_screen_settings();
  auto merged = bridge::to_json(defaults, keys);
  // Names that both spellings share prove nothing. At least one stored name must exist in the
  // stored spelling and not in the engine's, so an empty object is refused as well.
  const auto engine = bridge::to_json(defaults, bridge::SettingsKeys::engine);
  bool stored_spelling = false;
  for (const auto& [name, value] : stored.items()) {
    stored_spelling = stored_spelling || (merged.contains(name) && !engine.contains(name));
  }
  if (!stored_spelling) return std::nullopt;
  for (const auto& [name, value] : stored.items()) {
    // The member is tried on a copy, so one that makes the settings unreadable is dropped with
    // that copy and merged stays readable for the next. With a bad scope and a good language, the
    // scope keeps its default and the language is taken over.
    auto attempt = merged;
    attempt[name] = value;
    if (bridge::screen_settings_from(attempt, keys)) merged = std::move(attempt);
  }
  auto read = bridge::screen_settings_from(merged, keys);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A request that failed, or a video that captured nothing, is headed by its own kind ("The
// screenshot failed."): nothing of it ran that could have been interrupted.
PresentationIssue request_issue(const CaptureFailure& failure, const char* key) {
  // Only a CaptureError is shown under this heading with its description as the code; other
  // failures are left to PresentationIssue::from.
  if (std::holds_alternative<CaptureError>(failure)) {
    return PresentationIssue::with_code(text_ref("Screen", QString::fromUtf8(key)),
                                        QString::fromStdString(description(failure)));
  }
  return PresentationIssue::from(failure, text_ref("Screen", QString::fromUtf8(key)));
}

TextRef source_unavailable() { return text_ref("Screen", "screenControls.sourceUnavailable"); }
TextRef load_failed() { return text_ref("Screen", "screenView.failure"); }

}  // namespace

// Fails as a whole when the progress or the executions cannot be decoded, so callers get either a
// full snapshot or an error. The document and the results are copied as they are, absent ones
// included.
bridge::EngineResult<ScreenSnapshot> screen_snapshot_from(const records::ScreenSnapshot& read) {
  // The bridge's own forms of the progress and the executions are read from the same records.
  auto progress = bridge::decode_progress(records::write_json(read.progress));
  if (!progress) return std::unexpected(std::move(progress.error()));
  auto executions = bridge::decode_executions(records::write_json(read.executions));
  if (!executions) return std::unexpected(std::move(executions.error()));
  ScreenSnapshot snapshot;
  snapshot.item = bridge::capture_item_from(records::CaptureItem(read.item));
  snapshot.progress = std::move(*progress);
  snapshot.executions = std::move(*executions);
  snapshot.document = read.document;
  snapshot.translation = read.translation;
  snapshot.current_summary = read.current_summary;
  snapshot.cumulative_summary = read.cumulative_summary;
  return snapshot;
}

// Lists the ids of what exists, the document first, and skips what is absent. load_snapshot uses
// the list both to ask for conditions and to discard those of results that have gone.
std::vector<std::string> ScreenSnapshot::artifact_ids() const {
  std::vector<std::string> ids;
  if (document) ids.push_back(document->id);
  for (const auto* result : {&translation, &current_summary, &cumulative_summary}) {
    if (*result) ids.push_back((*result)->id);
  }
  return ids;
}

// Resets the translation options for the one provider named here and leaves other settings
// untouched. Applying it twice changes nothing more, so set_settings can compare its outcome with
// settings that already went through it.
bridge::ScreenSettings apply_settings_rule(bridge::ScreenSettings settings) {
  if (settings.translation_inference.provider == "apple" &&
      settings.translation_options != bridge::TranslationOptions{}) {
    settings.translation_options = bridge::TranslationOptions{};
  }
  return settings;
}

ScreenCaptureModel::ScreenCaptureModel(SettingsStore preferences, CapturePreview* preview,
                                       QObject* parent)
    : ObservedModel(parent),
      preferences_(std::move(preferences)),
      preview_(preview),
      actions_(new AnalysisActionModel(this)) {
  // Views that observe this model also learn of changes in the actions without connecting to them
  // separately.
  connect(actions_, &ObservedModel::changed, this, &ObservedModel::changed);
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
  // A name from the older key is judged by the video names: "window" is taken over, while
  // "display" is not among them and becomes region.
  set_video_target(named<VideoTargetMode>(video, kVideoNames).value_or(VideoTargetMode::region));
  set_screen_audio(named<bridge::ScreenAudio>(preferences_.string(kAudio).value_or(QString()),
                                              kAudioNames)
                       .value_or(bridge::ScreenAudio::none));
  // There are three cases: no value at all, a string, and a value that is not a string. The last
  // two count as a choice already made, and the flag is set before set_settings runs; otherwise
  // defaults equal to the present settings would return early there and never replace the bad
  // value.
  if (preferences_.value(kAnalysis).isUndefined()) {
    // Nothing chosen yet: the defaults follow this machine and are not stored.
  } else if (settings_chosen_ = true; const auto stored = preferences_.string(kAnalysis)) {
    // Exceptions are turned off, so broken text yields a discarded value instead of throwing out
    // of the constructor.
    const auto parsed = nlohmann::json::parse(stored->toStdString(), nullptr, false);
    auto read = restored_settings(parsed);
    // A value that cannot be read is replaced by the defaults, stored in its place.
    set_settings(read ? std::move(*read) : unchosen_screen_settings());
  } else {
    set_settings(unchosen_screen_settings());
  }
  // Until here save_preferences returned at once, which let the setters above restore one choice
  // without overwriting those not yet read. The single save now writes the outcome: a target from
  // the older key moves to the video key, and unknown names are replaced by their defaults. The
  // microphone is not part of it, so one borrowed from the recording section is not stored as this
  // section's own.
  loading_preferences_ = false;
  save_preferences();
}

// Saving writes the whole group of choices, not just this one. The constructor relies on it doing
// nothing while the preferences load.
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

// The rule is applied before the comparison, so a view that writes back options the rule would
// clear still counts as unchanged. Once something has been chosen, equal settings are no longer
// turned away and are saved again.
void ScreenCaptureModel::set_settings(bridge::ScreenSettings settings) {
  bridge::ScreenSettings ruled = apply_settings_rule(std::move(settings));
  // A view writing back what it shows (its controls made to agree) chooses nothing.
  if (!settings_chosen_ && ruled == settings_) return;
  settings_chosen_ = true;
  assign(settings_, std::move(ruled));
  save_preferences();
}

// Stored directly and not by save_preferences, so the screen section gets a microphone of its own
// only when one is set here, and follows the recording section's at each start until then.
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
  // Defaults are not stored: they follow what this machine can run until the user chooses.
  if (!settings_chosen_) return;
  preferences_.set(kAnalysis, QString::fromStdString(
                                  bridge::to_json(settings_, bridge::SettingsKeys::stored).dump()));
}

// A null client detaches: the actions lose their sender, the preview is told, and is_ready_ turns
// false, which blocks new captures and analyses. The client is not owned, and coroutines look at
// client_ again after a wait because it can be detached meanwhile.
void ScreenCaptureModel::attach(bridge::EngineClient* client) {
  client_ = client;
  actions_->send =
      client ? AnalysisActionModel::engine_sender(client) : AnalysisActionModel::Send();
  preview_->attach(client);
  assign(is_ready_, client != nullptr);
}

// The field is one of the model's own issue members, passed by reference. The signal goes out even
// when the issue stays the same.
void ScreenCaptureModel::set_issue(std::optional<PresentationIssue>& field,
                                   std::optional<PresentationIssue> issue) {
  field = std::move(issue);
  emit changed();
}

// Holds back a new request while one of either kind is under way or being ended. A video that is
// already recording does not count, so a screenshot can be taken during it; start_video adds the
// check against a second video.
bool ScreenCaptureModel::can_capture() const {
  return is_ready_ && !closing_ && video_phase_ == ScreenCapturePhase::idle && !is_stopping_ &&
         screenshot_phase_ == ScreenCapturePhase::idle && !is_cancelling_screenshot_;
}

// Needs a running video and at least one wanted output among source text, translation and summary.
// A screenshot in progress does not matter here.
bool ScreenCaptureModel::can_analyze_current_screen() const {
  return is_ready_ && !closing_ && active_screen_id_ && video_phase_ == ScreenCapturePhase::idle &&
         !is_stopping_ && !is_acquiring_current_screen_ &&
         (settings_.include_source_text || settings_.translate || settings_.summarize);
}

void ScreenCaptureModel::set_coordinator(
    std::shared_ptr<platform::screen::ScreenCaptureCoordinating> coordinator) {
  coordinator_ = std::move(coordinator);
  emit changed();
}

void ScreenCaptureModel::set_backend(std::shared_ptr<platform::screen::ScreenBackend> backend) {
  backend_ = std::move(backend);
  assign(capture_system_, backend_ ? std::optional(backend_->kind()) : std::nullopt);
  // Raising the count makes an answer from the previous backend outdated, so it cannot set the
  // offer for the new one, or for none.
  ++window_offer_reads_;
  window_offer_watch_ =
      backend_ ? backend_->watch_window_offer([this] { read_window_offer(); }) : nullptr;
  // What the offer was before the watch began may have changed already.
  if (window_offer_watch_) read_window_offer();
}

// The question is asked on a pool thread, which holds its own reference to the backend in case it
// is replaced meanwhile. The answer is handled in the model's thread and is dropped if the model
// is gone. Reads are numbered, so if read 4 answers after read 5 was started, its value is
// ignored.
void ScreenCaptureModel::read_window_offer() {
  if (!backend_) return;
  const std::uint64_t read = ++window_offer_reads_;
  QtConcurrent::run([backend = backend_] {
    return backend->captures_windows();
  }).then(this, [this, read](bool captures) {
    if (read == window_offer_reads_) set_captures_windows(captures);
  });
}

// Remembers the failure texts the coordinator still reports, so that refresh_status does not show
// them again after they are cleared here. With "x" remembered, a poll reporting "x" stays quiet,
// while one reporting "y" is shown.
void ScreenCaptureModel::end_issues() {
  if (coordinator_) {
    const platform::screen::ScreenCaptureTelemetry telemetry = coordinator_->telemetry();
    ended_capture_error_ = telemetry.error;
    ended_analysis_error_ = telemetry.analysis_error;
  }
  set_issue(screenshot_error_, std::nullopt);
  set_issue(video_error_, std::nullopt);
  assign(screenshot_needs_permission_, false);
  assign(video_needs_permission_, false);
}

// The phase must be idle before the signal goes out: wait_for_request looks at the phase when it
// wakes and would otherwise go on waiting for a signal that has already passed.
void ScreenCaptureModel::finish_screenshot_request() {
  screenshot_request_.reset();
  assign(screenshot_phase_, ScreenCapturePhase::idle);
  emit request_ended();
}

void ScreenCaptureModel::finish_video_request() {
  video_request_.reset();
  assign(video_phase_, ScreenCapturePhase::idle);
  emit request_ended();
}

// The phase is a reference to the model's member, so each turn sees its present value; a temporary
// must not be passed. The loop is needed because both kinds of request emit the same signal: the
// end of a screenshot wakes a waiter for the video, whose phase may still be acquiring. The model
// is checked first, since the reference is dead once it is gone.
QCoro::Task<> ScreenCaptureModel::wait_for_request(const ScreenCapturePhase& phase) {
  const QPointer<ScreenCaptureModel> self(this);
  while (self && phase != ScreenCapturePhase::idle) {
    co_await next_emission(this, &ScreenCaptureModel::request_ended);
  }
}

QCoro::Task<> ScreenCaptureModel::refresh_status() {
  if (!coordinator_) co_return;
  const platform::screen::ScreenCaptureTelemetry telemetry = coordinator_->telemetry();
  // Compared before the new id is assigned below. Going from item "a" to "b" announces both, from
  // nothing to "b" only "b"; with the same id, only the elapsed time and the failures are updated
  // and no snapshot is read.
  const bool started_or_ended = active_screen_id_ != telemetry.item_id;
  // The capture that ended and the one that started.
  std::vector<std::string> changed;
  if (active_screen_id_) changed.push_back(*active_screen_id_);
  if (telemetry.item_id) changed.push_back(*telemetry.item_id);
  assign(active_screen_id_, telemetry.item_id);
  assign(elapsed_, telemetry.elapsed);
  // The coordinator keeps its last failure until the next start, so it is shown at every poll,
  // until a capture of either kind succeeded after it.
  if (telemetry.error && telemetry.error != ended_capture_error_) {
    set_issue(video_error_,
              PresentationIssue::with_code(text_ref("Screen", "screenControls.videoFailure"),
                                           QString::fromStdString(*telemetry.error)));
  }
  if (telemetry.analysis_error && telemetry.analysis_error != ended_analysis_error_) {
    set_issue(video_error_,
              PresentationIssue::with_code(text_ref("Screen", "aiStatus.failure"),
                                           QString::fromStdString(*telemetry.analysis_error)));
  }
  if (!started_or_ended) co_return;
  // The context was typed for the video that ended and must not go along with the next one's
  // analysis.
  assign(current_translation_context_, TranslationContext{});
  auto reloading = reload_and_announce(true, std::move(changed));
  co_await reloading;
}

// Goes from selecting through acquiring back to idle. Once the phase has left idle, each way out
// with the model still alive must pass finish_screenshot_request, or can_capture stays false and a
// waiting cancel or shutdown does not return.
QCoro::Task<> ScreenCaptureModel::take_screenshot() {
  if (!can_capture()) co_return;
  if (!coordinator_ || !picker_) {
    set_issue(screenshot_error_, PresentationIssue{source_unavailable(), std::nullopt});
    co_return;
  }
  // Identifies this request. Cancelling or shutting down raises the counter, which the stale check
  // after each longer wait compares with this number.
  const std::int64_t revision = ++screenshot_revision_;
  screenshot_request_ = std::make_shared<platform::screen::ScreenRequestControl>();
  const auto control = screenshot_request_;
  const ScreenTargetRequest request = screenshot_target_ == ScreenshotTargetMode::region
                                          ? ScreenTargetRequest::region
                                          : ScreenTargetRequest::display;
  // Copied before the picker opens, like the target mode above, so a change made while the user
  // selects applies to the next screenshot only.
  const bridge::ScreenSettings settings = settings_;
  assign(screenshot_phase_, ScreenCapturePhase::selecting);
  set_issue(screenshot_error_, std::nullopt);
  assign(screenshot_needs_permission_, false);
  const QPointer<ScreenCaptureModel> self(this);
  auto picking = pick_target(request, [this, revision] { return screenshot_stale(revision); },
                             screenshot_error_, "screenControls.screenshotFailure");
  std::optional<platform::screen::TargetPointer> target = co_await picking;
  if (!self) co_return;
  // pick_target has already set the issue if there was one, so only the phase remains to be ended.
  if (!target) co_return finish_screenshot_request();
  assign(screenshot_phase_, ScreenCapturePhase::acquiring);
  auto taking = coordinator_->take_screenshot(*target, settings, control);
  Async<platform::screen::ScreenSnapshotResult> taken = co_await taking;
  if (!self) co_return;
  // A screenshot the coordinator finished after the request went stale stays in the engine,
  // neither announced nor selected.
  if (screenshot_stale(revision)) co_return finish_screenshot_request();
  if (!taken.result) {
    // A cancelled request is not a failure and ends without an issue.
    if (!is_cancelled(taken.result.error())) {
      assign(screenshot_needs_permission_, is_sharing_declined(taken.result.error()));
      set_issue(screenshot_error_,
                request_issue(taken.result.error(), "screenControls.screenshotFailure"));
    }
    co_return finish_screenshot_request();
  }
  // Must come before the analysis failure is set, because it clears screenshot_error_. The
  // screenshot itself succeeded, so earlier failures are over even when its analysis could not
  // start.
  end_issues();
  if (taken.result->analysis_error) {
    set_issue(screenshot_error_,
              PresentationIssue::with_code(text_ref("Screen", "aiStatus.failure"),
                                           QString::fromStdString(*taken.result->analysis_error)));
  }
  const std::string id = taken.result->item.id;
  // The listener is awaited before the id is selected, so it knows the new item by the time the
  // selection changes.
  if (did_create) {
    auto creating = did_create(id);
    co_await creating;
    if (!self) co_return;
  }
  assign(selected_screen_id_, std::optional<std::string>(id));
  auto reloading = reload_and_announce(true, {id});
  co_await reloading;
  if (!self) co_return;
  // The phase stays at acquiring until the reload is done, so no further capture starts while this
  // one is still being announced.
  finish_screenshot_request();
}

// Shared by both kinds of request. An empty result means the request should end, whether the model
// is gone, the request is stale, the user cancelled or the picker failed; only the last sets an
// issue. The stale callback and the error reference both point into the model, so the model must
// be checked before either is used after a wait.
QCoro::Task<std::optional<platform::screen::TargetPointer>> ScreenCaptureModel::pick_target(
    ScreenTargetRequest request, std::function<bool()> stale,
    std::optional<PresentationIssue>& error, const char* failure_key) {
  using Picked = std::optional<platform::screen::TargetPointer>;
  const QPointer<ScreenCaptureModel> self(this);
  if (before_start) {
    auto waiting = before_start();
    co_await waiting;
    if (!self) co_return Picked();
  }
  // before_start may take a while, and a request cancelled in that time must not open the picker
  // at all.
  if (stale()) co_return Picked();
  auto selecting = picker_->select_target(request);
  TargetSelection selection = co_await selecting;
  if (!self || stale()) co_return Picked();
  if (!selection.result) {
    if (!selection.result.error().cancelled()) {
      set_issue(error, PresentationIssue::with_code(
                           text_ref("Screen", QString::fromUtf8(failure_key)),
                           QString::fromStdString(selection.result.error().message)));
    }
    co_return Picked();
  }
  co_return Picked(std::move(*selection.result));
}

// Follows the same path as take_screenshot, with its own phase, revision and control, and also
// refuses while a video is running.
QCoro::Task<> ScreenCaptureModel::start_video() {
  if (!can_capture() || active_screen_id_) co_return;
  if (!coordinator_ || !picker_) {
    set_issue(video_error_, PresentationIssue{source_unavailable(), std::nullopt});
    co_return;
  }
  const std::int64_t revision = ++video_revision_;
  video_request_ = std::make_shared<platform::screen::ScreenRequestControl>();
  // What the request captures is read now: a change while the picker is open is for the next.
  platform::screen::ScreenVideoRequest start;
  start.control = video_request_;
  start.audio = screen_audio_;
  start.microphone_uid = microphone_uid_;
  start.settings = settings_;
  start.shows_cursor = shows_cursor_;
  const ScreenTargetRequest request =
      video_target_ == VideoTargetMode::region
          ? ScreenTargetRequest::region
          : (video_target_ == VideoTargetMode::window ? ScreenTargetRequest::window
                                                      : ScreenTargetRequest::application);
  assign(video_phase_, ScreenCapturePhase::selecting);
  set_issue(video_error_, std::nullopt);
  assign(video_needs_permission_, false);
  const QPointer<ScreenCaptureModel> self(this);
  auto picking = pick_target(request, [this, revision] { return video_stale(revision); },
                             video_error_, "screenControls.videoFailure");
  std::optional<platform::screen::TargetPointer> target = co_await picking;
  if (!self) co_return;
  if (!target) co_return finish_video_request();
  assign(video_phase_, ScreenCapturePhase::acquiring);
  start.target = std::move(*target);
  auto starting = coordinator_->start(std::move(start));
  Async<bridge::CaptureItem> started = co_await starting;
  if (!self) co_return;
  // A capture that started after the request went stale is ended by the stop or shutdown that
  // made it so.
  if (video_stale(revision)) co_return finish_video_request();
  if (!started.result) {
    // A refusal to share is kept in a flag beside the issue, so that a view can tell it from other
    // failures.
    if (!is_cancelled(started.result.error())) {
      assign(video_needs_permission_, is_sharing_declined(started.result.error()));
      set_issue(video_error_, request_issue(started.result.error(), "screenControls.videoFailure"));
    }
    co_return finish_video_request();
  }
  // The polls that ran while the target was chosen showed the last capture's failure again,
  // which the coordinator only forgets at this start: a running capture is not that failure, nor
  // any other earlier one.
  end_issues();
  const std::string id = started.result->id;
  if (did_create) {
    auto creating = did_create(id);
    co_await creating;
    if (!self) co_return;
  }
  assign(selected_screen_id_, std::optional<std::string>(id));
  // refresh_status takes over the new active id and reloads only if that id has changed. An
  // earlier poll may have noticed the change already, before the capture was selected, so the
  // reload below happens in any case.
  auto polling = refresh_status();
  co_await polling;
  if (!self) co_return;
  auto reloading = reload_and_announce(true, {id});
  co_await reloading;
  if (!self) co_return;
  finish_video_request();
}

// Sends the running video's present screen for analysis. The context that was sent is kept for
// comparison: if the user's is still equal to it, it is used up and cleared, and if it was edited
// meanwhile it stays. For the translator that takes no context an empty one is sent, so whatever
// the user typed differs from it and stays too.
QCoro::Task<> ScreenCaptureModel::analyze_current_screen() {
  if (!coordinator_ || !can_analyze_current_screen() || !active_screen_id_) co_return;
  // The active video can change during the wait, so its id is held to decide later whether the
  // answer still concerns what is shown.
  const std::string analyzed_id = *active_screen_id_;
  const bridge::ScreenSettings settings = settings_;
  assign(is_acquiring_current_screen_, true);
  set_issue(current_analysis_error_, std::nullopt);
  assign(displayed_summary_scope_, settings.summary_scope);
  // The on-device translator takes no context: it is neither sent nor used up.
  const TranslationContext sent = settings.translation_inference.provider == "apple"
                                      ? TranslationContext{}
                                      : current_translation_context_;
  const QPointer<ScreenCaptureModel> self(this);
  auto analyzing = coordinator_->analyze_current_screen(
      settings, bridge::TranslationContext{sent.hint, sent.additional_instruction});
  Async<bridge::AnalysisPlanSnapshot> analyzed = co_await analyzing;
  if (!self) co_return;
  if (!analyzed.result) {
    // Once the video stopped, another one runs or the section closes, the failure belongs to
    // nothing the user still looks at.
    const bool shown = !is_cancelled(analyzed.result.error()) && !closing_ && !is_stopping_ &&
                       active_screen_id_ == analyzed_id;
    if (shown) {
      set_issue(
          current_analysis_error_,
          PresentationIssue::from(analyzed.result.error(), text_ref("Screen", "aiStatus.failure")));
    }
    // Lowered on the failure path as well as at the end, since can_analyze_current_screen stays
    // false as long as the flag is set.
    assign(is_acquiring_current_screen_, false);
    co_return;
  }
  // A context edited while the analysis ran is the user's next one and stays.
  if (current_translation_context_ == sent) assign(current_translation_context_, TranslationContext{});
  // The snapshot is read again only when the analysed video is also the selected one; otherwise
  // its change is just announced.
  if (active_screen_id_ == analyzed_id && !closing_) {
    auto reloading = reload_and_announce(selected_screen_id_ == analyzed_id, {analyzed_id});
    co_await reloading;
    if (!self) co_return;
  }
  assign(is_acquiring_current_screen_, false);
}

// Marks a pending request stale before anything is awaited, so a start that completes late does
// not select its capture. A second call while stopping still does this much, then leaves the rest
// to the first.
QCoro::Task<> ScreenCaptureModel::stop() {
  ++video_revision_;
  if (video_request_) video_request_->invalidate();
  // The picker is shared with screenshots. It is cancelled only while the video itself is
  // selecting, so stopping a recording does not close a picker opened for a screenshot.
  if (video_phase_ == ScreenCapturePhase::selecting && picker_) picker_->cancel();
  if (!coordinator_ || is_stopping_) co_return;
  assign(is_stopping_, true);
  const QPointer<ScreenCaptureModel> self(this);
  auto stopping = coordinator_->stop();
  Async<std::optional<bridge::CaptureItem>> stopped = co_await stopping;
  if (!self) co_return;
  if (!stopped.result && !is_cancelled(stopped.result.error())) {
    set_issue(video_error_, request_issue(stopped.result.error(), "screenControls.videoFailure"));
  }
  // The start that was made stale may still be on its way. Waiting for it keeps is_stopping_ set,
  // and so can_capture false, until its phase is idle.
  auto waiting = wait_for_request(video_phase_);
  co_await waiting;
  if (!self) co_return;
  auto polling = refresh_status();
  co_await polling;
  if (!self) co_return;
  // refresh_status reloads only when the active id changed, so the selected capture is read once
  // more to show how it stands after the stop.
  auto loading = load_snapshot();
  co_await loading;
  if (!self) co_return;
  assign(is_stopping_, false);
}

// Works like stop but for the screenshot, and leaves a running video alone. A second call returns
// at once, without waiting for the first.
QCoro::Task<> ScreenCaptureModel::cancel_screenshot() {
  if (is_cancelling_screenshot_) co_return;
  assign(is_cancelling_screenshot_, true);
  ++screenshot_revision_;
  if (screenshot_request_) screenshot_request_->invalidate();
  if (screenshot_phase_ == ScreenCapturePhase::selecting && picker_) picker_->cancel();
  const QPointer<ScreenCaptureModel> self(this);
  if (coordinator_) {
    auto cancelling = coordinator_->cancel_screenshot();
    co_await cancelling;
    if (!self) co_return;
  }
  // The request ends itself once it finds its revision outdated; the flag is lowered only after
  // that, which keeps a new screenshot from overlapping the old one.
  auto waiting = wait_for_request(screenshot_phase_);
  co_await waiting;
  if (!self) co_return;
  assign(is_cancelling_screenshot_, false);
}

QCoro::Task<> ScreenCaptureModel::stop_for_shutdown() {
  // Set before anything is awaited, so no capture or analysis can start during the shutdown. It
  // stays set until reactivate is called.
  closing_ = true;
  if (screenshot_request_) screenshot_request_->invalidate();
  if (video_request_) video_request_->invalidate();
  ++screenshot_revision_;
  ++video_revision_;
  if (picker_) picker_->cancel();
  const QPointer<ScreenCaptureModel> self(this);
  if (coordinator_) {
    auto shutting = coordinator_->shutdown();
    co_await shutting;
    if (!self) co_return;
  }
  // The two waits can run one after the other: a request that ended during the first has an idle
  // phase, and its own wait returns without needing a signal.
  auto screenshot = wait_for_request(screenshot_phase_);
  co_await screenshot;
  if (!self) co_return;
  auto video = wait_for_request(video_phase_);
  co_await video;
  if (!self) co_return;
  auto clearing = preview_->clear();
  co_await clearing;
}

// Undoes stop_for_shutdown: captures are allowed again and the coordinator is reopened. Nothing is
// reloaded here.
QCoro::Task<> ScreenCaptureModel::reactivate() {
  closing_ = false;
  if (coordinator_) coordinator_->reopen();
  co_return;
}

QCoro::Task<> ScreenCaptureModel::select_screen(std::optional<std::string> id) {
  if (id == selected_screen_id_) co_return;
  // A read in flight for the old selection is dropped when it answers.
  ++refresh_revision_;
  assign(selected_screen_id_, std::move(id));
  assign(current_translation_context_, TranslationContext{});
  set_issue(current_analysis_error_, std::nullopt);
  // With no snapshot left, the next load counts as the first for this capture: its revision is not
  // compared with the previous capture's, and it may move the summary to the cumulative scope.
  snapshot_.reset();
  conditions_.clear();
  emit changed();
  assign(displayed_summary_scope_, bridge::SummaryScope::current);
  set_issue(error_, std::nullopt);
  const QPointer<ScreenCaptureModel> self(this);
  auto clearing = preview_->clear();
  co_await clearing;
  // A model gone meanwhile (the application ending) is left alone, and so is its client.
  if (!self || !selected_screen_id_) co_return;
  // The selection may have moved again while the preview was cleared; load_snapshot reads the id
  // that is selected by now.
  auto loading = load_snapshot();
  co_await loading;
}

// The reload comes first, so listeners hear of a change when this model has already tried to catch
// up. The ids are announced one after another, and the handler is looked up anew each time because
// it may be removed during a wait.
QCoro::Task<> ScreenCaptureModel::reload_and_announce(bool reload,
                                                      std::vector<std::string> changed) {
  const QPointer<ScreenCaptureModel> self(this);
  if (reload) {
    auto loading = load_snapshot();
    co_await loading;
    if (!self) co_return;
  }
  for (std::string& id : changed) {
    if (!did_change) co_return;
    auto changing = did_change(std::move(id));
    co_await changing;
    if (!self) co_return;
  }
}

// Reads the whole snapshot of the selected capture, then asks for the conditions of each artifact
// in it. Does nothing without a client or a selection.
QCoro::Task<> ScreenCaptureModel::load_snapshot() {
  if (!client_ || !selected_screen_id_) co_return;
  const std::string id = *selected_screen_id_;
  // A later load, another selection or a forgotten capture raises the counter. If load 3 is still
  // out when load 4 starts, the answer to 3 is ignored, whether it succeeded or failed.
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
    // A video that captured nothing left no item: that it cannot be read is no failure, and the
    // library's next listing moves the selection off it.
    const bool dropped = read.error().kind() == bridge::EngineFailureKind::not_found &&
                         coordinator_ && coordinator_->telemetry().dropped_item_id == id;
    if (current && !dropped) {
      set_issue(error_, PresentationIssue::from(read.error(), load_failed()));
    }
    co_return;
  }
  if (!current) co_return;
  // An answer older than the progress shown is stale, whichever capture it belongs to.
  if (snapshot_ && read->progress.revision < snapshot_->progress.revision) co_return;
  // Only the first snapshot after a selection may switch the scope, and only when a cumulative
  // summary is all there is; later reads leave the displayed scope as it is.
  if (!snapshot_ && !read->current_summary && read->cumulative_summary) {
    assign(displayed_summary_scope_, bridge::SummaryScope::cumulative);
  }
  snapshot_ = std::move(*read);
  const std::vector<std::string> artifacts = snapshot_->artifact_ids();
  // Conditions of results that were replaced or removed are discarded, while those of remaining
  // artifacts stay visible until they are asked for again.
  std::erase_if(conditions_, [&](const auto& entry) {
    return std::find(artifacts.begin(), artifacts.end(), entry.first) == artifacts.end();
  });
  emit changed();
  // The failure of an earlier read is over once a read succeeds.
  if (error_) set_issue(error_, std::nullopt);
  for (const std::string& artifact : artifacts) {
    // Once a result is known to show its source text, that cannot change; anything else may.
    if (const auto* known = conditions_of(artifact); known && known->source_text_visible == true) {
      continue;
    }
    if (!client_) co_return;
    auto asking = client_->analysis_conditions(id, artifact);
    auto answered = co_await asking;
    if (!self) co_return;
    // Checked after each answer, so an outdated load stops in the middle of its list instead of
    // mixing its conditions into a newer one's. The list is a local copy and survives a replaced
    // snapshot.
    if (revision != refresh_revision_ || selected_screen_id_ != id) co_return;
    if (!answered) {
      set_issue(error_, PresentationIssue::from(answered.error(), load_failed()));
      co_return;
    }
    // The outer value tells whether the question could be answered, the inner one whether the
    // artifact has conditions. Having none is a valid answer and removes what was known.
    if (*answered) {
      conditions_[artifact] = std::move(**answered);
    } else {
      conditions_.erase(artifact);
    }
    // Sent for each artifact, so views can show one answer without waiting for the others.
    emit changed();
  }
}

// Points into conditions_ and is null when nothing is known. Use it at once: it must not be kept
// across a wait or a change to the conditions.
const bridge::AnalysisConditions* ScreenCaptureModel::conditions_of(
    const std::string& artifact_id) const {
  const auto found = conditions_.find(artifact_id);
  return found == conditions_.end() ? nullptr : &found->second;
}

// A lighter refresh for a snapshot already shown: it asks for the progress alone and reads the
// whole snapshot only when a shown preview has gone. Failures are ignored and leave the view as it
// was, and conditions are not asked for.
QCoro::Task<> ScreenCaptureModel::refresh_snapshot() {
  if (!client_ || !selected_screen_id_ || !snapshot_) co_return;
  const std::string id = *selected_screen_id_;
  const QPointer<ScreenCaptureModel> self(this);
  auto reading = client_->ai_progress(id);
  auto progress = co_await reading;
  if (!self || !progress || selected_screen_id_ != id) co_return;
  // An equal revision is accepted and only a lower one is dropped: with 7 shown, 7 is taken and 6
  // is not.
  if (snapshot_ && progress->revision < snapshot_->progress.revision) co_return;
  bool left = false;
  if (snapshot_) {
    // Previews are matched by attempt. With a1 and a2 shown, an answer holding a2 alone means that
    // a1 has left and the whole snapshot is needed; an answer with a1, a2 and a3 only updates the
    // progress.
    for (const bridge::AIJobPreview& shown : snapshot_->progress.previews) {
      left = left || std::none_of(progress->previews.begin(), progress->previews.end(),
                                  [&](const bridge::AIJobPreview& preview) {
                                    return preview.attempt_id == shown.attempt_id;
                                  });
    }
  }
  if (!left) {
    if (!snapshot_) co_return;
    snapshot_->progress = std::move(*progress);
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
  // Compared again because another read may have replaced the snapshot during the second wait.
  if (snapshot_ && read->progress.revision < snapshot_->progress.revision) co_return;
  snapshot_ = std::move(*read);
  emit changed();
}

// Clears the preview of the given capture in any case, but resets the selection only if that
// capture is still the selected one after the wait.
QCoro::Task<> ScreenCaptureModel::forget_capture(std::string id) {
  const QPointer<ScreenCaptureModel> self(this);
  auto clearing = preview_->clear(id);
  co_await clearing;
  if (!self || selected_screen_id_ != id) co_return;
  // Without this, a read still in flight could bring back conditions or a failure for a capture
  // that is no longer selected.
  ++refresh_revision_;
  assign(selected_screen_id_, std::optional<std::string>());
  snapshot_.reset();
  emit changed();
  set_issue(current_analysis_error_, std::nullopt);
  set_issue(error_, std::nullopt);
}

}  // namespace pellix::app

#include "moc_screen_capture_model.cpp"
