#pragma once

// The UI layer's capture records: the capture item the engine returns for every screenshot,
// screen recording and audio capture, the start request and the screen target. They travel as
// JSON; a capture item is read with the records' own reader, the one the engine writes it with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/engine_failure.h"

namespace pellix::records {
struct CaptureItem;
struct ScreenSettings;
}  // namespace pellix::records

namespace pellix::bridge {

enum class CaptureKind : std::uint8_t { audio, snapshot, screen };
enum class SaveBehavior : std::uint8_t { save, discard, ask };
enum class RetentionState : std::uint8_t { temporary, awaiting_decision, saved, discarded };
enum class MediaRetentionState : std::uint8_t {
  temporary,
  awaiting_decision,
  saved,
  discard_pending,
  removing,
  discarded
};
enum class ScreenState : std::uint8_t { capturing, finalizing, ready, needs_recovery, failed };
enum class ScreenTargetKind : std::uint8_t { display, window, region };
enum class ScreenAudio : std::uint8_t { none, microphone, system, both };

std::string_view raw_value(SaveBehavior value);

// Whether the item's media files are (or will stay) on disk.
bool keeps_media(MediaRetentionState state);

struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenTarget {
  ScreenTargetKind kind = ScreenTargetKind::display;
  std::uint32_t display_id = 0;
  std::optional<std::uint32_t> window_id;
  ScreenRect rect;
  std::string title;
  bool operator==(const ScreenTarget&) const = default;
};

// Settings that ask for no analysis (no translation, no summary) and name the general summary
// template, as the engine's own defaults do: a visual job asked for later needs a template that
// exists.
nlohmann::json default_screen_settings();

struct ScreenStart {
  ScreenTarget target;
  bool snapshot = false;
  ScreenAudio audio = ScreenAudio::none;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  nlohmann::json settings = default_screen_settings();
};

// A capture's analysis settings as the engine keeps them, held by value semantics but stored
// once: a library of thousands of captures mostly carries one set of settings, and each item
// holding its own copy was most of a list read's time and memory.
class CaptureSettings {
 public:
  // The engine's defaults for a capture that never named settings.
  CaptureSettings();
  explicit CaptureSettings(records::ScreenSettings settings);

  const records::ScreenSettings& operator*() const { return *settings_; }
  const records::ScreenSettings* operator->() const { return settings_.get(); }
  // Whether both hold the one stored copy (a list read shares equal settings).
  bool shares_with(const CaptureSettings& other) const { return settings_ == other.settings_; }
  bool operator==(const CaptureSettings& other) const;

 private:
  std::shared_ptr<const records::ScreenSettings> settings_;
};

struct CaptureItem {
  std::string id;
  CaptureKind kind = CaptureKind::screen;
  std::string title;
  std::uint64_t created_at_ms = 0;
  SaveBehavior save_behavior = SaveBehavior::ask;
  RetentionState retention = RetentionState::temporary;
  MediaRetentionState media_retention = MediaRetentionState::temporary;
  bool source_available = false;
  std::optional<std::string> media_error;
  ScreenState state = ScreenState::capturing;
  std::optional<ScreenTarget> target;
  CaptureSettings settings;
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
  bool history_complete = false;
  // The files of an audio item's recording gone from the library, where the engine looked for
  // them when it listed the item; empty while every one is there (or the media are not kept).
  std::vector<std::string> missing_files;
  bool operator==(const CaptureItem&) const = default;
};

// A request's text. A text field that is not UTF-8 (a window title as the system gave it) fails
// with `failed` before anything reaches the engine.
EngineResult<std::string> encode(const ScreenStart& start);
EngineResult<std::string> encode(const ScreenTarget& target);
EngineResult<std::string> encode(SaveBehavior behavior);
EngineResult<CaptureItem> decode_capture_item(std::string_view text);
// Items whose settings are equal share one stored copy of them.
EngineResult<std::vector<CaptureItem>> decode_capture_items(std::string_view text);
// A list of items read as its parts arrive, each part read beside the one that hands it over
// while the next is written: the parts are lists of their own whose items, one after the other,
// are the list's. The answer is decode_capture_items()'s of the whole list. A part's text is let
// go once it has read: a library's list is megabytes long, and held whole until its end, every
// start faulted in fresh pages for all of it. So a list that does not read is read whole only
// while no part of it has been let go (a list of one part, an empty one among them); otherwise
// its reader has no answer, and the list is to be read whole once more. The room for the list's
// items is made once, at the first part, for the most items the list was told it can hold.
class CaptureListReader {
 public:
  CaptureListReader();
  ~CaptureListReader();
  CaptureListReader(const CaptureListReader&) = delete;
  CaptureListReader& operator=(const CaptureListReader&) = delete;

  // The next part, read beside the caller, and the most items the whole list can hold.
  void take(std::string part, std::uint64_t items_at_most);
  // Once every part is taken: the list's items, after the reads still running have ended; none
  // when a part did not read and the text of a part that did is gone.
  std::optional<EngineResult<std::vector<CaptureItem>>> finish();

  struct Reading;

 private:
  std::unique_ptr<Reading> reading_;
};

// The item as the engine's record holds it; its strings are moved, not copied.
CaptureItem capture_item_from(records::CaptureItem&& item);
EngineResult<SaveBehavior> decode_save_behavior(std::string_view text);

// One page of the library's captures as a list shows them: each item holds only its id, kind,
// title, creation time, retention, media retention, state and duration. `next` asks for the page
// after it; none once the listing has ended.
struct CaptureItemPage {
  std::vector<CaptureItem> items;
  std::optional<std::string> next;
  bool operator==(const CaptureItemPage&) const = default;
};
std::string encode_capture_page_request(const std::vector<CaptureKind>& kinds,
                                        std::uint64_t limit,
                                        const std::optional<std::string>& cursor);
EngineResult<CaptureItemPage> decode_capture_item_page(std::string_view text);

}  // namespace pellix::bridge
