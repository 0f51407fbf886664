#include "bridge/engine_client.h"

#include <QPromise>
#include <QThread>

#include "bindings/interface_check.h"
#include "bridge/json_transport.h"
#include "bridge/pool_task.h"

namespace pellix::bridge {
namespace {

template <class T>
EngineResult<T> lifted_json(bindings::ApiResult<std::string> text,
                            EngineResult<T> (*decode)(std::string_view)) {
  if (!text) return std::unexpected(EngineFailure::from(text.error()));
  return decode(*text);
}

EngineResult<RecordingSnapshot> snapshot_of(bindings::ApiResult<wire::FfiRecordingSnapshot> r) {
  if (!r) return std::unexpected(EngineFailure::from(r.error()));
  return from_binding(*r);
}

EngineResult<MediaLease> lease_of(bindings::ApiResult<wire::FfiMediaLease> r) {
  if (!r) return std::unexpected(EngineFailure::from(r.error()));
  return from_binding(*r);
}

EngineResult<CaptureItem> item_of(bindings::ApiResult<std::string> r) {
  return lifted_json<CaptureItem>(std::move(r), &decode_capture_item);
}

// A binding record as the bridge's own, or the call's failure.
template <class T>
auto converted(bindings::ApiResult<T> r) -> EngineResult<decltype(from_binding(*r))> {
  if (!r) return std::unexpected(EngineFailure::from(r.error()));
  return from_binding(*r);
}

// An engine document: its text read as JSON, a text that does not read failing as `failed`.
EngineResult<nlohmann::json> document_of(bindings::ApiResult<std::string> r) {
  if (!r) return std::unexpected(EngineFailure::from(r.error()));
  return json::decode<nlohmann::json>(*r, [](const nlohmann::json& value) { return value; });
}

wire::FfiApiKeyProvider to_binding(ApiKeyProvider provider) {
  return provider == ApiKeyProvider::opencode_go ? wire::FfiApiKeyProvider::OpenCodeGo
                                                 : wire::FfiApiKeyProvider::CommandCode;
}

const auto kVoid = [](bindings::ApiResult<void> r) { return mapped(std::move(r)); };
const auto kDocument = [](bindings::ApiResult<std::string> r) { return document_of(std::move(r)); };
const auto kSnapshot = [](bindings::ApiResult<wire::FfiRecordingSnapshot> r) {
  return snapshot_of(std::move(r));
};
const auto kItem = [](bindings::ApiResult<std::string> r) { return item_of(std::move(r)); };

wire::FfiAppEnvironment to_binding(AppEnvironment environment) {
  return static_cast<wire::FfiAppEnvironment>(static_cast<int>(environment) + 1);
}

}  // namespace

template <class T, class Work>
QFuture<T> EngineClient::on_client(Work work) {
  return run_on(*isolation_, [work = std::move(work)]() mutable -> T { return work(); });
}

template <class T, class Start, class Convert>
QFuture<T> EngineClient::waiting(Start start, Convert convert) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  start_on(*isolation_, [promise, start = std::move(start), convert]() mutable {
    start([promise, convert](auto result) {
      if constexpr (std::is_void_v<T>) {
        (void)result;
      } else {
        promise->addResult(convert(std::move(result)));
      }
      promise->finish();
    });
  });
  return future;
}

EngineResult<std::unique_ptr<EngineClient>> EngineClient::create(
    const std::filesystem::path& directory, std::shared_ptr<AudioCodec> codec,
    AppEnvironment environment) {
  const auto check = bindings::interface_check();
  if (check != bindings::InterfaceCheck::kOk) {
    return std::unexpected(EngineFailure::failed(std::string(bindings::interface_check_text(check))));
  }
  auto engine = bindings::EngineHandle::create(
      wire::FfiEngineConfig{directory.string(), to_binding(environment)},
      std::make_shared<CodecAdapter>(std::move(codec)));
  if (!engine) return std::unexpected(EngineFailure::from(engine.error()));
  return std::unique_ptr<EngineClient>(new EngineClient(std::move(*engine)));
}

EngineClient::EngineClient(std::unique_ptr<bindings::EngineHandle> engine)
    : engine_(std::move(engine)),
      isolation_(std::make_unique<QThreadPool>()),
      stores_(std::make_unique<QThreadPool>()) {
  isolation_->setMaxThreadCount(1);
}

// Operations already queued finish first; the engine object goes with the client. Shutting
// the engine down is the owner's call (shutdown()), never the destructor's.
EngineClient::~EngineClient() {
  isolation_->waitForDone();
  stores_->waitForDone();
}

std::shared_ptr<EngineEventSubscription> EngineClient::subscribe() {
  return std::make_shared<EngineEventSubscription>(engine_->subscribe());
}

QFuture<void> EngineClient::shutdown() {
  return waiting<void>([this](auto done) { engine_->shutdown(std::move(done)); }, kVoid);
}

// --- Audio analysis ----------------------------------------------------------------------------

QFuture<EngineResult<AnalysisSnapshot>> EngineClient::analysis(std::string recording_id) {
  return on_client<EngineResult<AnalysisSnapshot>>(
      [this, id = std::move(recording_id)] { return converted(engine_->analysis(id)); });
}

QFuture<EngineResult<TranscriptPage>> EngineClient::transcript_page(std::string run_id,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t limit) {
  return on_client<EngineResult<TranscriptPage>>([this, id = std::move(run_id), offset, limit] {
    return converted(engine_->transcript_page(id, offset, limit));
  });
}

QFuture<EngineResult<AnalysisSettings>> EngineClient::analysis_defaults() {
  return on_client<EngineResult<AnalysisSettings>>(
      [this] { return converted(engine_->analysis_defaults()); });
}

QFuture<EngineResult<void>> EngineClient::set_analysis_settings(
    std::optional<std::string> recording_id, AnalysisSettings settings) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(recording_id), value = to_binding(settings)] {
        return mapped(engine_->set_analysis_settings(id, value));
      });
}

QFuture<EngineResult<std::vector<SummaryTemplate>>> EngineClient::templates() {
  return on_client<EngineResult<std::vector<SummaryTemplate>>>(
      [this]() -> EngineResult<std::vector<SummaryTemplate>> {
        auto list = engine_->templates();
        if (!list) return std::unexpected(EngineFailure::from(list.error()));
        std::vector<SummaryTemplate> out;
        out.reserve(list->size());
        for (const auto& t : *list) out.push_back(from_binding(t));
        return out;
      });
}

QFuture<EngineResult<SummaryTemplate>> EngineClient::save_template(std::optional<std::string> id,
                                                                   std::string name,
                                                                   std::string body) {
  return on_client<EngineResult<SummaryTemplate>>(
      [this, id = std::move(id), name = std::move(name),
       body = std::move(body)]() -> EngineResult<SummaryTemplate> {
        return converted(engine_->save_template(id, name, body));
      });
}

QFuture<EngineResult<void>> EngineClient::delete_template(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->delete_template(id)); });
}

// --- Recordings --------------------------------------------------------------------------------

QFuture<EngineResult<RecordingSnapshot>> EngineClient::create_recording(std::string title) {
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, title = std::move(title)] { return snapshot_of(engine_->create_recording(title)); });
}

QFuture<EngineResult<void>> EngineClient::set_source(std::string recording_id, SourceState source,
                                                     std::uint64_t at_ns) {
  return on_client<EngineResult<void>>([this, recording_id = std::move(recording_id), source,
                                        at_ns] {
    return mapped(engine_->set_source(recording_id, bridge::to_binding(source), at_ns));
  });
}

EngineResult<bool> EngineClient::push_audio(AudioChunk chunk) {
  return mapped(engine_->push_audio(bridge::to_binding(std::move(chunk))));
}

QFuture<EngineResult<void>> EngineClient::advance_clock(std::string recording_id,
                                                        std::uint64_t elapsed_ns) {
  return on_client<EngineResult<void>>([this, recording_id = std::move(recording_id), elapsed_ns] {
    return mapped(engine_->advance_clock(recording_id, elapsed_ns));
  });
}

QFuture<EngineResult<void>> EngineClient::interrupt_recording(std::string recording_id,
                                                              std::string reason) {
  return on_client<EngineResult<void>>(
      [this, recording_id = std::move(recording_id), reason = std::move(reason)] {
        return mapped(engine_->interrupt_recording(recording_id, reason));
      });
}

QFuture<EngineResult<RecordingSnapshot>> EngineClient::finish_input(std::string recording_id,
                                                                    std::uint64_t end_ns) {
  return waiting<EngineResult<RecordingSnapshot>>(
      [this, recording_id = std::move(recording_id), end_ns](auto done) {
        engine_->finish_input(recording_id, end_ns, std::move(done));
      },
      kSnapshot);
}

QFuture<EngineResult<RecordingSnapshot>> EngineClient::recording(std::string id) {
  ++rows_;
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, id = std::move(id)] { return snapshot_of(engine_->recording(id)); });
}

QFuture<std::vector<RecordingSnapshot>> EngineClient::recordings() {
  ++listings_;
  return on_client<std::vector<RecordingSnapshot>>([this] {
    std::vector<RecordingSnapshot> out;
    for (const auto& s : engine_->recordings()) out.push_back(from_binding(s));
    return out;
  });
}

QFuture<EngineResult<RecordingSnapshot>> EngineClient::retry_save(std::string id) {
  return waiting<EngineResult<RecordingSnapshot>>(
      [this, id = std::move(id)](auto done) { engine_->retry_save(id, std::move(done)); },
      kSnapshot);
}

QFuture<EngineResult<void>> EngineClient::recover_pending() {
  return waiting<EngineResult<void>>([this](auto done) { engine_->recover_pending(std::move(done)); },
                                     kVoid);
}

QFuture<EngineResult<MediaLease>> EngineClient::acquire_media(std::string id, TrackKind kind) {
  return on_client<EngineResult<MediaLease>>([this, id = std::move(id), kind] {
    return lease_of(engine_->acquire_media(id, bridge::to_binding(kind)));
  });
}

QFuture<void> EngineClient::release_media(std::string lease_id) {
  return on_client<void>([this, lease_id = std::move(lease_id)] { engine_->release_media(lease_id); });
}

QFuture<EngineResult<void>> EngineClient::delete_recording(std::string id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id)](auto done) { engine_->delete_recording(id, std::move(done)); },
      kVoid);
}

// --- Screen captures ---------------------------------------------------------------------------

QFuture<EngineResult<void>> EngineClient::install_visual_providers(
    std::shared_ptr<TextRecognizer> recognizer, std::shared_ptr<VideoCodec> video) {
  return on_client<EngineResult<void>>([this, recognizer = std::move(recognizer),
                                        video = std::move(video)]() mutable {
    // Fresh adapters on every call; from here on the engine's references keep them alive.
    std::shared_ptr<bindings::ForeignTextRecognizer> reader;
    if (recognizer) reader = std::make_shared<TextRecognizerAdapter>(std::move(recognizer));
    std::shared_ptr<bindings::ForeignVideoCodec> encoder;
    if (video) encoder = std::make_shared<VideoCodecAdapter>(std::move(video));
    return mapped(engine_->install_visual_providers(std::move(reader), nullptr, std::move(encoder)));
  });
}

QFuture<EngineResult<CaptureItem>> EngineClient::start_screen(ScreenStart request) {
  auto text = encode(request);
  if (!text) {
    return on_client<EngineResult<CaptureItem>>(
        [failure = std::move(text.error())]() -> EngineResult<CaptureItem> {
          return std::unexpected(failure);
        });
  }
  return waiting<EngineResult<CaptureItem>>(
      [this, text = std::move(*text)](auto done) { engine_->start_screen(text, std::move(done)); },
      kItem);
}

QFuture<EngineResult<void>> EngineClient::checkpoint_screen(std::string id,
                                                            std::uint64_t duration_ns) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id), duration_ns](auto done) {
        engine_->checkpoint_screen(id, duration_ns, std::move(done));
      },
      kVoid);
}

QFuture<EngineResult<CaptureItem>> EngineClient::finish_screen(std::string id,
                                                               std::uint64_t duration_ns,
                                                               std::optional<std::string> error) {
  return waiting<EngineResult<CaptureItem>>(
      [this, id = std::move(id), duration_ns, error = std::move(error)](auto done) {
        engine_->finish_screen(id, duration_ns, error, std::move(done));
      },
      kItem);
}

QFuture<EngineResult<CaptureItem>> EngineClient::change_screen_target(std::string id,
                                                                      ScreenTarget target) {
  return on_client<EngineResult<CaptureItem>>(
      [this, id = std::move(id), text = encode(target)]() -> EngineResult<CaptureItem> {
        if (!text) return std::unexpected(text.error());
        return item_of(engine_->change_screen_target(id, *text));
      });
}

QFuture<EngineResult<void>> EngineClient::store_screen_image(std::string id,
                                                             std::vector<std::uint8_t> bytes) {
  return run_on(
      *stores_,
      [engine = engine_, id = std::move(id), bytes = std::move(bytes)] {
        return mapped(engine->store_screen_image(id, bytes));
      },
      QThread::HighPriority);
}

QFuture<EngineResult<RecordingSnapshot>> EngineClient::create_capture_recording(
    std::string title, std::optional<std::string> parent) {
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, title = std::move(title), parent = std::move(parent)] {
        return snapshot_of(engine_->create_capture_recording(title, parent));
      });
}

QFuture<EngineResult<MediaLease>> EngineClient::acquire_capture_media(std::string id, bool video) {
  return on_client<EngineResult<MediaLease>>([this, id = std::move(id), video] {
    return lease_of(engine_->acquire_capture_media(id, video));
  });
}

QFuture<EngineResult<void>> EngineClient::discard_capture(std::string id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id)](auto done) { engine_->discard_capture(id, std::move(done)); },
      kVoid);
}

QFuture<EngineResult<void>> EngineClient::resolve_retention(std::string id, bool save,
                                                            bool remember) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id), save, remember](auto done) {
        engine_->resolve_retention(id, save, remember, std::move(done));
      },
      kVoid);
}

QFuture<EngineResult<void>> EngineClient::resolve_media_retention(std::string id, bool save,
                                                                  bool remember) {
  return on_client<EngineResult<void>>([this, id = std::move(id), save, remember] {
    return mapped(engine_->resolve_media_retention(id, save, remember));
  });
}

QFuture<EngineResult<CaptureItem>> EngineClient::retry_screen_save(std::string id) {
  return waiting<EngineResult<CaptureItem>>(
      [this, id = std::move(id)](auto done) { engine_->retry_screen_save(id, std::move(done)); },
      kItem);
}

QFuture<EngineResult<void>> EngineClient::recover_captures() {
  return waiting<EngineResult<void>>(
      [this](auto done) { engine_->recover_captures(std::move(done)); }, kVoid);
}

QFuture<EngineResult<SaveBehavior>> EngineClient::save_behavior() {
  return on_client<EngineResult<SaveBehavior>>(
      [this] { return lifted_json<SaveBehavior>(engine_->save_behavior(), &decode_save_behavior); });
}

QFuture<EngineResult<void>> EngineClient::set_save_behavior(SaveBehavior behavior) {
  return on_client<EngineResult<void>>([this, behavior]() -> EngineResult<void> {
    auto text = encode(behavior);
    if (!text) return std::unexpected(std::move(text.error()));
    return mapped(engine_->set_save_behavior(*text));
  });
}

QFuture<EngineResult<JobActivitySnapshot>> EngineClient::job_activity() {
  return on_client<EngineResult<JobActivitySnapshot>>([this] {
    return lifted_json<JobActivitySnapshot>(engine_->job_activity(), &decode_job_activity);
  });
}

QFuture<EngineResult<std::vector<CaptureItem>>> EngineClient::capture_items() {
  ++listings_;
  return on_client<EngineResult<std::vector<CaptureItem>>>([this] {
    return lifted_json<std::vector<CaptureItem>>(engine_->capture_items(), &decode_capture_items);
  });
}

QFuture<EngineResult<CaptureItem>> EngineClient::capture_item(std::string id) {
  ++rows_;
  return on_client<EngineResult<CaptureItem>>(
      [this, id = std::move(id)] { return item_of(engine_->capture_item(id)); });
}

QFuture<void> EngineClient::close_current_screen_input(std::string owner) {
  return on_client<void>(
      [this, owner = std::move(owner)] { engine_->close_current_screen_input(owner); });
}

// --- AI work and translation styles ------------------------------------------------------------

QFuture<EngineResult<nlohmann::json>> EngineClient::ai_overview() {
  return on_client<EngineResult<Json>>([this] { return document_of(engine_->ai_overview()); });
}

QFuture<EngineResult<void>> EngineClient::set_ai_capabilities(Json capabilities) {
  return on_client<EngineResult<void>>(
      [this, capabilities = std::move(capabilities)]() -> EngineResult<void> {
        auto text = json::encode(capabilities);
        if (!text) return std::unexpected(std::move(text.error()));
        return mapped(engine_->set_ai_capabilities(*text));
      });
}

QFuture<EngineResult<AIJob>> EngineClient::submit_visual_job(VisualJobRequest request) {
  return on_client<EngineResult<AIJob>>(
      [this, request = std::move(request)]() -> EngineResult<AIJob> {
        auto text = encode(request);
        if (!text) return std::unexpected(std::move(text.error()));
        return lifted_json<AIJob>(engine_->submit_visual_job(*text), &decode_ai_job);
      });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::screen_snapshot(std::string id) {
  return on_client<EngineResult<Json>>(
      [this, id = std::move(id)] { return document_of(engine_->screen_snapshot(id)); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::ai_progress(std::string owner_id) {
  return on_client<EngineResult<Json>>(
      [this, id = std::move(owner_id)] { return document_of(engine_->ai_progress(id)); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::analyze_current_screen(Json frame,
                                                                           Json settings,
                                                                           Json context) {
  // Encoded in the engine's order of reading: frame, settings, context.
  return on_client<EngineResult<Json>>([this, frame = std::move(frame),
                                        settings = std::move(settings),
                                        context = std::move(context)]() -> EngineResult<Json> {
    const Json* parts[] = {&frame, &settings, &context};
    std::string texts[3];
    for (std::size_t i = 0; i < 3; ++i) {
      auto text = json::encode(*parts[i]);
      if (!text) return std::unexpected(std::move(text.error()));
      texts[i] = std::move(*text);
    }
    return document_of(engine_->analyze_current_screen_with_context(texts[0], texts[1], texts[2]));
  });
}

QFuture<EngineResult<AIJob>> EngineClient::retry_visual_job(std::string id) {
  return on_client<EngineResult<AIJob>>([this, id = std::move(id)] {
    return lifted_json<AIJob>(engine_->retry_visual_job(id), &decode_ai_job);
  });
}

QFuture<EngineResult<void>> EngineClient::request_cancel_visual(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->request_cancel_visual(id)); });
}

QFuture<EngineResult<void>> EngineClient::request_cancel_ai_job(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->request_cancel_ai_job(id)); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::retry_ai_job(std::string id) {
  return on_client<EngineResult<Json>>(
      [this, id = std::move(id)] { return document_of(engine_->retry_ai_job(id)); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::translation_styles() {
  return on_client<EngineResult<Json>>(
      [this] { return document_of(engine_->translation_styles()); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::save_translation_style(
    std::optional<std::string> id, std::string name, std::string body) {
  return on_client<EngineResult<Json>>(
      [this, id = std::move(id), name = std::move(name), body = std::move(body)] {
        return document_of(engine_->save_translation_style(id, name, body));
      });
}

QFuture<EngineResult<void>> EngineClient::delete_translation_style(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->delete_translation_style(id)); });
}

// --- Providers ---------------------------------------------------------------------------------

QFuture<EngineResult<nlohmann::json>> EngineClient::inference_targets() {
  return on_client<EngineResult<Json>>([this] { return document_of(engine_->inference_targets()); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::provider_snapshot(std::string provider_id) {
  return on_client<EngineResult<Json>>([this, id = std::move(provider_id)] {
    return document_of(engine_->provider_snapshot(id));
  });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::provider_snapshots() {
  return on_client<EngineResult<Json>>(
      [this] { return document_of(engine_->provider_snapshots()); });
}

QFuture<EngineResult<void>> EngineClient::configure_provider(std::string provider_id,
                                                             std::string executable) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(provider_id), path = std::move(executable)] {
        return mapped(engine_->configure_provider(id, path));
      });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::begin_provider_login(std::string provider_id) {
  return waiting<EngineResult<Json>>(
      [this, id = std::move(provider_id)](auto done) {
        engine_->begin_provider_login(id, std::move(done));
      },
      kDocument);
}

QFuture<EngineResult<void>> EngineClient::cancel_provider_login(std::string provider_id,
                                                                std::string id) {
  return waiting<EngineResult<void>>(
      [this, provider = std::move(provider_id), id = std::move(id)](auto done) {
        engine_->cancel_provider_login(provider, id, std::move(done));
      },
      kVoid);
}

QFuture<EngineResult<void>> EngineClient::logout_provider(std::string provider_id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(provider_id)](auto done) {
        engine_->logout_provider(id, std::move(done));
      },
      kVoid);
}

QFuture<EngineResult<nlohmann::json>> EngineClient::refresh_provider(std::string provider_id) {
  return waiting<EngineResult<Json>>(
      [this, id = std::move(provider_id)](auto done) {
        engine_->refresh_provider(id, std::move(done));
      },
      kDocument);
}

QFuture<EngineResult<void>> EngineClient::set_provider_api_key(ApiKeyProvider provider,
                                                               std::string key) {
  return waiting<EngineResult<void>>(
      [this, provider, key = std::move(key)](auto done) {
        engine_->set_provider_api_key(to_binding(provider), key, std::move(done));
      },
      kVoid);
}

QFuture<EngineResult<void>> EngineClient::clear_provider_api_key(ApiKeyProvider provider) {
  return waiting<EngineResult<void>>(
      [this, provider](auto done) {
        engine_->clear_provider_api_key(to_binding(provider), std::move(done));
      },
      kVoid);
}

// --- Manual inputs -----------------------------------------------------------------------------

QFuture<EngineResult<nlohmann::json>> EngineClient::create_manual_input() {
  return on_client<EngineResult<Json>>(
      [this] { return document_of(engine_->create_manual_input()); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::update_manual_input(std::string id,
                                                                        Json update) {
  return on_client<EngineResult<Json>>(
      [this, id = std::move(id), update = std::move(update)]() -> EngineResult<Json> {
        auto text = json::encode(update);
        if (!text) return std::unexpected(std::move(text.error()));
        return document_of(engine_->update_manual_input(id, *text));
      });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::manual_inputs() {
  ++listings_;
  return on_client<EngineResult<Json>>([this] { return document_of(engine_->manual_inputs()); });
}

QFuture<EngineResult<nlohmann::json>> EngineClient::manual_snapshot(std::string id) {
  ++rows_;
  return on_client<EngineResult<Json>>(
      [this, id = std::move(id)] { return document_of(engine_->manual_snapshot(id)); });
}

QFuture<EngineResult<void>> EngineClient::delete_manual_input(std::string id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id)](auto done) { engine_->delete_manual_input(id, std::move(done)); },
      kVoid);
}

QFuture<EngineResult<nlohmann::json>> EngineClient::import_manual_file(std::string owner,
                                                                       std::string name,
                                                                       std::string kind,
                                                                       std::string path) {
  return waiting<EngineResult<Json>>(
      [this, owner = std::move(owner), name = std::move(name), kind = Json(kind).dump(),
       path = std::move(path)](auto done) {
        engine_->import_manual_file(owner, name, kind, path, std::move(done));
      },
      kDocument);
}

QFuture<void> EngineClient::cancel_manual_imports(std::string owner) {
  return on_client<void>([this, owner = std::move(owner)] { engine_->cancel_manual_imports(owner); });
}

QFuture<EngineResult<void>> EngineClient::resolve_manual_retention(std::string owner,
                                                                   std::string attachment,
                                                                   bool save, bool remember) {
  return on_client<EngineResult<void>>(
      [this, owner = std::move(owner), attachment = std::move(attachment), save, remember] {
        return mapped(engine_->resolve_manual_retention(owner, attachment, save, remember));
      });
}

QFuture<EngineResult<void>> EngineClient::install_manual_document_provider(
    std::shared_ptr<ManualDocumentProvider> provider) {
  return on_client<EngineResult<void>>([this, provider = std::move(provider)]() mutable {
    // The engine keeps the adapter (through the binding) while it reads with it; the client
    // keeps nothing.
    return mapped(engine_->install_manual_document_provider(
        std::make_shared<ManualDocumentAdapter>(std::move(provider))));
  });
}

QFuture<EngineResult<void>> EngineClient::install_model_image_provider(
    std::shared_ptr<ModelImageProvider> provider) {
  return on_client<EngineResult<void>>([this, provider = std::move(provider)]() mutable {
    return mapped(engine_->install_model_image_provider(
        std::make_shared<ModelImageProviderAdapter>(std::move(provider))));
  });
}

}  // namespace pellix::bridge
