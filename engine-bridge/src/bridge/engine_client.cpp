#include "bridge/engine_client.h"

#include <QPromise>

#include "bindings/interface_check.h"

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

const auto kVoid = [](bindings::ApiResult<void> r) { return mapped(std::move(r)); };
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
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  isolation_->start([promise, work = std::make_shared<Work>(std::move(work))]() {
    if constexpr (std::is_void_v<T>) {
      (*work)();
    } else {
      promise->addResult((*work)());
    }
    promise->finish();
  });
  return future;
}

template <class T, class Start, class Convert>
QFuture<T> EngineClient::waiting(Start start, Convert convert) {
  auto promise = std::make_shared<QPromise<T>>();
  QFuture<T> future = promise->future();
  promise->start();
  isolation_->start([promise, start = std::make_shared<Start>(std::move(start)), convert]() {
    (*start)([promise, convert](auto result) {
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
    : engine_(std::move(engine)), isolation_(std::make_unique<QThreadPool>()) {
  isolation_->setMaxThreadCount(1);
}

// Operations already queued finish first; the engine object goes with the client. Shutting
// the engine down is the owner's call (shutdown()), never the destructor's.
EngineClient::~EngineClient() { isolation_->waitForDone(); }

std::shared_ptr<EngineEventSubscription> EngineClient::subscribe() {
  return std::make_shared<EngineEventSubscription>(engine_->subscribe());
}

QFuture<void> EngineClient::shutdown() {
  return waiting<void>([this](auto done) { engine_->shutdown(std::move(done)); }, kVoid);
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
  return on_client<EngineResult<RecordingSnapshot>>(
      [this, id = std::move(id)] { return snapshot_of(engine_->recording(id)); });
}

QFuture<std::vector<RecordingSnapshot>> EngineClient::recordings() {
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

QFuture<EngineResult<void>> EngineClient::install_visual_providers(std::shared_ptr<VideoCodec> video) {
  return on_client<EngineResult<void>>([this, video = std::move(video)] {
    std::shared_ptr<bindings::ForeignVideoCodec> adapter;
    if (video) adapter = std::make_shared<VideoCodecAdapter>(video);
    return mapped(engine_->install_visual_providers(std::move(adapter)));
  });
}

QFuture<EngineResult<CaptureItem>> EngineClient::start_screen(ScreenStart request) {
  return waiting<EngineResult<CaptureItem>>(
      [this, text = encode(request)](auto done) { engine_->start_screen(text, std::move(done)); },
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
  return on_client<EngineResult<CaptureItem>>([this, id = std::move(id), text = encode(target)] {
    return item_of(engine_->change_screen_target(id, text));
  });
}

QFuture<EngineResult<void>> EngineClient::store_screen_image(std::string id,
                                                             std::vector<std::uint8_t> bytes) {
  return on_client<EngineResult<void>>([this, id = std::move(id), bytes = std::move(bytes)] {
    return mapped(engine_->store_screen_image(id, bytes));
  });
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
  return on_client<EngineResult<void>>(
      [this, behavior] { return mapped(engine_->set_save_behavior(encode(behavior))); });
}

QFuture<EngineResult<JobActivitySnapshot>> EngineClient::job_activity() {
  return on_client<EngineResult<JobActivitySnapshot>>([this] {
    return lifted_json<JobActivitySnapshot>(engine_->job_activity(), &decode_job_activity);
  });
}

}  // namespace pellix::bridge
