#include "bridge/capture_records.h"

#include <utility>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using json::Json;

constexpr std::string_view kCaptureKinds[] = {"audio", "snapshot", "screen"};
constexpr std::string_view kBehaviors[] = {"save", "discard", "ask"};
constexpr std::string_view kRetentions[] = {"temporary", "awaiting_decision", "saved",
                                            "discarded"};
constexpr std::string_view kMediaRetentions[] = {"temporary", "awaiting_decision", "saved",
                                                 "discard_pending", "removing", "discarded"};
constexpr std::string_view kStates[] = {"capturing", "finalizing", "ready", "needs_recovery",
                                        "failed"};
constexpr std::string_view kTargetKinds[] = {"display", "window", "region"};
constexpr std::string_view kAudios[] = {"none", "microphone", "system", "both"};

ScreenTarget target_from(const Json& j) {
  ScreenTarget t;
  t.kind = json::enum_at<ScreenTargetKind>(json::required(j, "kind"), kTargetKinds, "ScreenTargetKind");
  t.display_id = static_cast<std::uint32_t>(json::u64_at(j, "display_id", 0xFFFF'FFFFu));
  if (auto window = json::optional_u64_at(j, "window_id", 0xFFFF'FFFFu)) {
    t.window_id = static_cast<std::uint32_t>(*window);
  }
  const Json& rect = json::required(j, "rect");
  t.rect = ScreenRect{json::number_at(rect, "x"), json::number_at(rect, "y"), json::number_at(rect, "width"),
                      json::number_at(rect, "height")};
  t.title = json::string_at(j, "title");
  return t;
}

Json target_json(const ScreenTarget& t) {
  Json j = Json::object();
  j["kind"] = kTargetKinds[static_cast<int>(t.kind)];
  j["display_id"] = t.display_id;
  j["window_id"] = t.window_id ? Json(*t.window_id) : Json(nullptr);
  j["rect"] = Json{{"x", t.rect.x}, {"y", t.rect.y}, {"width", t.rect.width}, {"height", t.rect.height}};
  j["title"] = t.title;
  return j;
}

// Takes the item's settings out of `j`: at thousands of items their copies were most of a read.
CaptureItem item_from(Json& j) {
  CaptureItem item;
  item.id = json::string_at(j, "id");
  item.kind = json::enum_at<CaptureKind>(json::required(j, "kind"), kCaptureKinds, "CaptureKind");
  item.title = json::string_at(j, "title");
  item.created_at_ms = json::u64_at(j, "created_at_ms");
  item.save_behavior =
      json::enum_at<SaveBehavior>(json::required(j, "save_behavior"), kBehaviors, "SaveBehavior");
  item.retention =
      json::enum_at<RetentionState>(json::required(j, "retention"), kRetentions, "RetentionState");
  item.media_retention = json::enum_at<MediaRetentionState>(
      json::required(j, "media_retention"), kMediaRetentions, "MediaRetentionState");
  item.source_available = json::bool_at(j, "source_available");
  item.media_error = json::optional_string_at(j, "media_error");
  item.state = json::enum_at<ScreenState>(json::required(j, "state"), kStates, "ScreenState");
  if (const Json* target = json::optional(j, "target")) item.target = target_from(*target);
  if (!json::required(j, "settings").is_object()) {
    throw json::DecodeError("key \"settings\" must be an object");
  }
  item.settings = std::move(j.at("settings"));
  item.epoch = json::u64_at(j, "epoch");
  item.latest_source_id = json::optional_string_at(j, "latest_source_id");
  item.duration_ns = json::u64_at(j, "duration_ns");
  item.image_path = json::optional_string_at(j, "image_path");
  item.video_path = json::optional_string_at(j, "video_path");
  item.audio_recording_id = json::optional_string_at(j, "audio_recording_id");
  item.parent_id = json::optional_string_at(j, "parent_id");
  item.document_id = json::optional_string_at(j, "document_id");
  item.error = json::optional_string_at(j, "error");
  item.recovered = json::bool_at(j, "recovered");
  item.revision = json::u64_at(j, "revision");
  item.history_complete = json::bool_at(j, "history_complete");
  return item;
}

}  // namespace

std::string_view raw_value(SaveBehavior value) { return kBehaviors[static_cast<int>(value)]; }

bool keeps_media(MediaRetentionState state) {
  return state != MediaRetentionState::discard_pending && state != MediaRetentionState::removing &&
         state != MediaRetentionState::discarded;
}

nlohmann::json default_screen_settings() {
  return Json{{"include_source_text", true}, {"target_language", "English"},
              {"translate", false},          {"summarize", false},
              {"summary_scope", "current"},  {"template_id", "general"}};
}

EngineResult<std::string> encode(const ScreenStart& start) {
  Json j = Json::object();
  j["target"] = target_json(start.target);
  j["snapshot"] = start.snapshot;
  j["audio"] = kAudios[static_cast<int>(start.audio)];
  j["width"] = start.width;
  j["height"] = start.height;
  j["settings"] = start.settings;
  return json::encode(j);
}

EngineResult<std::string> encode(const ScreenTarget& target) {
  return json::encode(target_json(target));
}
EngineResult<std::string> encode(SaveBehavior behavior) {
  return json::encode(Json(raw_value(behavior)));
}

EngineResult<CaptureItem> decode_capture_item(std::string_view text) {
  return json::decode<CaptureItem>(text, [](Json& j) { return item_from(j); });
}

EngineResult<std::vector<CaptureItem>> decode_capture_items(std::string_view text) {
  return json::decode<std::vector<CaptureItem>>(text, [](Json& j) {
    if (!j.is_array()) throw json::DecodeError("expected an array of capture items");
    std::vector<CaptureItem> items;
    items.reserve(j.size());
    for (Json& item : j) items.push_back(item_from(item));
    return items;
  });
}

EngineResult<SaveBehavior> decode_save_behavior(std::string_view text) {
  return json::decode<SaveBehavior>(text, [](const Json& j) {
    return json::enum_at<SaveBehavior>(j, kBehaviors, "SaveBehavior");
  });
}

}  // namespace pellix::bridge
