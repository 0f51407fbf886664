// The engine object's lifecycle and its event subscription.

#include "ffi/analysis_proxies.h"
#include "ffi/codec_proxies.h"
#include "ffi/engine_methods.h"
#include "ffi/http_services.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

class SubscriptionObject final : public Object {
 public:
  SubscriptionObject(events::EventSubscription subscription, const EnginePtr& engine)
      : Object(ObjectKind::kSubscription),
        subscription_(std::make_shared<events::EventSubscription>(std::move(subscription))),
        engine_(engine) {}
  const std::shared_ptr<events::EventSubscription>& subscription() const { return subscription_; }
  // The engine whose runtime waits for the events; held weakly, as a subscription may outlive it.
  const std::weak_ptr<engine::Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<events::EventSubscription> subscription_;
  std::weak_ptr<engine::Engine> engine_;
};

// The next event as an engine task: a coroutine parked on the subscription costs its frame, not a
// thread, and nothing wakes it but an event, a close or the engine's shutdown.
asio::awaitable<std::expected<std::optional<events::EngineEvent>, engine::EngineError>> next_event(
    std::shared_ptr<events::EventSubscription> subscription) {
  co_return co_await subscription->next();
}

CallResult<std::shared_ptr<SubscriptionObject>> consume_subscription(std::uint64_t self) {
  auto object = consume_as<SubscriptionObject>(self, ObjectKind::kSubscription);
  if (object == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
  return object;
}

CallResult<std::optional<wire::CallbackHandle>> as_callback(Taken& taken,
                                                            std::string_view argument) {
  return as_value<std::optional<wire::CallbackHandle>>(taken, argument);
}

}  // namespace

CallResult<EnginePtr> consume_engine(std::uint64_t self) {
  auto object = consume_as<EngineObject>(self, ObjectKind::kEngineHandle);
  if (object == nullptr) return std::unexpected(conversion_failure("self", kStaleHandleText));
  return object->engine();
}

}  // namespace pellix::ffi

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface

extern "C" {

uint64_t engine_fn_constructor_enginehandle_new(EngineBuffer config, uint64_t codec,
                                                EngineBuffer transcriber, EngineBuffer summarizer,
                                                EngineCallStatus* status) {
  return guarded<uint64_t>(status, [&]() -> CallResult<uint64_t> {
    Taken config_bytes = take_buffer(config);
    Taken transcriber_bytes = take_buffer(transcriber);
    Taken summarizer_bytes = take_buffer(summarizer);
    // The codec handle is the engine's from here on: its proxy frees it on every path.
    auto audio_codec = std::make_shared<AudioCodecProxy>(codec);
    // Every handle that was read is wrapped at once, so whatever ends the call below releases
    // it through its proxy; the failures are then reported in the arguments' order.
    auto wire_config = as_value<pellix::wire::FfiEngineConfig>(config_bytes, "config");
    auto transcriber_handle = as_callback(transcriber_bytes, "transcriber");
    auto summarizer_handle = as_callback(summarizer_bytes, "summarizer");
    std::shared_ptr<TranscriberProxy> speech;
    if (transcriber_handle && *transcriber_handle) {
      speech = std::make_shared<TranscriberProxy>((*transcriber_handle)->value);
    }
    std::shared_ptr<SummarizerProxy> summaries;
    if (summarizer_handle && *summarizer_handle) {
      summaries = std::make_shared<SummarizerProxy>((*summarizer_handle)->value);
    }
    if (!wire_config) return std::unexpected(std::move(wire_config.error()));
    if (!transcriber_handle) return std::unexpected(std::move(transcriber_handle.error()));
    if (!summarizer_handle) return std::unexpected(std::move(summarizer_handle.error()));
    auto services = http_services_from_wire(wire_config->http_services);
    if (!services) return std::unexpected(std::move(services.error()));
    pellix::engine::EngineConfig engine_config;
    engine_config.data_directory = wire_config->data_directory;
    engine_config.environment = from_wire(wire_config->environment);
    engine_config.event_capacity = 128;
    engine_config.services = std::move(*services);
    auto opened = pellix::engine::Engine::open(std::move(engine_config), std::move(audio_codec),
                                               std::move(speech), std::move(summaries));
    if (!opened) return std::unexpected(api_failure(opened.error()));
    return insert_object(std::make_shared<EngineObject>(std::move(*opened)));
  });
}

uint64_t engine_fn_method_enginehandle_shutdown(uint64_t self) {
  return future_method<Declares::kNothing>(
      FutureKind::void_, self, [](pellix::engine::Engine& e) -> Outcome {
    e.shutdown();
    return Lowered{};
  });
}

uint64_t engine_fn_method_enginehandle_subscribe(uint64_t self, EngineCallStatus* status) {
  return guarded<uint64_t>(status, [&]() -> CallResult<uint64_t> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return insert_object(std::make_shared<SubscriptionObject>((*engine)->subscribe(), *engine));
  });
}

void engine_fn_method_enginesubscription_close(uint64_t self, EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    auto object = consume_subscription(self);
    if (!object) return std::unexpected(std::move(object.error()));
    (*object)->subscription()->close();
    return {};
  });
}

uint64_t engine_fn_method_enginesubscription_next(uint64_t self) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    auto object = consume_subscription(self);
    if (!object) return std::unexpected(std::move(object.error()));
    return [subscription = (*object)->subscription(),
            weak_engine = (*object)->engine()](Resolver resolver) {
      const auto answer = [resolver](std::optional<pellix::events::EngineEvent> event) {
        std::optional<pellix::wire::FfiEngineEvent> lowered;
        if (event) lowered = to_wire(*event);
        resolver.resolve(lowered_value(lowered));
      };
      auto engine = weak_engine.lock();
      if (!engine) return answer(std::nullopt);
      // A shut-down engine ends the subscription, as does a runtime torn down under the wait. A
      // future freed while it waits leaves the wait to end at the next event, which it takes.
      pellix::engine::start_on_engine(*engine, next_event(subscription), [answer](auto result) {
        answer(result ? std::move(*result) : std::nullopt);
      });
    };
  });
}

}  // extern "C"
