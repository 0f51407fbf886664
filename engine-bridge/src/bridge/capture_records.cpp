#include "bridge/capture_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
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
// from `r`; the rest of `r` stays for the caller. The item is made with its settings: a default
// one first would take and give back a hold on the engine's defaults, which every reading thread
// shares.
template <class Row>
CaptureItem take_row(Row& r, CaptureSettings settings) {
  std::vector<std::string> missing_files;
  if constexpr (requires { r.missing_files; }) {
    if (r.missing_files) missing_files = std::move(*r.missing_files);
  }
  return CaptureItem{.id = std::move(r.id),
                     .kind = capture_enum<CaptureKind>(r.kind),
                     .title = std::move(r.title),
                     .created_at_ms = r.created_at_ms,
                     .retention = capture_enum<RetentionState>(r.retention),
                     .media_retention = capture_enum<MediaRetentionState>(r.media_retention),
                     .media_error = {},
                     .state = capture_enum<ScreenState>(r.state),
                     .target = {},
                     .settings = std::move(settings),
                     .latest_source_id = {},
                     .duration_ns = r.duration_ns,
                     .image_path = {},
                     .video_path = {},
                     .audio_recording_id = {},
                     .parent_id = {},
                     .document_id = {},
                     .error = {},
                     .missing_files = std::move(missing_files)};
}

CaptureItem item_from(records::CaptureItem&& r, CaptureSettings settings) {
  CaptureItem item = take_row(r, std::move(settings));
  item.save_behavior = capture_enum<SaveBehavior>(r.save_behavior);
  item.source_available = r.source_available;
  item.media_error = std::move(r.media_error);
  if (r.target) item.target = target_from(std::move(*r.target));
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

// How the engine's writer opens every item of a list.
constexpr std::string_view kCaptureListItemOpening = "{\"id\":\"";

// Where the JSON list of texts that opens at `from` ends, just past its bracket; npos when it
// does not end. A bracket inside a text is no end.
std::size_t listed_text_list_end(std::string_view text, std::size_t from) {
  bool in_text = false;
  for (std::size_t at = from + 1; at < text.size(); ++at) {
    const char c = text[at];
    if (in_text) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == ']') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// Puts on `items`, read in order from `text` (a list of them, or one), the missing files the
// engine wrote after the record of those items that have any. The record's reader passes over
// that key; it is found here by its spelling, which no text inside an item can hold (a quote in
// a text is escaped), and belongs to the item whose opening came last before it. Only a library
// with files gone has the key at all, so a whole list costs one search of its text.
void take_listed_missing_files(std::string_view text, std::span<CaptureItem> items) {
  static const std::string kKey =
      std::string(",\"").append(records::kListedMissingFilesKey).append("\":[");
  std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return;
  std::size_t opened = 0;
  std::size_t last_opening = std::string_view::npos;
  std::size_t counted_to = 0;
  while (at != std::string_view::npos) {
    for (std::size_t open = text.find(kCaptureListItemOpening, counted_to); open < at;
         open = text.find(kCaptureListItemOpening, open + kCaptureListItemOpening.size())) {
      ++opened;
      last_opening = open;
    }
    const std::size_t list = at + kKey.size() - 1;
    const std::size_t end = listed_text_list_end(text, list);
    if (end == std::string_view::npos) return;
    counted_to = end;
    if (opened > 0 && opened <= items.size()) {
      CaptureItem& item = items[opened - 1];
      const std::string_view id = text.substr(last_opening + kCaptureListItemOpening.size());
      if (id.starts_with(item.id) && id.substr(item.id.size()).starts_with('"')) {
        auto files = records::read_json<std::vector<std::string>>(text.substr(list, end - list));
        if (files) item.missing_files = std::move(*files);
      }
    }
    at = text.find(kKey, end);
  }
}

// An item made from its record right where a vector places it: the conversion's result is the
// placed item itself, never a temporary moved in (an item spans ten cache lines).
struct ItemFrom {
  records::CaptureItem& record;
  CaptureSettings settings;
  operator CaptureItem() && { return item_from(std::move(record), std::move(settings)); }
};

// Items read into the bridge's form, with the distinct settings they share in the order each
// first appears (at most kCaptureSettingsLookups of them; an item whose settings came later
// holds its own copy).
struct CaptureItemsRead {
  std::vector<CaptureItem> items;
  std::vector<CaptureSettings> distinct;

  // Reads the items of a list's text onto the end of `items`, their settings shared with the
  // distinct ones met before them as if read in one go with them. The answer is the count of
  // items read; on a failure both vectors are as they were.
  records::ReadResult<std::size_t> read_onto(std::string_view text);
  // The settings `record` is to hold: the copy of equal settings met before, or its own (taken
  // from the record).
  CaptureSettings settings_of(records::CaptureItem& record);
};

CaptureSettings CaptureItemsRead::settings_of(records::CaptureItem& record) {
  // A library holds few distinct settings; the ones met so far are looked up, newest first.
  const auto known = std::find_if(distinct.rbegin(), distinct.rend(),
                                  [&](const CaptureSettings& s) { return *s == record.settings; });
  if (known != distinct.rend()) return *known;
  CaptureSettings own(std::move(record.settings));
  if (distinct.size() < kCaptureSettingsLookups) distinct.push_back(own);
  return own;
}

// A list's items as the engine writes them open with this: counting them sizes the list before
// it is read, so that it is not moved as it grows. A count that is off only costs room.
std::size_t items_written_in(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(kCaptureListItemOpening); at != std::string_view::npos;
       at = text.find(kCaptureListItemOpening, at + kCaptureListItemOpening.size())) {
    ++count;
  }
  return count;
}

// Each record is made into its item as soon as it is read: the records are never held whole,
// only the one being read, whose storage the next one reuses.
records::ReadResult<std::size_t> CaptureItemsRead::read_onto(std::string_view text) {
  const std::size_t before = items.size();
  const std::size_t wanted = before + items_written_in(text);
  // Grown by doubling at least: a list read part after part onto one vector must not be moved
  // at every part.
  if (wanted > items.capacity()) items.reserve(std::max(wanted, 2 * items.capacity()));
  const std::size_t known = distinct.size();
  records::CaptureItem record;
  auto read = records::read_json_each<records::CaptureItem>(
      text, record, [this](records::CaptureItem& item) {
        items.emplace_back(ItemFrom{item, settings_of(item)});
      });
  if (!read) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
    distinct.resize(known);
    return read;
  }
  take_listed_missing_files(text, std::span<CaptureItem>(items).subspan(before));
  return read;
}

// A part of a list read as a list of its own; none when it does not read, or reads empty.
std::optional<CaptureItemsRead> read_list_part(std::string_view part) {
  CaptureItemsRead read;
  if (const auto count = read.read_onto(part); !count || *count == 0) return std::nullopt;
  return read;
}

// A list this long is read in parts on threads of their own; a shorter one costs less than the
// threads would.
constexpr std::size_t kSplitListBytes = std::size_t{1} << 20;
constexpr unsigned kMostListParts = 4;

// Where `text`, a list of items, may be cut into about `parts` lists: at the commas that open an
// item the way the engine's writer opens every one. Nothing here knows the text is well formed;
// a cut that lands inside an item leaves a part that does not read (see read_item_parts).
std::vector<std::size_t> item_list_cuts(std::string_view text, unsigned parts) {
  constexpr std::string_view kItemOpening = ",{\"id\":\"";
  std::vector<std::size_t> cuts;
  for (unsigned part = 1; part < parts; ++part) {
    const std::size_t from =
        std::max(text.size() / parts * part, cuts.empty() ? 0 : cuts.back() + 1);
    const std::size_t at = text.find(kItemOpening, from);
    if (at == std::string_view::npos) break;
    cuts.push_back(at);
  }
  return cuts;
}

// The items of `text` as one read of it gives them, in parts that follow each other. A long list
// is read in parts at once: each part is made a list of its own ("[" + its items + "]") and
// every part must read, with at least one item, for the parts to stand for the whole. Lists that
// read, joined by commas, are the list the text is, nested as deep; a cut anywhere but between
// two items leaves a bracket open in a part. Otherwise the text is read whole, so that a damaged
// reply fails with the very description it always had. Each part's items are made on its own
// thread too: made one after the other once all had read, they took as long as the reads.
EngineResult<std::vector<CaptureItemsRead>> read_item_parts(std::string_view text) {
  using Parts = std::vector<CaptureItemsRead>;
  const auto whole = [text]() -> EngineResult<Parts> {
    Parts parts(1);
    const auto read = parts[0].read_onto(text);
    if (!read) return std::unexpected(EngineFailure::failed(read.error().text()));
    return parts;
  };
  const unsigned most = std::min(kMostListParts, std::max(1U, std::thread::hardware_concurrency()));
  if (text.size() < kSplitListBytes || most < 2) return whole();
  const std::vector<std::size_t> cuts = item_list_cuts(text, most);
  if (cuts.empty()) return whole();
  // Each part is copied out and read on a thread of its own: the copies cost as much as a read.
  const auto read_part = [&](std::size_t i) -> std::optional<CaptureItemsRead> {
    const std::size_t begin = i == 0 ? 0 : cuts[i - 1] + 1;
    const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
    std::string part;
    part.reserve(end - begin + 2);
    if (i > 0) part.push_back('[');
    part.append(text.substr(begin, end - begin));
    if (i < cuts.size()) part.push_back(']');
    return read_list_part(part);
  };
  std::vector<std::optional<CaptureItemsRead>> read(cuts.size() + 1);
  {
    std::vector<std::jthread> readers;
    readers.reserve(cuts.size());
    for (std::size_t i = 1; i < read.size(); ++i) {
      try {
        readers.emplace_back([&read, &read_part, i] { read[i] = read_part(i); });
      } catch (const std::system_error&) {
        // No thread to be had: the part is read here, as a read of the whole text would be.
        read[i] = read_part(i);
      }
    }
    read[0] = read_part(0);
  }
  Parts parts;
  parts.reserve(read.size());
  for (auto& part : read) {
    if (!part) return whole();
    parts.push_back(std::move(*part));
  }
  return parts;
}

// The parts' items as one list, taken part after part, whose equal settings share one copy as a
// read of the whole list in one go would have them share: the first kCaptureSettingsLookups
// distinct settings of the list, in the order they first appear, are held once; an item with any
// other holds its own. A value first met in a part is first met in the list there, so taking each
// part's distinct settings in turn meets them in the list's order; the first part's are the
// list's first (a part holds at most kCaptureSettingsLookups), its items kept as read. A part
// whose parts before it are all in the list is best read straight onto its end (list.read_onto):
// its items are then never moved.
struct CaptureItemsJoin {
  CaptureItemsRead list;     // the items so far, and the list's distinct settings
  std::size_t expected = 0;  // the items of every part, where known beforehand

  void add(CaptureItemsRead&& part);
  // Room for `items` before any is added: grown part after part instead, the items were moved
  // into a block twice as large again and again, every block fresh pages in a new process.
  void make_room(std::uint64_t items);
};

// The most items room is made for ahead: a larger count is taken for a mistake, and the list
// then grows as it is read.
constexpr std::uint64_t kMostItemsRoomedAhead = std::uint64_t{1} << 18;

void CaptureItemsJoin::make_room(std::uint64_t items) {
  expected = static_cast<std::size_t>(std::min(items, kMostItemsRoomedAhead));
  try {
    list.items.reserve(expected);
  } catch (const std::bad_alloc&) {
    // Room made ahead is only a saving: the list grows as it is read.
    expected = 0;
  }
}

void CaptureItemsJoin::add(CaptureItemsRead&& part) {
  std::vector<CaptureSettings>& shared = list.distinct;
  std::vector<CaptureItem>& items = list.items;
  if (items.empty()) {
    items = std::move(part.items);
    shared = std::move(part.distinct);
    items.reserve(expected);
    return;
  }
  // What each of the part's own settings becomes: the list's copy, itself (first met here), or
  // none (a copy for each of its items).
  std::vector<std::optional<CaptureSettings>> held;
  held.reserve(part.distinct.size());
  for (const CaptureSettings& own : part.distinct) {
    const auto known = std::find(shared.begin(), shared.end(), own);
    if (known != shared.end()) {
      held.emplace_back(*known);
    } else if (shared.size() < kCaptureSettingsLookups) {
      shared.push_back(own);
      held.emplace_back(own);
    } else {
      held.emplace_back();
    }
  }
  for (CaptureItem& item : part.items) {
    std::size_t d = 0;
    while (d < part.distinct.size() && !item.settings.shares_with(part.distinct[d])) ++d;
    if (d == part.distinct.size()) {
      // Past the part's own lookups: the list may have met its settings in an earlier part.
      const auto known = std::find(shared.begin(), shared.end(), item.settings);
      if (known != shared.end()) item.settings = *known;
    } else if (!held[d]) {
      item.settings = CaptureSettings(records::ScreenSettings(*item.settings));
    } else if (!held[d]->shares_with(item.settings)) {
      item.settings = *held[d];
    }
    items.push_back(std::move(item));
  }
}

std::vector<CaptureItem> joined_items(std::vector<CaptureItemsRead>&& parts) {
  CaptureItemsJoin join;
  for (const CaptureItemsRead& part : parts) join.expected += part.items.size();
  for (CaptureItemsRead& part : parts) join.add(std::move(part));
  return std::move(join.list.items);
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
  CaptureItem item = capture_item_from(std::move(*read));
  take_listed_missing_files(text, std::span<CaptureItem>(&item, 1));
  return item;
}

EngineResult<std::vector<CaptureItem>> decode_capture_items(std::string_view text) {
  auto parts = read_item_parts(text);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return joined_items(std::move(*parts));
}

// The parts taken and their reads, by the part's place in the list; deques, so that a reader
// holds on to its part while more are taken. Each part read is joined to the list at once when
// every part before it is (by the reader that read it, or by the one joining the parts before
// it), so that what is left once the last part is read is that part alone. A part taken when
// every part before it is joined, and no reader is joining, is read straight onto the list by
// its reader, which joins meanwhile: the engine hands the parts over slower than they are read,
// so that is how most parts are read.
struct CaptureListReader::Reading {
  enum class Part : unsigned char { waiting, read, failed };

  std::mutex lock;
  std::condition_variable more;
  std::deque<std::string> texts;
  std::deque<std::optional<CaptureItemsRead>> read;
  std::deque<Part> parts;
  std::size_t next = 0;    // the first part no reader has taken
  std::size_t joined = 0;  // the parts joined to `join`, which only the joining reader touches
  bool joining = false;
  bool failed = false;  // a part did not read: the list is read whole
  bool let_go = false;  // the text of a part that read is gone
  bool ended = false;
  // The readers waiting for a part, and whether one of them is being woken. A part is told only
  // while a reader waits and none is being woken: told again before that reader had woken, the
  // walk that hands the parts over waited for it to be scheduled, and a list's parts so held the
  // walk up for milliseconds. A reader woken, or one not waiting, takes every part it finds.
  std::size_t idle = 0;
  bool waking = false;
  CaptureItemsJoin join;
  std::vector<std::jthread> readers;

  // Reads the parts as they come until the list ends; the thread that hands them over, reading
  // them itself when no reader could be made, reads only those already taken and never waits.
  void read_parts(bool wait) {
    for (;;) {
      std::string* text = nullptr;
      std::size_t at = 0;
      bool onto_list = false;
      {
        std::unique_lock held(lock);
        while (wait && next == texts.size() && !ended) {
          ++idle;
          more.wait(held);
          --idle;
          waking = false;
        }
        if (next == texts.size()) return;
        text = &texts[next];
        at = next++;
        onto_list = !joining && !failed && joined == at;
        joining = joining || onto_list;
      }
      if (onto_list) {
        const auto count = join.list.read_onto(*text);
        const bool fits = count && *count > 0;
        if (fits) let_go_of(*text);
        std::unique_lock held(lock);
        parts[at] = fits ? Part::read : Part::failed;
        failed = failed || !fits;
        let_go = let_go || fits;
        joined += fits ? 1 : 0;
        join_read(held);
        continue;
      }
      std::optional<CaptureItemsRead> part = read_list_part(*text);
      if (part) let_go_of(*text);
      std::unique_lock held(lock);
      parts[at] = part ? Part::read : Part::failed;
      failed = failed || !part;
      let_go = let_go || part.has_value();
      read[at] = std::move(part);
      if (joining) continue;
      joining = true;
      join_read(held);
    }
  }

  // Only the reader that took the part touches its text, and take() only adds parts behind it.
  static void let_go_of(std::string& text) { std::string().swap(text); }

  // With `joining` taken: joins the parts read in their turn, then lets `joining` go.
  void join_read(std::unique_lock<std::mutex>& held) {
    while (!failed && joined < parts.size() && parts[joined] == Part::read) {
      CaptureItemsRead next_part = *std::exchange(read[joined], std::nullopt);
      ++joined;
      held.unlock();
      join.add(std::move(next_part));
      held.lock();
    }
    joining = false;
  }
};

CaptureListReader::CaptureListReader() : reading_(std::make_unique<Reading>()) {}

CaptureListReader::~CaptureListReader() {
  {
    const std::lock_guard held(reading_->lock);
    reading_->ended = true;
  }
  reading_->more.notify_all();
  reading_->readers.clear();
}

void CaptureListReader::take(std::string part, std::uint64_t items_at_most) {
  Reading& r = *reading_;
  bool wake = false;
  {
    const std::lock_guard held(r.lock);
    // No reader has been made yet.
    if (r.texts.empty()) r.join.make_room(items_at_most);
    r.texts.push_back(std::move(part));
    r.read.emplace_back();
    r.parts.push_back(Reading::Part::waiting);
    wake = r.idle > 0 && !r.waking;
    r.waking = r.waking || wake;
  }
  if (wake) r.more.notify_one();
  // A reader for each part waiting, up to a list's most parts at once.
  const unsigned most = std::min(kMostListParts, std::max(1U, std::thread::hardware_concurrency()));
  if (r.readers.size() >= most) return;
  try {
    r.readers.emplace_back([&r] { r.read_parts(true); });
  } catch (const std::system_error&) {
    // No thread to be had: a reader already made takes the part; with none, it is read here,
    // so that no part waits for a reader that may never come.
    if (r.readers.empty()) r.read_parts(false);
  }
}

std::optional<EngineResult<std::vector<CaptureItem>>> CaptureListReader::finish() {
  Reading& r = *reading_;
  {
    const std::lock_guard held(r.lock);
    r.ended = true;
  }
  r.more.notify_all();
  // Every reader has joined what it read by the time it has ended.
  r.readers.clear();
  if (!r.failed && !r.parts.empty() && r.joined == r.parts.size()) {
    return std::move(r.join.list.items);
  }
  if (r.let_go) return std::nullopt;
  // The whole list's text, each part's brackets between two parts made the comma between them.
  std::string whole;
  for (std::size_t i = 0; i < r.texts.size(); ++i) {
    std::string_view part = r.texts[i];
    if (i > 0) {
      whole.push_back(',');
      if (part.starts_with('[')) part.remove_prefix(1);
    }
    if (i + 1 < r.texts.size() && part.ends_with(']')) part.remove_suffix(1);
    whole.append(part);
  }
  return decode_capture_items(whole);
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
    page.items.push_back(take_row(summary, CaptureSettings()));
  }
  return page;
}

EngineResult<SaveBehavior> decode_save_behavior(std::string_view text) {
  return json::decode<SaveBehavior>(text, [](const Json& j) {
    return json::enum_at<SaveBehavior>(j, kBehaviors, "SaveBehavior");
  });
}

}  // namespace pellix::bridge
