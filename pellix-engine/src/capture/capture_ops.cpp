/*
 * Runs individual capture operations against the engine's storage, job registry, event bus and
 * capture service, keeping no state of its own. The operations that write to storage do so through
 * a store call and publish an event after it, so a refused change returns early and listeners hear
 * nothing. Screenshot bytes take another path: they are handed to a job. Recordings are made in
 * two stages, first resolving a link from the parent item or the remembered behaviour, then
 * passing it to a creation callable. The codec swap depends on the capture service's tables lock.
 */
#include "capture/capture_ops.h"

#include <utility>

#include "base/path_component.h"
#include "capture/capture_service.h"
#include "core/capture/screen_rules.h"
#include "core/inference/inference_selection.h"
#include "inference/provider_registry.h"
#include "service/engine_state.h"
#include "storage/capture_item_edits.h"
#include "storage/media_retention.h"

namespace pellix::capture {
namespace {

using engine::EngineError;
using engine::EngineState;

// T cannot be deduced from the argument, so each caller names the value type of the result it
// returns.
template <class T>
OpResult<T> failed(EngineError error) {
  return std::unexpected(std::move(error));
}

// Validates the normalized copy rather than the input, so callers must keep the returned
// selection: that is the one that passed.
OpResult<records::InferenceSelection> checked_selection(
    const records::InferenceSelection& selection, records::AIKind kind) {
  auto normalized = inference::for_operation(selection, kind);
  if (auto valid = inference::validate(normalized); !valid) {
    return failed<records::InferenceSelection>(EngineError::Analysis{std::move(valid.error())});
  }
  return normalized;
}

}  // namespace

OpResult<void> set_save_behavior(EngineState& engine, records::SaveBehavior behavior) {
  if (auto stored = store::set_save_behavior(*engine.storage(), behavior); !stored) return stored;
  // Published without an item id, since this setting belongs to no single item.
  engine.events().publish(events::EventKind::kAnalysis);
  return {};
}

OpResult<jobs::JobReply> store_screen_image(EngineState& engine, std::string_view item_id,
                                            std::vector<std::uint8_t> png) {
  // A bad id is refused here, before a job is registered for it.
  if (auto id = storage::checked_path_component(item_id); !id) {
    return failed<jobs::JobReply>(std::move(id.error()));
  }
  // The id is copied into an owned string because the job can outlive the caller's view.
  return engine.jobs()->submit(jobs::request::SaveImage{std::string(item_id), std::move(png)});
}

OpResult<records::CaptureItem> change_screen_target(EngineState& engine, std::string_view item_id,
                                                    records::ScreenTarget target) {
  // Must come before the update below, which moves the target away.
  if (!valid(target.rect)) {
    return failed<records::CaptureItem>(EngineError::InvalidInput{std::string(kInvalidTargetText)});
  }
  auto updated =
      store::update_item(*engine.storage(), item_id, edits::change_target(std::move(target)));
  if (!updated) return updated;
  engine.events().publish(events::EventKind::kRecording, item_id);
  return updated;
}

OpResult<media::MediaLease> acquire_capture_media(EngineState& engine, std::string_view item_id,
                                                  bool video) {
  return load_capture_media(engine, item_id, video);
}

OpResult<void> resolve_media_retention(EngineState& engine, std::string_view item_id, bool save,
                                       bool remember) {
  if (engine.is_closed()) return failed<void>(EngineError::Closed{});
  // The decision touches the item in the work signal, which wakes its job-execution task.
  auto decided = store::decide_media_retention(*engine.storage(), item_id, save, remember);
  if (!decided) return failed<void>(std::move(decided.error()));
  engine.events().publish(events::EventKind::kRecording, item_id);
  return {};
}

OpResult<void> update_screen_settings(EngineState& engine, std::string_view item_id,
                                      records::ScreenSettings settings) {
  auto translation =
      checked_selection(settings.translation_inference, records::AIKind::translation);
  if (!translation) return failed<void>(std::move(translation.error()));
  auto summary = checked_selection(settings.summary_inference, records::AIKind::summary);
  if (!summary) return failed<void>(std::move(summary.error()));
  // The normalized forms replace the caller's before the comparison below, so differences that
  // normalizing removes do not count as a change.
  settings.translation_inference = std::move(*translation);
  settings.summary_inference = std::move(*summary);
  auto& storage = *engine.storage();
  auto item = store::item(storage, item_id);
  if (!item) return failed<void>(std::move(item.error()));
  // A fast choice that changed is checked with its provider: only it knows its service tiers.
  const std::pair<const records::InferenceSelection*, const records::InferenceSelection*> chosen[] = {
      {&settings.translation_inference, &item->settings.translation_inference},
      {&settings.summary_inference, &item->settings.summary_inference}};
  for (const auto& [selection, stored] : chosen) {
    // Compares whole selections. If the stored translation is fast and comes back unchanged while
    // the summary is edited, the translation skips its provider and cannot block the edit;
    // switching it to fast, or altering anything else in a fast selection, is checked.
    if (selection->speed != records::InferenceSpeed::fast || *selection == *stored) continue;
    if (auto valid = engine.providers().validate(*selection); !valid) {
      return failed<void>(std::move(valid.error()));
    }
  }
  // The settings are moved only now, because the pairs above point into them.
  auto updated = store::update_item(storage, item_id, edits::set_settings(std::move(settings)));
  if (!updated) return failed<void>(std::move(updated.error()));
  engine.events().publish(events::EventKind::kAnalysis, item_id);
  return {};
}

OpResult<CaptureLink> capture_link(EngineState& engine, std::optional<std::string_view> parent_id) {
  auto& storage = *engine.storage();
  // Only an absent optional means no parent; an empty string still counts as an id and is looked
  // up.
  if (!parent_id) {
    auto behavior = store::save_behavior(storage);
    if (!behavior) return failed<CaptureLink>(std::move(behavior.error()));
    return CaptureLink{*behavior, std::nullopt};
  }
  auto parent = store::item(storage, *parent_id);
  if (!parent) return failed<CaptureLink>(std::move(parent.error()));
  return CaptureLink{parent->save_behavior, parent->id};
}

// `create` runs only once the link has resolved, and must hold a callable, since invoking an empty
// std::function throws.
OpResult<records::RecordingSnapshot> create_capture_recording(
    EngineState& engine, std::string title, std::optional<std::string_view> parent_id,
    const CreateLinkedRecording& create) {
  auto link = capture_link(engine, parent_id);
  if (!link) return failed<records::RecordingSnapshot>(std::move(link.error()));
  return create(engine, std::move(title), std::move(*link));
}

OpResult<records::RecordingSnapshot> create_capture_recording(
    const std::shared_ptr<EngineState>& engine, std::string title,
    std::optional<std::string_view> parent_id) {
  // The lambda ignores its engine reference and uses the captured shared pointer, which is what
  // the engine's creation function takes.
  const CreateLinkedRecording create = [engine](EngineState&, std::string name,
                                                CaptureLink link) {
    return engine::create_recording(engine, std::move(name), std::move(link));
  };
  return create_capture_recording(*engine, std::move(title), parent_id, create);
}

OpResult<void> install_visual_providers(EngineState& engine,
                                        std::shared_ptr<media::ForeignVideoCodec> video_codec) {
  auto& capture = engine.capture();
  std::shared_ptr<media::ForeignVideoCodec> previous;  // released outside every lock
  const bool replaced = capture.with_tables([&](const CaptureService::Tables& tables) {
    // One entry in any of the three tables is enough to refuse, and the slot has not been touched
    // by then.
    if (!tables.live_inputs.empty() || !tables.active_captures.empty() ||
        !tables.running_captures.empty()) {
      return false;
    }
    // Under the tables lock, so no capture opens with the codec being replaced.
    previous = capture.video_codec();
    // `previous` already shares the old codec, so overwriting the slot cannot destroy it under the
    // lock; that reference is dropped when the function returns.
    capture.set_video_codec(std::move(video_codec));
    return true;
  });
  if (!replaced) return failed<void>(EngineError::InvalidState{std::string(kCaptureActiveText)});
  return {};
}

}  // namespace pellix::capture
