#pragma once

// Capture library items and what a screen capture shows, how its frames are analysed and which
// stored frame a request points to.

#include <cstdint>
#include <optional>
#include <string>

#include "records/analysis_enums.h"
#include "records/capture_enums.h"
#include "records/codec.h"
#include "records/inference_records.h"
#include "records/translation_records.h"

namespace pellix::records {

// Readers do not judge a rectangle (a zero or negative size reads); the capture code does.
struct ScreenRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  bool operator==(const ScreenRect&) const = default;
};
PELLIX_RECORD(ScreenRect,
              field("x", &ScreenRect::x),
              field("y", &ScreenRect::y),
              field("width", &ScreenRect::width),
              field("height", &ScreenRect::height))

struct ScreenTarget {
  ScreenTargetKind kind{};
  std::uint32_t display_id = 0;
  std::optional<std::uint32_t> window_id;
  ScreenRect rect;
  std::string title;
  bool operator==(const ScreenTarget&) const = default;
};
PELLIX_RECORD(ScreenTarget,
              field("kind", &ScreenTarget::kind),
              field("display_id", &ScreenTarget::display_id),
              field("window_id", &ScreenTarget::window_id),
              field("rect", &ScreenTarget::rect),
              field("title", &ScreenTarget::title))

// The on-device translation selection: what a screen capture translates with when its settings
// name no selection. Stored capture items rely on it, so it never changes.
inline InferenceSelection default_translation_selection() {
  return InferenceSelection{"apple", "apple.translation.system-default", std::nullopt,
                            InferenceSpeed::standard};
}

struct ScreenSettings {
  TranslationOptions translation_options;
  bool include_source_text = true;
  RecognitionLanguage target_language{};
  bool translate = false;
  bool summarize = false;
  SummaryScope summary_scope{};
  std::string template_id;
  InferenceSelection translation_inference;
  InferenceSelection summary_inference;
  bool operator==(const ScreenSettings&) const = default;
};
// A body or argument without translation choices or selections takes the on-device defaults, so
// settings that never named them keep working as they did.
PELLIX_RECORD(ScreenSettings,
              field("translation_options", &ScreenSettings::translation_options)
                  .with_default(&default_translation_options),
              field("include_source_text", &ScreenSettings::include_source_text)
                  .with_default(+[] { return true; }),
              field("target_language", &ScreenSettings::target_language),
              field("translate", &ScreenSettings::translate),
              field("summarize", &ScreenSettings::summarize),
              field("summary_scope", &ScreenSettings::summary_scope),
              field("template_id", &ScreenSettings::template_id),
              field("translation_inference", &ScreenSettings::translation_inference)
                  .with_default(&default_translation_selection),
              field("summary_inference", &ScreenSettings::summary_inference)
                  .with_default(&default_inference_selection))

// A frame the UI layer keeps in its frame store; `handle` is the store's key for it.
struct ScreenFrame {
  std::string item_id;
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t time_ns = 0;
  std::string handle;
  bool operator==(const ScreenFrame&) const = default;
};
PELLIX_RECORD(ScreenFrame,
              field("item_id", &ScreenFrame::item_id),
              field("epoch", &ScreenFrame::epoch),
              field("sequence", &ScreenFrame::sequence),
              field("time_ns", &ScreenFrame::time_ns),
              field("handle", &ScreenFrame::handle))

// The start request of a screen capture; only ever read. A new capture has no default settings.
struct ScreenStart {
  ScreenTarget target;
  bool snapshot = false;
  ScreenAudio audio{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ScreenSettings settings;
  bool operator==(const ScreenStart&) const = default;
};
PELLIX_RECORD(ScreenStart,
              field("target", &ScreenStart::target),
              field("snapshot", &ScreenStart::snapshot),
              field("audio", &ScreenStart::audio),
              field("width", &ScreenStart::width),
              field("height", &ScreenStart::height),
              field("settings", &ScreenStart::settings))

struct CaptureItem {
  std::string id;
  CaptureKind kind{};
  std::string title;
  std::uint64_t created_at_ms = 0;
  SaveBehavior save_behavior{};
  RetentionState retention{};
  MediaRetentionState media_retention = MediaRetentionState::temporary;
  bool source_available = true;
  std::optional<std::string> media_error;
  ScreenState state{};
  std::optional<ScreenTarget> target;
  ScreenSettings settings;
  std::uint64_t epoch = 0;
  std::optional<std::string> latest_source_id;
  std::uint64_t duration_ns = 0;
  std::optional<std::string> image_path;
  std::optional<std::string> video_path;
  std::optional<std::string> audio_recording_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> document_id;
  std::optional<std::string> error;
  bool recovered = false;
  std::uint64_t revision = 0;
  bool history_complete = true;
  bool operator==(const CaptureItem&) const = default;
};
// A stored body may lack the media retention, the source flag, the media error, the latest source
// and the history flag (also at the end of the positional form): such an item reads as temporary
// media, still available, with a complete history. The other optional keys must be there, null
// allowed, in the positional form. A library's items mostly carry the same settings, written
// alike: a list of them reads their text once.
PELLIX_RECORD(
    CaptureItem, field("id", &CaptureItem::id), field("kind", &CaptureItem::kind),
    field("title", &CaptureItem::title), field("created_at_ms", &CaptureItem::created_at_ms),
    field("save_behavior", &CaptureItem::save_behavior),
    field("retention", &CaptureItem::retention),
    field("media_retention", &CaptureItem::media_retention).with_default(+[] {
      return MediaRetentionState::temporary;
    }),
    field("source_available", &CaptureItem::source_available).with_default(+[] { return true; }),
    field("media_error", &CaptureItem::media_error).may_omit(), field("state", &CaptureItem::state),
    field("target", &CaptureItem::target),
    field<RepeatedTextOf<Codec<ScreenSettings>>>("settings", &CaptureItem::settings),
    field("epoch", &CaptureItem::epoch),
    field("latest_source_id", &CaptureItem::latest_source_id).may_omit(),
    field("duration_ns", &CaptureItem::duration_ns), field("image_path", &CaptureItem::image_path),
    field("video_path", &CaptureItem::video_path),
    field("audio_recording_id", &CaptureItem::audio_recording_id),
    field("parent_id", &CaptureItem::parent_id), field("document_id", &CaptureItem::document_id),
    field("error", &CaptureItem::error), field("recovered", &CaptureItem::recovered),
    field("revision", &CaptureItem::revision),
    field("history_complete", &CaptureItem::history_complete).with_default(+[] { return true; }))

// What the text recognizer callback receives. `media_path` lets the recognizer read the frame at
// its time from a media file when the frame store no longer holds the image.
struct OcrRequest {
  std::string request_id;
  ScreenFrame frame;
  std::optional<std::string> media_path;
  bool operator==(const OcrRequest&) const = default;
};
PELLIX_RECORD(OcrRequest,
              field("request_id", &OcrRequest::request_id),
              field("frame", &OcrRequest::frame),
              field("media_path", &OcrRequest::media_path))

}  // namespace pellix::records
