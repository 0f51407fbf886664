#include "bridge/capture_records.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "bridge/engine_records.h"
#include "bridge/json_transport.h"
#include "records/capture_page_records.h"
#include "records/capture_records.h"

namespace pellix::bridge {
namespace {

using json::Json;

// Past this many distinct settings in one list, further ones are not looked up: the search
// would cost more than the copies it saves.
constexpr std::size_t kCaptureSettingsLookups = 16;

constexpr std::string_view kBehaviors[] = {"save", "discard", "ask"};
constexpr std::string_view kTargetKinds[] = {"display", "window", "region"};
constexpr std::string_view kAudios[] = {"none", "microphone", "system", "both"};

Json target_json(const ScreenTarget& t) {
  Json j = Json::object();
  j["kind"] = kTargetKinds[static_cast<int>(t.kind)];
  j["display_id"] = t.display_id;
  j["window_id"] = t.window_id ? Json(*t.window_id) : Json(nullptr);
  j["rect"] = Json{{"x", t.rect.x}, {"y", t.rect.y}, {"width", t.rect.width}, {"height", t.rect.height}};
  j["title"] = t.title;
  return j;
}

template <class To, class From>
To capture_enum(From value) {
  static_assert(sizeof(To) == sizeof(From));
  return static_cast<To>(static_cast<std::underlying_type_t<From>>(value));
}

ScreenTarget target_from(records::ScreenTarget&& t) {
  return ScreenTarget{capture_enum<ScreenTargetKind>(t.kind), t.display_id, t.window_id,
                      ScreenRect{t.rect.x, t.rect.y, t.rect.width, t.rect.height},
                      std::move(t.title)};
}

// What a list row shows, the same fields in a whole item and in a page's row: one conversion
// serves both, so a row never reads a field otherwise than its item does. Its strings are taken
// from `r`; the rest of `r` stays for the caller.
template <class Row>
CaptureItem take_row(Row& r) {
  CaptureItem item;
  item.id = std::move(r.id);
  item.kind = capture_enum<CaptureKind>(r.kind);
  item.title = std::move(r.title);
  item.created_at_ms = r.created_at_ms;
  item.retention = capture_enum<RetentionState>(r.retention);
  item.media_retention = capture_enum<MediaRetentionState>(r.media_retention);
  item.state = capture_enum<ScreenState>(r.state);
  item.duration_ns = r.duration_ns;
  return item;
}

CaptureItem item_from(records::CaptureItem&& r, CaptureSettings settings) {
  CaptureItem item = take_row(r);
  item.save_behavior = capture_enum<SaveBehavior>(r.save_behavior);
  item.source_available = r.source_available;
  item.media_error = std::move(r.media_error);
  if (r.target) item.target = target_from(std::move(*r.target));
  item.settings = std::move(settings);
  item.epoch = r.epoch;
  item.latest_source_id = std::move(r.latest_source_id);
  item.image_path = std::move(r.image_path);
  item.video_path = std::move(r.video_path);
  item.audio_recording_id = std::move(r.audio_recording_id);
  item.parent_id = std::move(r.parent_id);
  item.document_id = std::move(r.document_id);
  item.error = std::move(r.error);
  item.recovered = r.recovered;
  item.revision = r.revision;
  item.history_complete = r.history_complete;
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

CaptureSettings::CaptureSettings() {
  static const auto kDefaults = [] {
    auto read = records::read_json<records::ScreenSettings>(
        json::encode(default_screen_settings()).value());
    return std::make_shared<const records::ScreenSettings>(std::move(read).value());
  }();
  settings_ = kDefaults;
}

bool CaptureSettings::operator==(const CaptureSettings& other) const {
  return shares_with(other) || *settings_ == *other.settings_;
}

CaptureSettings::CaptureSettings(records::ScreenSettings settings)
    : settings_(std::make_shared<const records::ScreenSettings>(std::move(settings))) {}

CaptureItem capture_item_from(records::CaptureItem&& item) {
  CaptureSettings settings(std::move(item.settings));
  return item_from(std::move(item), std::move(settings));
}

EngineResult<CaptureItem> decode_capture_item(std::string_view text) {
  auto read = read_record<records::CaptureItem>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return capture_item_from(std::move(*read));
}

EngineResult<std::vector<CaptureItem>> decode_capture_items(std::string_view text) {
  auto read = read_record<std::vector<records::CaptureItem>>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  // A library holds few distinct settings; the ones met so far are looked up, newest first.
  std::vector<CaptureSettings> distinct;
  std::vector<CaptureItem> items;
  items.reserve(read->size());
  for (records::CaptureItem& item : *read) {
    auto known = std::find_if(distinct.rbegin(), distinct.rend(),
                              [&](const CaptureSettings& s) { return *s == item.settings; });
    if (known == distinct.rend() && distinct.size() < kCaptureSettingsLookups) {
      distinct.emplace_back(std::move(item.settings));
      known = distinct.rbegin();
    }
    items.push_back(item_from(std::move(item), known != distinct.rend()
                                                   ? *known
                                                   : CaptureSettings(std::move(item.settings))));
  }
  return items;
}

std::string encode_capture_page_request(const std::vector<CaptureKind>& kinds,
                                        std::uint64_t limit,
                                        const std::optional<std::string>& cursor) {
  records::CaptureItemPageRequest request;
  for (const CaptureKind kind : kinds) {
    request.kinds.push_back(capture_enum<records::CaptureKind>(kind));
  }
  request.limit = limit;
  request.cursor = cursor;
  return records::write_json(request);
}

EngineResult<CaptureItemPage> decode_capture_item_page(std::string_view text) {
  auto read = read_record<records::CaptureItemPage>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  CaptureItemPage page;
  page.next = std::move(read->next);
  page.items.reserve(read->items.size());
  for (records::CaptureItemSummary& summary : read->items) {
    page.items.push_back(take_row(summary));
  }
  return page;
}

EngineResult<SaveBehavior> decode_save_behavior(std::string_view text) {
  return json::decode<SaveBehavior>(text, [](const Json& j) {
    return json::enum_at<SaveBehavior>(j, kBehaviors, "SaveBehavior");
  });
}

}  // namespace pellix::bridge
