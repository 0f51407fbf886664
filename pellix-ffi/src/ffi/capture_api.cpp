// The screen capture and capture item methods of the engine object.

#include "ffi/codec_proxies.h"
#include "ffi/engine_object.h"
#include "ffi/json_carrier.h"
#include "pellix_ffi.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
namespace engine = pellix::engine;
namespace records = pellix::records;
namespace wire = pellix::wire;

namespace {

Outcome item_outcome(std::expected<records::CaptureItem, engine::EngineError> result) {
  return value_outcome(std::move(result),
                       [](const records::CaptureItem& item) { return lowered_text(to_json(item)); });
}

}  // namespace

extern "C" {

uint64_t engine_fn_method_enginehandle_start_screen(uint64_t self, EngineBuffer request) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken request_bytes = take_buffer(request);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto start = as_json<records::ScreenStart>(request_bytes, "request");
    if (!start) return std::unexpected(std::move(start.error()));
    return on_worker([engine = std::move(*engine), start = std::move(*start)](const Resolver&) {
      return item_outcome(engine->start_screen(start));
    });
  });
}

uint64_t engine_fn_method_enginehandle_checkpoint_screen(uint64_t self, EngineBuffer id,
                                                         uint64_t duration_ns) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    return on_worker(
        [engine = std::move(*engine), item = std::move(*item), duration_ns](const Resolver&) {
          return void_outcome(engine->checkpoint_screen(item, duration_ns));
        });
  });
}

uint64_t engine_fn_method_enginehandle_finish_screen(uint64_t self, EngineBuffer id,
                                                     uint64_t duration_ns, EngineBuffer error) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    Taken error_bytes = take_buffer(error);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto failure = as_value<std::optional<std::string>>(error_bytes, "error");
    if (!failure) return std::unexpected(std::move(failure.error()));
    return on_worker([engine = std::move(*engine), item = std::move(*item), duration_ns,
                      failure = std::move(*failure)](const Resolver&) {
      return item_outcome(engine->finish_screen(item, duration_ns, failure));
    });
  });
}

EngineBuffer engine_fn_method_enginehandle_change_screen_target(uint64_t self, EngineBuffer id,
                                                                EngineBuffer target,
                                                                EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken id_bytes = take_buffer(id);
    Taken target_bytes = take_buffer(target);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto value = as_json<records::ScreenTarget>(target_bytes, "target");
    if (!value) return std::unexpected(std::move(value.error()));
    auto changed = api((*engine)->change_screen_target(*item, std::move(*value)));
    if (!changed) return std::unexpected(std::move(changed.error()));
    return lower_string(to_json(*changed));
  });
}

void engine_fn_method_enginehandle_update_screen_settings(uint64_t self, EngineBuffer id,
                                                          EngineBuffer settings,
                                                          EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(id);
    Taken settings_bytes = take_buffer(settings);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto value = as_json<records::ScreenSettings>(settings_bytes, "settings");
    if (!value) return std::unexpected(std::move(value.error()));
    return api((*engine)->update_screen_settings(*item, std::move(*value)));
  });
}

void engine_fn_method_enginehandle_store_screen_image(uint64_t self, EngineBuffer id,
                                                      EngineBuffer bytes,
                                                      EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken id_bytes = take_buffer(id);
    Taken image_bytes = take_buffer(bytes);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto image = as_value<wire::Bytes>(image_bytes, "bytes");
    if (!image) return std::unexpected(std::move(image.error()));
    return api((*engine)->store_screen_image(*item, std::move(*image)));
  });
}

EngineBuffer engine_fn_method_enginehandle_create_capture_recording(uint64_t self,
                                                                    EngineBuffer title,
                                                                    EngineBuffer parent,
                                                                    EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken title_bytes = take_buffer(title);
    Taken parent_bytes = take_buffer(parent);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto text = as_string(title_bytes, "title");
    if (!text) return std::unexpected(std::move(text.error()));
    auto owner = as_value<std::optional<std::string>>(parent_bytes, "parent");
    if (!owner) return std::unexpected(std::move(owner.error()));
    auto snapshot = api((*engine)->create_capture_recording(std::move(*text), *owner));
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return lower(to_wire(*snapshot));
  });
}

void engine_fn_method_enginehandle_install_visual_providers(uint64_t self,
                                                            EngineBuffer recognizer,
                                                            EngineBuffer translator,
                                                            EngineBuffer video,
                                                            EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken recognizer_bytes = take_buffer(recognizer);
    Taken translator_bytes = take_buffer(translator);
    Taken video_bytes = take_buffer(video);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto recognizer_handle =
        as_value<std::optional<wire::CallbackHandle>>(recognizer_bytes, "recognizer");
    if (!recognizer_handle) return std::unexpected(std::move(recognizer_handle.error()));
    auto translator_handle =
        as_value<std::optional<wire::CallbackHandle>>(translator_bytes, "translator");
    if (!translator_handle) return std::unexpected(std::move(translator_handle.error()));
    auto video_handle = as_value<std::optional<wire::CallbackHandle>>(video_bytes, "video");
    if (!video_handle) return std::unexpected(std::move(video_handle.error()));
    if (*recognizer_handle || *translator_handle) {
      log_ignored("the text recognizer and translator: the engine does not use them yet");
    }
    std::shared_ptr<pellix::media::ForeignVideoCodec> codec;
    if (*video_handle) codec = std::make_shared<VideoCodecProxy>((*video_handle)->value);
    // On a refusal the new proxy goes with this call, which hands its handle back.
    return api((*engine)->install_visual_providers(std::move(codec)));
  });
}

EngineBuffer engine_fn_method_enginehandle_acquire_capture_media(uint64_t self, EngineBuffer id,
                                                                 int8_t video,
                                                                 EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto want_video = as_bool(video, "video");
    if (!want_video) return std::unexpected(std::move(want_video.error()));
    auto lease = api((*engine)->acquire_capture_media(*item, *want_video));
    if (!lease) return std::unexpected(std::move(lease.error()));
    return lower(to_wire(*lease));
  });
}

uint64_t engine_fn_method_enginehandle_discard_capture(uint64_t self, EngineBuffer id) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    return on_worker([engine = std::move(*engine), item = std::move(*item)](const Resolver&) {
      return void_outcome(engine->discard_capture(item));
    });
  });
}

uint64_t engine_fn_method_enginehandle_resolve_retention(uint64_t self, EngineBuffer id,
                                                         int8_t save, int8_t remember) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    auto keep = as_bool(save, "save");
    if (!keep) return std::unexpected(std::move(keep.error()));
    auto again = as_bool(remember, "remember");
    if (!again) return std::unexpected(std::move(again.error()));
    return on_worker([engine = std::move(*engine), item = std::move(*item), keep = *keep,
                      again = *again](const Resolver&) {
      return void_outcome(engine->resolve_retention(item, keep, again));
    });
  });
}

uint64_t engine_fn_method_enginehandle_retry_screen_save(uint64_t self, EngineBuffer id) {
  return async_method(FutureKind::buffer, [&]() -> CallResult<FutureObject::Work> {
    Taken id_bytes = take_buffer(id);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto item = as_string(id_bytes, "id");
    if (!item) return std::unexpected(std::move(item.error()));
    return on_worker([engine = std::move(*engine), item = std::move(*item)](const Resolver&) {
      return item_outcome(engine->retry_screen_save(item));
    });
  });
}

uint64_t engine_fn_method_enginehandle_recover_captures(uint64_t self) {
  return async_method(FutureKind::void_, [&]() -> CallResult<FutureObject::Work> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return on_worker([engine = std::move(*engine)](const Resolver&) {
      return void_outcome(engine->recover_captures());
    });
  });
}

EngineBuffer engine_fn_method_enginehandle_save_behavior(uint64_t self, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto behavior = api((*engine)->save_behavior());
    if (!behavior) return std::unexpected(std::move(behavior.error()));
    return lower_string(to_json(*behavior));
  });
}

void engine_fn_method_enginehandle_set_save_behavior(uint64_t self, EngineBuffer behavior,
                                                     EngineCallStatus* status) {
  guarded<void>(status, [&]() -> CallResult<void> {
    Taken behavior_bytes = take_buffer(behavior);
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto value = as_json<records::SaveBehavior>(behavior_bytes, "behavior");
    if (!value) return std::unexpected(std::move(value.error()));
    return api((*engine)->set_save_behavior(*value));
  });
}

EngineBuffer engine_fn_method_enginehandle_job_activity(uint64_t self, EngineCallStatus* status) {
  return guarded<EngineBuffer>(status, [&]() -> CallResult<EngineBuffer> {
    auto engine = consume_engine(self);
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto document = api((*engine)->job_activity());
    if (!document) return std::unexpected(std::move(document.error()));
    return lower_string(*document);
  });
}

}  // extern "C"
