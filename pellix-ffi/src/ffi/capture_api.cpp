// The screen capture and capture item methods of the engine object.

#include <algorithm>
#include <cstdint>

#include "capture/capture_entries.h"
#include "capture/capture_listing.h"
#include "ffi/codec_proxies.h"
#include "ffi/engine_methods.h"
#include "ffi/visual_proxies.h"
#include "pellix_ffi.h"
#include "storage/capture_store.h"

using namespace pellix::ffi;  // NOLINT: the exported functions below are the C interface
using pellix::engine::Engine;
namespace records = pellix::records;
namespace wire = pellix::wire;

extern "C" {

// Builds the whole listing in one growing text and returns it as a single buffer. An error from
// the listing leaves before the text is released, so the half-written block stays with its local
// owner.
EngineBuffer engine_fn_method_enginehandle_capture_items(uint64_t self,
                                                         EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    // Megabytes long at start-up: the block the listing grew is handed over, never copied.
    pellix::base::GrownText items;
    if (auto written = api(pellix::capture::write_listed_items(*e.state(), items)); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // After the release the local text no longer owns the block, so adopt_buffer has to follow
    // directly; a return placed between the two would leave the memory without an owner.
    const auto [memory, size] = items.release();
    return adopt_buffer(reinterpret_cast<std::uint8_t*>(memory), size);
  });
}

// Gives the listing to the part function piece by piece instead of returning one buffer. Only
// part_bytes goes through an argument converter; part and part_data are captured as they came, and
// part_data is passed back untouched with every piece. Pieces already handed over are not recalled
// if the writer then fails, so the receiver should treat the list as whole only after the call has
// succeeded.
void engine_fn_method_enginehandle_capture_items_in_parts(uint64_t self, uint64_t part_bytes,
                                                          EngineListPart part, uint64_t part_data,
                                                          EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [part, part_data](Engine& e, std::uint64_t bytes) -> CallResult<void> {
        // Both checks come before the listing starts, so a refused call hands over no piece. With
        // a null function and zero bytes together, the failure names part, because that check is
        // first.
        if (part == nullptr) return std::unexpected(conversion_failure("part", "no function"));
        if (bytes == 0) return std::unexpected(conversion_failure("part_bytes", "no bytes"));
        pellix::base::GrownText items;
        // The limit is clamped, not cut down, to size_t. Where size_t has 32 bits, 5000000000
        // becomes 4294967295; a plain cast would wrap it to 705032704. Where size_t has 64 bits
        // the value passes unchanged.
        return api(pellix::capture::write_listed_items_in_parts(
            *e.state(), items, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, SIZE_MAX)),
            [part, part_data](pellix::base::GrownText&& written, std::uint64_t items_at_most) {
              // Each piece leaves as a buffer of its own that now belongs to the receiver, so the
              // writer must not touch that block again. The count travels beside it as an upper
              // bound, not as the exact number of items.
              const auto [memory, size] = written.release();
              part(part_data, adopt_buffer(reinterpret_cast<std::uint8_t*>(memory), size),
                   items_at_most);
            }));
      },
      U64Arg{part_bytes});
}

// Here the listing comes back as a finished string, and lower_string makes the result buffer from
// it, unlike capture_items, which hands over the block it wrote.
EngineBuffer engine_fn_method_enginehandle_undecided_capture_items(uint64_t self,
                                                                   EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    auto items = api(pellix::capture::undecided_items_json(*e.state()));
    if (!items) return std::unexpected(std::move(items.error()));
    return lower_string(*items);
  });
}

// Works in two steps: the store looks the item up by id, and only a successful lookup is turned
// into JSON. The second step also needs the engine state, not just the stored item, and takes the
// item over by move.
EngineBuffer engine_fn_method_enginehandle_capture_item(uint64_t self, EngineBuffer id,
                                                        EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& item_id) -> CallResult<EngineBuffer> {
        auto stored = api(pellix::capture::store::item(*e.state()->storage(), item_id));
        if (!stored) return std::unexpected(std::move(stored.error()));
        return lower_string(pellix::capture::listed_item_json(*e.state(), std::move(*stored)));
      },
      StringArg{id, "id"});
}

// The page request arrives as one JSON argument, so a change to its fields is made in the record
// type and leaves this signature alone.
EngineBuffer engine_fn_method_enginehandle_capture_item_page(uint64_t self, EngineBuffer request,
                                                             EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::CaptureItemPageRequest& page) {
        return json_result(pellix::capture::item_page(*e.state(), page));
      },
      JsonArg<records::CaptureItemPageRequest>{request, "request"});
}

// The engine method gives back no result to inspect, so the body is wrapped in returns_nothing
// instead of going through api as its neighbours do.
void engine_fn_method_enginehandle_close_current_screen_input(uint64_t self, EngineBuffer owner,
                                                              EngineCallStatus* status) {
  sync_method<void, Declares::kNothing>(
      self, status,
      returns_nothing([](Engine& e, std::string& id) { e.close_current_screen_input(id); }),
      StringArg{owner, "owner"});
}

// There is no status parameter, so no failure can be written for the caller here; the outcome has
// to be reached through the number that future_method returns. The same holds for the other
// functions in this interface that return a uint64_t.
uint64_t engine_fn_method_enginehandle_start_screen(uint64_t self, EngineBuffer request) {
  return future_method(
      FutureKind::buffer, self,
      [](Engine& e, records::ScreenStart& start) { return json_outcome(e.start_screen(start)); },
      JsonArg<records::ScreenStart>{request, "request"});
}

// The future kind must agree with what the body produces: void_ goes with void_outcome here, as
// buffer goes with json_outcome in start_screen. Change one and the other has to follow.
uint64_t engine_fn_method_enginehandle_checkpoint_screen(uint64_t self, EngineBuffer id,
                                                         uint64_t duration_ns) {
  return future_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& item, uint64_t duration) {
        return void_outcome(e.checkpoint_screen(item, duration));
      },
      StringArg{id, "id"}, U64Arg{duration_ns});
}

// Runs a capture function on the engine's state instead of an Engine method, with kJsonLowered
// naming how its result becomes the buffer. The descriptors after it match the body's parameters
// in order: id, duration, failure. The error is an optional string, so a screen that ended without
// a failure is told apart from one with an empty message.
uint64_t engine_fn_method_enginehandle_finish_screen(uint64_t self, EngineBuffer id,
                                                     uint64_t duration_ns, EngineBuffer error) {
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& item, uint64_t duration, std::optional<std::string>& failure) {
        return pellix::capture::finish_screen(e.state(), item, duration, failure);
      },
      kJsonLowered, StringArg{id, "id"}, U64Arg{duration_ns},
      RecordArg<std::optional<std::string>>{error, "error"});
}

// The decoded target belongs to this call alone, so it is moved into the engine; the id is only
// lent. What the engine answers goes back as JSON.
EngineBuffer engine_fn_method_enginehandle_change_screen_target(uint64_t self, EngineBuffer id,
                                                                EngineBuffer target,
                                                                EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& item, records::ScreenTarget& value) {
        return json_result(e.change_screen_target(item, std::move(value)));
      },
      StringArg{id, "id"}, JsonArg<records::ScreenTarget>{target, "target"});
}

// Takes the settings as a whole record, not as single changes, and reports nothing but success or
// failure.
void engine_fn_method_enginehandle_update_screen_settings(uint64_t self, EngineBuffer id,
                                                          EngineBuffer settings,
                                                          EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& item, records::ScreenSettings& value) {
        return api(e.update_screen_settings(item, std::move(value)));
      },
      StringArg{id, "id"}, JsonArg<records::ScreenSettings>{settings, "settings"});
}

// The image is declared as a wire::Bytes record, so its buffer carries the encoded form of that
// value and not bare image data. The decoded bytes are moved on, which spares a second copy of a
// possibly large image.
void engine_fn_method_enginehandle_store_screen_image(uint64_t self, EngineBuffer id,
                                                      EngineBuffer bytes,
                                                      EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& item, wire::Bytes& image) {
        return api(e.store_screen_image(item, std::move(image)));
      },
      StringArg{id, "id"}, RecordArg<wire::Bytes>{bytes, "bytes"});
}

// The answer uses the wire record format through wire_result, while most screen methods here
// answer in JSON; the reader on the UI side has to match. The parent is optional, so a recording
// can be created without one.
EngineBuffer engine_fn_method_enginehandle_create_capture_recording(uint64_t self,
                                                                    EngineBuffer title,
                                                                    EngineBuffer parent,
                                                                    EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& text, std::optional<std::string>& owner) {
        return wire_result(e.create_capture_recording(std::move(text), owner));
      },
      StringArg{title, "title"}, RecordArg<std::optional<std::string>>{parent, "parent"});
}

// Each provider is optional by itself, and all three reach the engine in a single call, so it
// accepts or refuses them together. With only a translator handle given, the translator proxy is
// built from it and the other two arguments are passed as null pointers.
void engine_fn_method_enginehandle_install_visual_providers(uint64_t self,
                                                            EngineBuffer recognizer,
                                                            EngineBuffer translator,
                                                            EngineBuffer video,
                                                            EngineCallStatus* status) {
  using Handle = std::optional<wire::CallbackHandle>;
  sync_method<void>(
      self, status,
      [](Engine& e, Handle& recognizer_handle, Handle& translator_handle,
         Handle& video_handle) -> CallResult<void> {
        // Starts out null and gets a proxy only when a handle was sent; the two blocks below do
        // the same for their own kinds.
        std::shared_ptr<pellix::engine::ForeignTextRecognizer> recognizer;
        if (recognizer_handle) {
          recognizer = std::make_shared<TextRecognizerProxy>(recognizer_handle->value);
        }
        std::shared_ptr<pellix::engine::ForeignTranslator> translator;
        if (translator_handle) {
          translator = std::make_shared<TranslatorProxy>(translator_handle->value);
        }
        std::shared_ptr<pellix::media::ForeignVideoCodec> codec;
        if (video_handle) codec = std::make_shared<VideoCodecProxy>(video_handle->value);
        // On a refusal the new proxies go with this call, which hands their handles back.
        return api(e.install_visual_providers(std::move(recognizer), std::move(translator),
                                              std::move(codec)));
      },
      RecordArg<Handle>{recognizer, "recognizer"}, RecordArg<Handle>{translator, "translator"},
      RecordArg<Handle>{video, "video"});
}

// The flag crosses the C interface as an int8_t and reaches the body as a bool. The reply is a
// wire record, not JSON.
EngineBuffer engine_fn_method_enginehandle_acquire_capture_media(uint64_t self, EngineBuffer id,
                                                                 int8_t video,
                                                                 EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, std::string& item, bool want_video) {
        return wire_result(e.acquire_capture_media(item, want_video));
      },
      StringArg{id, "id"}, BoolArg{video, "video"});
}

// Finishes without a value: the void_ kind and kNothingLowered belong together, just as the buffer
// kind and kJsonLowered do in finish_screen.
uint64_t engine_fn_method_enginehandle_discard_capture(uint64_t self, EngineBuffer id) {
  return task_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& item) {
        return pellix::capture::discard_capture(e.state(), item);
      },
      kNothingLowered, StringArg{id, "id"});
}

// Both flags are plain bools in the body, so swapping their descriptors or the arguments of the
// inner call would still compile and silently exchange their meaning. Keep save before remember at
// every step.
uint64_t engine_fn_method_enginehandle_resolve_retention(uint64_t self, EngineBuffer id,
                                                         int8_t save, int8_t remember) {
  return task_method(
      FutureKind::void_, self,
      [](Engine& e, std::string& item, bool keep, bool again) {
        return pellix::capture::resolve_retention(e.state(), item, keep, again);
      },
      kNothingLowered, StringArg{id, "id"}, BoolArg{save, "save"}, BoolArg{remember, "remember"});
}

// Takes the same arguments as resolve_retention, but calls an Engine method and reports through
// the status before returning, with no future to wait for. The warning about the order of the two
// flags applies here as well.
void engine_fn_method_enginehandle_resolve_media_retention(uint64_t self, EngineBuffer id,
                                                           int8_t save, int8_t remember,
                                                           EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, std::string& item, bool keep, bool again) {
        return api(e.resolve_media_retention(item, keep, again));
      },
      StringArg{id, "id"}, BoolArg{save, "save"}, BoolArg{remember, "remember"});
}

// Uses the same kind and lowering as finish_screen, so the result of a retry also comes back as
// JSON in a buffer.
uint64_t engine_fn_method_enginehandle_retry_screen_save(uint64_t self, EngineBuffer id) {
  return task_method(
      FutureKind::buffer, self,
      [](Engine& e, std::string& item) {
        return pellix::capture::retry_screen_save(e.state(), item);
      },
      kJsonLowered, StringArg{id, "id"});
}

// Needs no argument beyond the engine itself, so the body takes a single parameter and no
// descriptors follow the lowering.
uint64_t engine_fn_method_enginehandle_recover_captures(uint64_t self) {
  return task_method(
      FutureKind::void_, self,
      [](Engine& e) { return pellix::capture::recover_captures(e.state()); }, kNothingLowered);
}

EngineBuffer engine_fn_method_enginehandle_save_behavior(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status,
                                   [](Engine& e) { return json_result(e.save_behavior()); });
}

// The behavior is read from JSON before the body runs, so text that does not decode never reaches
// the engine.
void engine_fn_method_enginehandle_set_save_behavior(uint64_t self, EngineBuffer behavior,
                                                     EngineCallStatus* status) {
  sync_method<void>(
      self, status,
      [](Engine& e, records::SaveBehavior& value) { return api(e.set_save_behavior(value)); },
      JsonArg<records::SaveBehavior>{behavior, "behavior"});
}

// The snapshot is taken for the one screen named by id and is returned as JSON; an error from the
// engine takes the same path through json_result.
EngineBuffer engine_fn_method_enginehandle_screen_snapshot(uint64_t self, EngineBuffer id,
                                                           EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status, [](Engine& e, std::string& item) { return json_result(e.screen_snapshot(item)); },
      StringArg{id, "id"});
}

// The frame is read before the settings, and the settings before the context: the first that
// does not read decides the failure.
EngineBuffer engine_fn_method_enginehandle_analyze_current_screen(uint64_t self,
                                                                  EngineBuffer frame,
                                                                  EngineBuffer settings,
                                                                  EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::ScreenFrame& shown, records::ScreenSettings& chosen) {
        return json_result(e.analyze_current_screen(std::move(shown), std::move(chosen)));
      },
      JsonArg<records::ScreenFrame>{frame, "frame"},
      JsonArg<records::ScreenSettings>{settings, "settings"});
}

// Does the work of analyze_current_screen with a third record added. It is a separate export, so
// callers of the shorter form keep their signature. The descriptors stay in the order of the
// parameters, which also settles which unreadable argument is reported.
EngineBuffer engine_fn_method_enginehandle_analyze_current_screen_with_context(
    uint64_t self, EngineBuffer frame, EngineBuffer settings, EngineBuffer context,
    EngineCallStatus* status) {
  return sync_method<EngineBuffer>(
      self, status,
      [](Engine& e, records::ScreenFrame& shown, records::ScreenSettings& chosen,
         records::TranslationContext& asked) {
        // All three records were decoded for this call only, so they are moved, and the body must
        // not read them afterwards.
        return json_result(e.analyze_current_screen_with_context(
            std::move(shown), std::move(chosen), std::move(asked)));
      },
      JsonArg<records::ScreenFrame>{frame, "frame"},
      JsonArg<records::ScreenSettings>{settings, "settings"},
      JsonArg<records::TranslationContext>{context, "context"});
}

// The engine already supplies the finished document as text, so it goes out through lower_string;
// json_result would be for a value that still has to be encoded.
EngineBuffer engine_fn_method_enginehandle_job_activity(uint64_t self, EngineCallStatus* status) {
  return sync_method<EngineBuffer>(self, status, [](Engine& e) -> CallResult<EngineBuffer> {
    auto document = api(e.job_activity());
    if (!document) return std::unexpected(std::move(document.error()));
    return lower_string(*document);
  });
}

}  // extern "C"
