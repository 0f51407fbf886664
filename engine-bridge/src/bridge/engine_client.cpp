/*
 * Queues the engine's calls away from the caller's thread and gives their results as futures;
 * setup, subscribing and pushing audio call the engine directly instead. on_client() carries calls
 * that answer when they return, reading() whole reads that may overlap, and waiting() calls that
 * answer through a completion. These queue on isolation_, while storing an image and finishing a
 * capture list use pools of their own. Arguments are captured by value, since the caller may be
 * gone when the work runs. The destructor waits for the queue because queued work holds a raw
 * `this`.
 */
#include "bridge/engine_client.h"

#include <QPromise>
#include <QThread>

#include "bindings/interface_check.h"
#include "bridge/json_transport.h"
#include "bridge/pool_task.h"

namespace pellix::bridge {
namespace {

// The parts a capture list is handed over in: a large library's list, about 12 MB for 12,500
// items, comes in two dozen, each read while the engine writes the next. What is left to read
// once the engine has ended is the last part: parts of 1 MiB left a millisecond more of it than
// these (capture_list_bench BM_CaptureList/3).
constexpr std::uint64_t kListPartBytes = std::uint64_t{1} << 19;

// The start's whole reads beside each other: the recordings, the capture list and one of the
// small reads behind them. The engine serves them under its own locks (its recordings' table,
// its library's connection), so more would only wait there.
constexpr int kReadsAtOnce = 3;

// The call's own failure comes before decoding. The decoder sees a view into `text`, which ends
// with this function, so what it returns must own its strings. T can be left out at the call, as
// the decoder's signature gives it.
template <class T>
EngineResult<T> lifted_json(bindings::ApiResult<std::string> text,
                            EngineResult<T> (*decode)(std::string_view)) {
  if (!text) return std::unexpected(EngineFailure::from(text.error()));
  return decode(*text);
}

EngineResult<RecordingSnapshot> snapshot_of(bindings::ApiResult<wire::FfiRecordingSnapshot> r) {
  if (!r) return std::unexpected(EngineFailure::from(r.error()));
  return from_binding(std::move(*r));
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

// Any provider other than opencode_go becomes CommandCode, so a further one added to the enum
// needs a case of its own here.
wire::FfiApiKeyProvider to_binding(ApiKeyProvider provider) {
  return provider == ApiKeyProvider::opencode_go ? wire::FfiApiKeyProvider::OpenCodeGo
                                                 : wire::FfiApiKeyProvider::CommandCode;
}

const auto kVoid = [](bindings::ApiResult<void> r) { return mapped(std::move(r)); };
const auto kSnapshot = [](bindings::ApiResult<wire::FfiRecordingSnapshot> r) {
  return snapshot_of(std::move(r));
};
const auto kItem = [](bindings::ApiResult<std::string> r) { return item_of(std::move(r)); };

// The binding's numbers lie one above the bridge's: 0 becomes 1, 1 becomes 2. Both enums must
// therefore list the environments in the same order.
wire::FfiAppEnvironment to_binding(AppEnvironment environment) {
  return static_cast<wire::FfiAppEnvironment>(static_cast<int>(environment) + 1);
}

}  // namespace

// For calls that answer by returning. The wrapper fixes the result type to T, so a `work`
// returning something convertible to T still gives a QFuture<T>, and it is mutable so that `work`
// may move out of its own captures.
template <class T, class Work>
QFuture<T> EngineClient::on_client(Work work) {
  return run_on(*isolation_, [work = std::move(work)]() mutable -> T { return work(); });
}

// As on_client(), but queued as a read under the name `what`; isolation_ was made with room for
// kReadsAtOnce of these together, so this is for work that only reads.
template <class T, class Work>
QFuture<T> EngineClient::reading(std::string_view what, Work work) {
  return read_on(*isolation_, what, [work = std::move(work)]() mutable -> T { return work(); });
}

// For engine calls that answer through a completion. `start` runs in the queue and its turn ends
// when it returns, so an operation that goes on in the engine does not hold back the calls behind
// it. The result is converted on whatever thread runs the completion.
template <class T, class Start, class Convert>
QFuture<T> EngineClient::waiting(Start start, Convert convert) {
  // Shared, since both the queued start and the completion need it. If the completion is dropped
  // without being run, the last reference goes and QPromise cancels the future, leaving it
  // finished but without a result.
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  start_on(*isolation_, [promise, start = std::move(start), convert]() mutable {
    // The completion holds the promise and `convert` but not `this`, so it can still arrive after
    // the client has gone.
    start([promise, convert](auto result) {
      // A void future has no place for an outcome: `convert` is not called and a failure is not
      // reported.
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

// Checks the binding first, so a mismatch is reported before an engine is made over `directory`. A
// transcriber or summarizer that is null is handed on as null instead of being wrapped in an
// adapter; the codec is wrapped without a check and must be there.
EngineResult<std::unique_ptr<EngineClient>> EngineClient::create(
    const std::filesystem::path& directory, std::shared_ptr<AudioCodec> codec,
    AppEnvironment environment, EngineServices services) {
  const auto check = bindings::interface_check();
  if (check != bindings::InterfaceCheck::kOk) {
    return std::unexpected(EngineFailure::failed(std::string(bindings::interface_check_text(check))));
  }
  // Noted now, because the transcriber is moved into its adapter below and reads as null
  // afterwards.
  const bool has_transcriber = services.transcriber != nullptr;
  auto engine = bindings::EngineHandle::create(
      wire::FfiEngineConfig{directory.string(), to_binding(environment),
                            services.http_services
                                ? std::optional(to_binding(*services.http_services))
                                : std::nullopt},
      std::make_shared<CodecAdapter>(std::move(codec)),
      services.transcriber ? std::make_shared<TranscriberAdapter>(std::move(services.transcriber))
                           : nullptr,
      services.summarizer ? std::make_shared<SummarizerAdapter>(std::move(services.summarizer))
                          : nullptr);
  if (!engine) return std::unexpected(EngineFailure::from(engine.error()));
  std::unique_ptr<EngineClient> client(new EngineClient(std::move(*engine)));
  client->has_transcriber_ = has_transcriber;
  return client;
}

EngineClient::EngineClient(std::unique_ptr<bindings::EngineHandle> engine)
    : engine_(std::move(engine)),
      decoding_(std::make_unique<QThreadPool>()),
      isolation_(std::make_unique<OrderedTurns>(kReadsAtOnce)),
      stores_(std::make_unique<QThreadPool>()) {
  // One thread, so capture lists are finished one at a time, however many are asked for together.
  decoding_->setMaxThreadCount(1);
}

// Operations already queued finish first; the engine object goes with the client. Shutting
// the engine down is the owner's call (shutdown()), never the destructor's.
EngineClient::~EngineClient() {
  // Queued work uses the raw `this`, so nothing may be torn down before the queue is empty.
  isolation_->wait_for_done();
  // Only after the client's threads: a listing still on them hands its text on to be read.
  decoding_->waitForDone();
  stores_->waitForDone();
}

// Calls the engine directly on the caller's thread. A refused agent executable is recorded and the
// setup goes on; a credential store that is refused ends it with the failure, so with both stores
// given, a failure of the first leaves the second unregistered.
EngineResult<void> EngineClient::set_up_providers(const ProviderSetup& setup) {
  const std::pair<std::string_view, const std::optional<std::filesystem::path>*> agents[] = {
      {"codex", &setup.codex_executable}, {"claude-code", &setup.claude_code_executable}};
  for (const auto& [id, executable] : agents) {
    // No path was given for this agent: the engine is not called and neither map is written.
    if (!*executable) continue;
    // The panel of a refused agent says why; without the reason the user would only read that
    // it is not installed, with the file right where they put it.
    if (auto configured = engine_->configure_provider(id, (*executable)->string()); !configured) {
      agent_refusals_.insert_or_assign(
          std::string(id), AgentRefusal{**executable, EngineFailure::from(configured.error())});
    } else {
      agent_executables_.insert_or_assign(std::string(id), **executable);
    }
  }
  const std::pair<ApiKeyProvider, const std::shared_ptr<ApiKeyCredentialStore>*> stores[] = {
      {ApiKeyProvider::command_code, &setup.command_code_store},
      {ApiKeyProvider::opencode_go, &setup.go_store}};
  for (const auto& [provider, store] : stores) {
    if (*store == nullptr) continue;
    auto registered = engine_->configure_api_key_credentials(
        to_binding(provider), std::make_shared<ApiKeyCredentialAdapter>(*store));
    if (!registered) return std::unexpected(EngineFailure::from(registered.error()));
  }
  return {};
}

// Not queued: the engine is subscribed to before this returns, ahead of calls the caller queues
// next.
std::shared_ptr<EngineEventSubscription> EngineClient::subscribe() {
  return std::make_shared<EngineEventSubscription>(engine_->subscribe());
}

QFuture<void> EngineClient::shutdown() {
  // The future only tells that the completion ran: being void, it drops a failure. kVoid is there
  // to fill the parameter and is not run.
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
  // The settings are converted while the capture is made, on the caller's thread, so only the
  // binding's form waits in the queue.
  return on_client<EngineResult<void>>(
      [this, id = std::move(recording_id), value = to_binding(settings)] {
        return mapped(engine_->set_analysis_settings(id, value));
      });
}

QFuture<EngineResult<std::vector<SummaryTemplate>>> EngineClient::templates() {
  // The return type is written out because the body returns both an unexpected and a vector, from
  // which a lambda could deduce no common type.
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

QFuture<EngineResult<TranscriptionRun>> EngineClient::transcribe(std::string recording_id,
                                                                 bool retry) {
  return on_client<EngineResult<TranscriptionRun>>([this, id = std::move(recording_id), retry] {
    return converted(engine_->transcribe(id, retry));
  });
}

QFuture<EngineResult<SummaryJob>> EngineClient::summarize(std::string recording_id,
                                                          std::optional<std::string> template_id,
                                                          bool retry) {
  return on_client<EngineResult<SummaryJob>>(
      [this, id = std::move(recording_id), chosen = std::move(template_id).value_or(""), retry] {
        return converted(engine_->summarize(id, chosen, retry));
      });
}

QFuture<EngineResult<void>> EngineClient::cancel_analysis(std::string recording_id, bool summary) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(recording_id), summary](auto done) {
        engine_->cancel_analysis(id, summary, std::move(done));
      },
      kVoid);
}

// --- Recordings --------------------------------------------------------------------------------

QFuture<EngineResult<RecordingSnapshot>> EngineClient::create_recording(std::string title) {
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, title = std::move(title)] { return snapshot_of(engine_->create_recording(title)); });
}

// Queued, unlike push_audio(), so the two have no fixed order between them: to have a change in
// force before the next chunk, wait for this future first.
QFuture<EngineResult<void>> EngineClient::set_source(std::string recording_id, SourceState source,
                                                     std::uint64_t at_ns) {
  return on_client<EngineResult<void>>([this, recording_id = std::move(recording_id), source,
                                        at_ns] {
    return mapped(engine_->set_source(recording_id, bridge::to_binding(source), at_ns));
  });
}

// Runs on the caller's thread and blocks it for as long as the engine takes, in return for an
// answer at once and no queued task per chunk. The destructor does not wait for such a direct
// call, so the caller has to end its pushes before it lets the client go.
EngineResult<bool> EngineClient::push_audio(AudioChunk chunk) {
  return mapped(engine_->push_audio(bridge::to_binding(std::move(chunk))));
}

// Takes the same direct way as push_audio(), so the difference lies in the engine's call alone;
// the bool is the engine's answer, and an error is separate from false.
EngineResult<bool> EngineClient::try_push_audio(AudioChunk chunk) {
  return mapped(engine_->try_push_audio(bridge::to_binding(std::move(chunk))));
}

// Clock ticks are queued while audio is pushed directly, so the two have no fixed order between
// them; elapsed_ns therefore has to carry the time itself rather than rely on when the call
// arrives.
QFuture<EngineResult<void>> EngineClient::advance_clock(std::string recording_id,
                                                        std::uint64_t elapsed_ns) {
  return on_client<EngineResult<void>>([this, recording_id = std::move(recording_id), elapsed_ns] {
    return mapped(engine_->advance_clock(recording_id, elapsed_ns));
  });
}

// The engine's try variant is still queued here, so it can wait behind earlier calls even if the
// engine itself answers at once.
QFuture<EngineResult<void>> EngineClient::try_advance_clock(std::string recording_id,
                                                            std::uint64_t elapsed_ns) {
  return on_client<EngineResult<void>>([this, recording_id = std::move(recording_id), elapsed_ns] {
    return mapped(engine_->try_advance_clock(recording_id, elapsed_ns));
  });
}

QFuture<EngineResult<void>> EngineClient::interrupt_recording(std::string recording_id,
                                                              std::string reason) {
  return on_client<EngineResult<void>>(
      [this, recording_id = std::move(recording_id), reason = std::move(reason)] {
        return mapped(engine_->interrupt_recording(recording_id, reason));
      });
}

// Gives the snapshot the engine completes with. Chunks still being pushed on another thread are
// not ordered before it, so the last push_audio() has to have returned first.
QFuture<EngineResult<RecordingSnapshot>> EngineClient::finish_input(std::string recording_id,
                                                                    std::uint64_t end_ns) {
  return waiting<EngineResult<RecordingSnapshot>>(
      [this, recording_id = std::move(recording_id), end_ns](auto done) {
        engine_->finish_input(recording_id, end_ns, std::move(done));
      },
      kSnapshot);
}

QFuture<EngineResult<RecordingSnapshot>> EngineClient::recording(std::string id) {
  // Counted on the call, before the read runs, so reads that fail count as well. rows_ is shared
  // with capture_item() and manual_snapshot(), the other counted reads of one item.
  ++rows_;
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, id = std::move(id)] { return snapshot_of(engine_->recording(id)); });
}

QFuture<std::vector<RecordingSnapshot>> EngineClient::recordings() {
  // listings_ counts the reads of a whole list: this one, capture_items() and manual_inputs().
  ++listings_;
  // The element type is given to the binding, so no from_binding() pass follows; the result is a
  // plain list with no place for a failure.
  return reading<std::vector<RecordingSnapshot>>(
      "recordings", [this] { return engine_->recordings_as<RecordingSnapshot>(); });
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
  // The lease is the caller's to give back through release_media(), by the lease's own id and not
  // the recording's.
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
    std::shared_ptr<TextRecognizer> recognizer, std::shared_ptr<Translator> translator,
    std::shared_ptr<VideoCodec> video) {
  return on_client<EngineResult<void>>([this, recognizer = std::move(recognizer),
                                        translator = std::move(translator),
                                        video = std::move(video)]() mutable {
    // Fresh adapters on every call; from here on the engine's references keep them alive.
    std::shared_ptr<bindings::ForeignTextRecognizer> reader;
    if (recognizer) reader = std::make_shared<TextRecognizerAdapter>(std::move(recognizer));
    std::shared_ptr<bindings::ForeignTranslator> translating;
    if (translator) translating = std::make_shared<VisualTranslatorAdapter>(std::move(translator));
    std::shared_ptr<bindings::ForeignVideoCodec> encoder;
    // Null stays null: VideoCodecAdapter calls its provider without a check, so an adapter around
    // nothing would look installed and crash at the first call.
    if (video) encoder = std::make_shared<VideoCodecAdapter>(std::move(video));
    return mapped(engine_->install_visual_providers(std::move(reader), std::move(translating),
                                                    std::move(encoder)));
  });
}

QFuture<EngineResult<CaptureItem>> EngineClient::start_screen(ScreenStart request) {
  auto text = encode(request);
  if (!text) {
    // The failure takes a turn in the queue like other calls, so the caller gets a future in each
    // case and needs no second way to learn of it.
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
  // `error` is passed on even when empty: finishing with and without one is the same call, and the
  // item that comes back tells the state the engine chose.
  return waiting<EngineResult<CaptureItem>>(
      [this, id = std::move(id), duration_ns, error = std::move(error)](auto done) {
        engine_->finish_screen(id, duration_ns, error, std::move(done));
      },
      kItem);
}

QFuture<EngineResult<CaptureItem>> EngineClient::change_screen_target(std::string id,
                                                                      ScreenTarget target) {
  // The encoding happens in the capture, on the caller's thread, and its outcome is looked at only
  // in the queue: a target that does not encode fails there, without an engine call.
  return on_client<EngineResult<CaptureItem>>(
      [this, id = std::move(id), text = encode(target)]() -> EngineResult<CaptureItem> {
        if (!text) return std::unexpected(text.error());
        return item_of(engine_->change_screen_target(id, *text));
      });
}

QFuture<EngineResult<void>> EngineClient::update_screen_settings(std::string id,
                                                                 ScreenSettings settings) {
  // SettingsKeys::engine picks the key names of the JSON; analyze_current_screen() writes its
  // settings the same way, and both have to agree with what the engine reads.
  return on_client<EngineResult<void>>(
      [this, id = std::move(id),
       text = json::encode(to_json(settings, SettingsKeys::engine))]() -> EngineResult<void> {
        if (!text) return std::unexpected(text.error());
        return mapped(engine_->update_screen_settings(id, *text));
      });
}

QFuture<EngineResult<void>> EngineClient::store_screen_image(std::string id,
                                                             std::vector<std::uint8_t> bytes) {
  // Runs on a pool of its own at high priority, so a large image neither waits behind queued calls
  // nor holds them up. That also leaves it unordered against them: a call that needs the stored
  // image has to follow this future. The task holds the engine by a shared reference instead of
  // `this`.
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
  // Gives the same lease record as acquire_media(), so it is given back in the same way.
  return on_client<EngineResult<MediaLease>>([this, id = std::move(id), video] {
    return lease_of(engine_->acquire_capture_media(id, video));
  });
}

QFuture<EngineResult<void>> EngineClient::discard_capture(std::string id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id)](auto done) { engine_->discard_capture(id, std::move(done)); },
      kVoid);
}

// The decision and whether to remember it travel in one call, so no other queued call can come
// between them.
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
  // Answered when the engine's call returns, unlike resolve_retention(), whose completion may come
  // later.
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
  return reading<EngineResult<SaveBehavior>>("save_behavior", [this] {
    return lifted_json<SaveBehavior>(engine_->save_behavior(), &decode_save_behavior);
  });
}

QFuture<EngineResult<void>> EngineClient::set_save_behavior(SaveBehavior behavior) {
  // Encoded inside the turn, so both an encoding failure and the engine's refusal come out of this
  // one task.
  return on_client<EngineResult<void>>([this, behavior]() -> EngineResult<void> {
    auto text = encode(behavior);
    if (!text) return std::unexpected(std::move(text.error()));
    return mapped(engine_->set_save_behavior(*text));
  });
}

QFuture<EngineResult<JobActivitySnapshot>> EngineClient::job_activity() {
  // Decoding happens in the same turn as the engine's read, so a large answer keeps its place
  // among the running reads until it is decoded.
  return reading<EngineResult<JobActivitySnapshot>>("job_activity", [this] {
    return lifted_json<JobActivitySnapshot>(engine_->job_activity(), &decode_job_activity);
  });
}

// Gives the whole library's list. It queues on isolation_ itself instead of using reading(),
// because the future is finished later, on decoding_, while the queue's turn ends soon after the
// last part is handed over.
QFuture<EngineResult<std::vector<CaptureItem>>> EngineClient::capture_items() {
  ++listings_;
  using Items = EngineResult<std::vector<CaptureItem>>;
  auto promise = std::make_shared<QPromise<Items>>();
  QFuture<Items> future = promise->future();
  promise->start();
  isolation_->read("capture_items", [this, promise] {
    // The list's parts are read into items as the engine hands them over, while it writes the
    // next ones, and the last of them beside the client, which goes on with the calls queued
    // behind this one: the engine's reads and this one's reading overlap.
    auto reader = std::make_shared<CaptureListReader>();
    // The callback takes `reader` by reference, so it is good for the length of this call. With
    // parts of 1 << 19 = 524,288 bytes, a list of 12 MB comes in about 23 parts; 12,500 items make
    // that 960 bytes an item, or some 546 items a part.
    auto listed = engine_->capture_items_in_parts(
        kListPartBytes, [&reader](std::string part, std::uint64_t items_at_most) {
          reader->take(std::move(part), items_at_most);
        });
    // Finishing waits for reads that are still running, so it moves to decoding_ and frees the
    // turn. The task takes the engine itself along, in case the list has to be asked for again.
    start_on(*decoding_, [engine = engine_, promise, reader, listed = std::move(listed)]() mutable {
      // A failed listing is reported even if parts of it have read, so a caller cannot take part
      // of a list for the whole.
      if (!listed) {
        promise->addResult(Items(std::unexpected(EngineFailure::from(listed.error()))));
      } else if (auto items = reader->finish()) {
        // The value may itself be a failure: finish() gives the decoding error of a list that came
        // in one part, and is empty only when text already let go is needed again.
        promise->addResult(std::move(*items));
      } else {
        // A part the engine wrote did not read, and the parts read before it are gone: the list
        // is asked for again whole, which reads, or fails as one read of it does.
        promise->addResult(
            lifted_json<std::vector<CaptureItem>>(engine->capture_items(), &decode_capture_items));
      }
      promise->finish();
    });
  });
  return future;
}

// To walk the library, pass each page's `next` as the cursor of the following call until a page
// comes without one; the first call has no cursor. The request is written on the caller's thread.
QFuture<EngineResult<CaptureItemPage>> EngineClient::capture_item_page(
    std::vector<CaptureKind> kinds, std::uint64_t limit, std::optional<std::string> cursor) {
  // Not a listing of the library: a page costs what its rows cost.
  return on_client<EngineResult<CaptureItemPage>>(
      [this, request = encode_capture_page_request(kinds, limit, cursor)] {
        return lifted_json<CaptureItemPage>(engine_->capture_item_page(request),
                                            &decode_capture_item_page);
      });
}

QFuture<EngineResult<std::vector<CaptureItem>>> EngineClient::undecided_capture_items() {
  // Uses the list's decoder, so equal settings are shared here too, but reads the text in one
  // piece and is not counted in listings_.
  return on_client<EngineResult<std::vector<CaptureItem>>>([this] {
    return lifted_json<std::vector<CaptureItem>>(engine_->undecided_capture_items(),
                                                 &decode_capture_items);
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

QFuture<EngineResult<records::AIOverview>> EngineClient::ai_overview() {
  // Overviews have counters of their own, one for the whole and one for a single owner, apart from
  // listings_ and rows_.
  ++overviews_;
  return reading<EngineResult<records::AIOverview>>(
      "ai_overview", [this] { return record_reply<records::AIOverview>(engine_->ai_overview()); });
}

QFuture<EngineResult<records::AIOverview>> EngineClient::ai_overview_of(std::string owner_id) {
  ++owner_overviews_;
  return on_client<EngineResult<records::AIOverview>>([this, owner = std::move(owner_id)] {
    return record_reply<records::AIOverview>(engine_->ai_overview_of(owner));
  });
}

QFuture<EngineResult<void>> EngineClient::set_ai_capabilities(
    std::vector<records::AICapability> capabilities) {
  // Written to JSON on the caller's thread; this writer returns plain text, so the only failure
  // the result can hold is the engine's.
  return on_client<EngineResult<void>>([this, text = records::write_json(capabilities)] {
    return mapped(engine_->set_ai_capabilities(text));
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

QFuture<EngineResult<records::ScreenSnapshot>> EngineClient::screen_snapshot(std::string id) {
  return on_client<EngineResult<records::ScreenSnapshot>>([this, id = std::move(id)] {
    return record_reply<records::ScreenSnapshot>(engine_->screen_snapshot(id));
  });
}

QFuture<EngineResult<AnalysisPlanSnapshot>> EngineClient::analyze_current_screen(
    ScreenFrame frame, ScreenSettings settings, TranslationContext context) {
  return on_client<EngineResult<AnalysisPlanSnapshot>>(
      [this, frame = std::move(frame), settings = std::move(settings),
       context = std::move(context)]() -> EngineResult<AnalysisPlanSnapshot> {
        // Encoded in the engine's order of reading: frame, settings, context.
        const Json parts[] = {to_json(frame), to_json(settings, SettingsKeys::engine),
                              to_json(context)};
        std::string texts[3];
        // All three texts are made before the engine is called; the first that does not encode
        // ends the call, so the engine gets three or none.
        for (std::size_t i = 0; i < 3; ++i) {
          auto text = json::encode(parts[i]);
          if (!text) return std::unexpected(std::move(text.error()));
          texts[i] = std::move(*text);
        }
        // Three strings in a row: a swapped pair would compile, so the indexes have to follow the
        // order of `parts`.
        return lifted_json(
            engine_->analyze_current_screen_with_context(texts[0], texts[1], texts[2]),
            &decode_plan);
      });
}

QFuture<EngineResult<AIJob>> EngineClient::retry_visual_job(std::string id) {
  return on_client<EngineResult<AIJob>>([this, id = std::move(id)] {
    return lifted_json<AIJob>(engine_->retry_visual_job(id), &decode_ai_job);
  });
}

QFuture<EngineResult<void>> EngineClient::request_cancel_visual(std::string id) {
  // The future finishes when the engine's call returns; there is no completion that would tell of
  // the job's end.
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->request_cancel_visual(id)); });
}

QFuture<EngineResult<void>> EngineClient::request_cancel_ai_job(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->request_cancel_ai_job(id)); });
}

QFuture<EngineResult<std::vector<TranslationStyle>>> EngineClient::translation_styles() {
  return on_client<EngineResult<std::vector<TranslationStyle>>>(
      [this] { return lifted_json(engine_->translation_styles(), &decode_translation_styles); });
}

QFuture<EngineResult<TranslationStyle>> EngineClient::save_translation_style(
    std::optional<std::string> id, std::string name, std::string body) {
  return on_client<EngineResult<TranslationStyle>>(
      [this, id = std::move(id), name = std::move(name), body = std::move(body)] {
        return lifted_json(engine_->save_translation_style(id, name, body),
                           &decode_translation_style);
      });
}

QFuture<EngineResult<void>> EngineClient::delete_translation_style(std::string id) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(id)] { return mapped(engine_->delete_translation_style(id)); });
}

// --- Providers ---------------------------------------------------------------------------------

QFuture<EngineResult<std::vector<InferenceTarget>>> EngineClient::inference_targets() {
  // A whole read, so it may overlap with the other reads; the provider snapshots below are queued
  // as ordinary calls.
  return reading<EngineResult<std::vector<InferenceTarget>>>("inference_targets", [this] {
    return record_reply<std::vector<InferenceTarget>>(engine_->inference_targets());
  });
}

QFuture<EngineResult<ProviderSnapshot>> EngineClient::provider_snapshot(std::string provider_id) {
  return on_client<EngineResult<ProviderSnapshot>>([this, id = std::move(provider_id)] {
    return record_reply<ProviderSnapshot>(engine_->provider_snapshot(id));
  });
}

QFuture<EngineResult<std::vector<ProviderSnapshot>>> EngineClient::provider_snapshots() {
  return on_client<EngineResult<std::vector<ProviderSnapshot>>>([this] {
    return record_reply<std::vector<ProviderSnapshot>>(engine_->provider_snapshots());
  });
}

QFuture<EngineResult<void>> EngineClient::configure_provider(std::string provider_id,
                                                             std::string executable) {
  return on_client<EngineResult<void>>(
      [this, id = std::move(provider_id), path = std::move(executable)] {
        // Sends the path only: agent_executables_ and agent_refusals_ keep what set_up_providers()
        // put there, so this call does not bring them up to date.
        return mapped(engine_->configure_provider(id, path));
      });
}

QFuture<EngineResult<ProviderLogin>> EngineClient::begin_provider_login(std::string provider_id) {
  // The completion brings JSON text, so the converter reads the record from it; a failure of the
  // engine and one of reading both end in the same EngineResult.
  return waiting<EngineResult<ProviderLogin>>(
      [this, id = std::move(provider_id)](auto done) {
        engine_->begin_provider_login(id, std::move(done));
      },
      [](bindings::ApiResult<std::string> r) { return record_reply<ProviderLogin>(std::move(r)); });
}

QFuture<EngineResult<void>> EngineClient::cancel_provider_login(std::string provider_id,
                                                                std::string id) {
  // A login's turn in the queue ends when its start returns, so this call can reach the engine
  // while the login is still open.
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

QFuture<EngineResult<ProviderSnapshot>> EngineClient::refresh_provider(std::string provider_id) {
  // The refresh is handed over as a callable under the provider's id, so nothing is queued unless
  // join() runs it; refreshes of different providers have different keys.
  return provider_refreshes_.join(provider_id, [&] {
    return waiting<EngineResult<ProviderSnapshot>>(
        [this, id = std::move(provider_id)](auto done) {
          engine_->refresh_provider(id, std::move(done));
        },
        [](bindings::ApiResult<std::string> r) {
          return record_reply<ProviderSnapshot>(std::move(r));
        });
  });
}

QFuture<EngineResult<void>> EngineClient::set_provider_api_key(ApiKeyProvider provider,
                                                               std::string key) {
  // The key travels in the queued task; the client keeps no copy of it in a member.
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

QFuture<EngineResult<ManualInput>> EngineClient::create_manual_input() {
  return on_client<EngineResult<ManualInput>>(
      [this] { return lifted_json(engine_->create_manual_input(), &decode_manual_input); });
}

QFuture<EngineResult<ManualInput>> EngineClient::update_manual_input(std::string id,
                                                                     ManualInputUpdate update) {
  return on_client<EngineResult<ManualInput>>(
      [this, id = std::move(id), update = std::move(update)]() -> EngineResult<ManualInput> {
        auto text = json::encode(to_json(update));
        if (!text) return std::unexpected(std::move(text.error()));
        return lifted_json(engine_->update_manual_input(id, *text), &decode_manual_input);
      });
}

QFuture<EngineResult<std::vector<ManualInput>>> EngineClient::manual_inputs() {
  ++listings_;
  return reading<EngineResult<std::vector<ManualInput>>>("manual_inputs", [this] {
    return lifted_json(engine_->manual_inputs(), &decode_manual_inputs);
  });
}

QFuture<EngineResult<ManualSnapshot>> EngineClient::manual_snapshot(std::string id) {
  ++rows_;
  return on_client<EngineResult<ManualSnapshot>>([this, id = std::move(id)] {
    return lifted_json(engine_->manual_snapshot(id), &decode_manual_snapshot);
  });
}

QFuture<EngineResult<void>> EngineClient::delete_manual_input(std::string id) {
  return waiting<EngineResult<void>>(
      [this, id = std::move(id)](auto done) { engine_->delete_manual_input(id, std::move(done)); },
      kVoid);
}

QFuture<EngineResult<ManualAttachment>> EngineClient::import_manual_file(
    std::string owner, std::string name, ManualFileKind kind, std::filesystem::path path) {
  // The kind crosses as JSON, quotes included; the path as the plain text of a local file.
  return waiting<EngineResult<ManualAttachment>>(
      [this, owner = std::move(owner), name = std::move(name),
       kind = Json(file_kind_name(kind)).dump(), path = path.string()](auto done) {
        engine_->import_manual_file(owner, name, kind, path, std::move(done));
      },
      [](bindings::ApiResult<std::string> r) {
        return lifted_json(std::move(r), &decode_manual_attachment);
      });
}

QFuture<void> EngineClient::cancel_manual_imports(std::string owner) {
  // Since an import's turn ends once its start has returned, this call can reach the engine while
  // the import goes on.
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
  // An adapter is made whatever is passed, unlike in install_visual_providers(), and it calls the
  // provider without a check: the provider must not be null.
  return on_client<EngineResult<void>>([this, provider = std::move(provider)]() mutable {
    // The engine keeps the adapter (through the binding) while it reads with it; the client
    // keeps nothing.
    return mapped(engine_->install_manual_document_provider(
        std::make_shared<ManualDocumentAdapter>(std::move(provider))));
  });
}

// --- Analysis pipeline -------------------------------------------------------------------------

namespace {

// An artifact contract as the engine reads it: its name as one JSON string.
std::string contract_json(ArtifactContract contract) {
  // dump() of a string adds the quotes and escapes, so the text is a JSON value and not the bare
  // name.
  return nlohmann::json(contract_name(contract)).dump();
}

// Encodes `value`, then runs `call` with its text; an encoding failure reaches no engine.
template <class T, class Value, class Call>
EngineResult<T> with_text(const Value& value, Call call) {
  // The text lives until `call` has returned, and `call` runs before this function does, so the
  // callers' lambdas may capture by reference; the result must not refer to the text.
  auto text = json::encode(to_json(value));
  if (!text) return std::unexpected(std::move(text.error()));
  return call(*text);
}

}  // namespace

QFuture<EngineResult<std::vector<ModelRuntimeInfo>>> EngineClient::model_catalog() {
  return on_client<EngineResult<std::vector<ModelRuntimeInfo>>>(
      [this] { return lifted_json(engine_->model_catalog(), &decode_model_catalog); });
}

QFuture<EngineResult<AnalysisPlanSnapshot>> EngineClient::preview_analysis(
    AnalysisRequest request) {
  using Result = EngineResult<AnalysisPlanSnapshot>;
  // Preview and submit write the same request and read the same kind of plan; they differ in the
  // engine call alone.
  return on_client<Result>([this, request = std::move(request)] {
    return with_text<AnalysisPlanSnapshot>(request, [&](const std::string& text) {
      return lifted_json(engine_->preview_analysis(text), &decode_plan);
    });
  });
}

QFuture<EngineResult<AnalysisPlanSnapshot>> EngineClient::submit_analysis(AnalysisRequest request) {
  using Result = EngineResult<AnalysisPlanSnapshot>;
  return on_client<Result>([this, request = std::move(request)] {
    return with_text<AnalysisPlanSnapshot>(request, [&](const std::string& text) {
      return lifted_json(engine_->submit_analysis(text), &decode_plan);
    });
  });
}

QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> EngineClient::submit_screen_frame(
    ScreenFrame frame) {
  using Plan = std::optional<AnalysisPlanSnapshot>;
  // No plan is a success here: the result then holds an empty optional, which a caller has to tell
  // apart from the error.
  return on_client<EngineResult<Plan>>([this, frame = std::move(frame)] {
    return with_text<Plan>(frame, [&](const std::string& text) {
      return lifted_json(engine_->submit_screen_frame(text), &decode_optional_plan);
    });
  });
}

QFuture<EngineResult<AnalysisPlanSnapshot>> EngineClient::analysis_plan_snapshot(std::string id) {
  return on_client<EngineResult<AnalysisPlanSnapshot>>([this, id = std::move(id)] {
    return lifted_json(engine_->analysis_plan_snapshot(id), &decode_plan);
  });
}

QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> EngineClient::latest_analysis_plan(
    std::string owner_id) {
  return on_client<EngineResult<std::optional<AnalysisPlanSnapshot>>>(
      [this, owner = std::move(owner_id)] {
        // As with submit_screen_frame(), the outcome has three forms: an error, no plan, or the
        // plan.
        return lifted_json(engine_->latest_analysis_plan(owner), &decode_optional_plan);
      });
}

QFuture<EngineResult<std::vector<AnalysisPlanSnapshot>>> EngineClient::analysis_plans(
    std::string owner_id) {
  return on_client<EngineResult<std::vector<AnalysisPlanSnapshot>>>(
      [this, owner = std::move(owner_id)] {
        return lifted_json(engine_->analysis_plans(owner), &decode_plans);
      });
}

QFuture<EngineResult<AnalysisPlanSnapshot>> EngineClient::retry_plan_output(
    std::string plan_id, ArtifactContract output) {
  // The output is named by its contract, written as a JSON string by contract_json(); the plan id
  // goes as plain text.
  return on_client<EngineResult<AnalysisPlanSnapshot>>([this, plan = std::move(plan_id), output] {
    return lifted_json(engine_->retry_plan_output(plan, contract_json(output)), &decode_plan);
  });
}

QFuture<EngineResult<void>> EngineClient::cancel_plan_output(std::string plan_id,
                                                             ArtifactContract output) {
  return on_client<EngineResult<void>>([this, plan = std::move(plan_id), output] {
    // Finishes when the engine's call returns, and gives no plan: its new state has to be read
    // with analysis_plan_snapshot().
    return mapped(engine_->cancel_plan_output(plan, contract_json(output)));
  });
}

QFuture<EngineResult<std::vector<AnalysisExecutionSnapshot>>> EngineClient::execute_analysis_action(
    AnalysisActionRequest request) {
  using List = std::vector<AnalysisExecutionSnapshot>;
  // One request can give several executions, so the answer is a list, whose length a caller should
  // not assume.
  return on_client<EngineResult<List>>([this, request = std::move(request)] {
    return with_text<List>(request, [&](const std::string& text) {
      return lifted_json(engine_->execute_analysis_action(text), &decode_executions);
    });
  });
}

QFuture<EngineResult<std::optional<AnalysisConditions>>> EngineClient::analysis_conditions(
    std::string owner_id, std::string artifact_id) {
  return on_client<EngineResult<std::optional<AnalysisConditions>>>(
      [this, owner = std::move(owner_id), artifact = std::move(artifact_id)] {
        return lifted_json(engine_->analysis_conditions(owner, artifact), &decode_conditions);
      });
}

QFuture<EngineResult<AIJob>> EngineClient::retry_ai_job(std::string id) {
  return on_client<EngineResult<AIJob>>([this, id = std::move(id)] {
    return lifted_json(engine_->retry_ai_job(id), &decode_ai_job);
  });
}

// --- AI progress -------------------------------------------------------------------------------

QFuture<EngineResult<AIProgressSnapshot>> EngineClient::ai_progress(std::string owner_id) {
  return on_client<EngineResult<AIProgressSnapshot>>([this, id = std::move(owner_id)] {
    return lifted_json(engine_->ai_progress(id), &decode_progress);
  });
}

QFuture<EngineResult<std::vector<AILatency>>> EngineClient::ai_latency() {
  return on_client<EngineResult<std::vector<AILatency>>>(
      [this] { return lifted_json(engine_->ai_latency(), &decode_latency); });
}

QFuture<void> EngineClient::ai_preview_displayed(std::string owner_id, AIJobPreview preview) {
  // Of the preview only the job and attempt ids reach the engine; the pair tells which attempt's
  // preview was shown.
  return on_client<void>([this, owner = std::move(owner_id), preview = std::move(preview)] {
    engine_->ai_preview_displayed(owner, preview.job_id, preview.attempt_id);
  });
}

QFuture<void> EngineClient::ai_result_displayed(std::string owner_id, std::string job_id) {
  // A report without an answer: the future tells only that the call was made, not what the engine
  // did with it.
  return on_client<void>([this, owner = std::move(owner_id), job = std::move(job_id)] {
    engine_->ai_result_displayed(owner, job);
  });
}

QFuture<EngineResult<void>> EngineClient::install_model_image_provider(
    std::shared_ptr<ModelImageProvider> provider) {
  // The provider is wrapped whatever it is, null included, as install_manual_document_provider()
  // does; the client keeps no reference to it.
  return on_client<EngineResult<void>>([this, provider = std::move(provider)]() mutable {
    return mapped(engine_->install_model_image_provider(
        std::make_shared<ModelImageProviderAdapter>(std::move(provider))));
  });
}

}  // namespace pellix::bridge
