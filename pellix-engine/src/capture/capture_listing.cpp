#include "capture/capture_listing.h"

#include <simdjson.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/codec.h"
#include "records/enum_traits.h"
#include "storage/capture_item_digest.h"
#include "storage/capture_item_walk.h"
#include "storage/capture_store.h"

namespace pellix::capture {
namespace {

// Recordings count frames at this rate; capture items count nanoseconds.
constexpr std::uint64_t kListingFramesPerSecond = 48'000;

records::ScreenState listing_state_of(records::RecordingState state) {
  switch (state) {
    case records::RecordingState::Recording:
      return records::ScreenState::capturing;
    case records::RecordingState::Finalizing:
      return records::ScreenState::finalizing;
    case records::RecordingState::Ready:
      return records::ScreenState::ready;
    case records::RecordingState::NeedsRecovery:
      return records::ScreenState::needs_recovery;
    case records::RecordingState::Failed:
      return records::ScreenState::failed;
  }
  return records::ScreenState::failed;
}

// What an audio item's row takes from its recording: only these, so that a listing copies no
// recording's sources, changes and tracks.
struct ListedRecording {
  records::ScreenState state{};
  std::uint64_t duration_ns = 0;
  std::optional<std::string> error;
  bool recovered = false;
};

ListedRecording listed_recording_of(const records::RecordingSnapshot& recording) {
  // Frames to nanoseconds without overflow for any frame count a recording can reach.
  const std::uint64_t frames = recording.duration_frames;
  return {listing_state_of(recording.state),
          frames / kListingFramesPerSecond * 1'000'000'000 +
              frames % kListingFramesPerSecond * 1'000'000'000 / kListingFramesPerSecond,
          recording.error, recording.recovered};
}

void take_recording(records::CaptureItem& item, const ListedRecording& recording) {
  item.state = recording.state;
  item.duration_ns = recording.duration_ns;
  item.error = recording.error;
  item.recovered = recording.recovered;
}

// Whether the item's row already says what `recording` would have it say.
bool shows_recording(const records::CaptureItem& item, const ListedRecording& recording) {
  return item.state == recording.state && item.duration_ns == recording.duration_ns &&
         item.error == recording.error && item.recovered == recording.recovered;
}

// The first eight bytes of an id as one number, the first byte highest, short ids padded with
// zeros: ids in the table's byte order have their keys in the same order (ids that differ first
// within those bytes compare as their keys do, and others have equal keys).
std::uint64_t listing_id_key(std::string_view id) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return key;
}

// Every recording the engine knows, by id (the table's own order), and each one's id key beside
// it: an audio item's recording is looked up among contiguous numbers, not by a string compare
// at every step of the search (ten thousand items took two milliseconds so). The ids lie end to
// end in one text, so that neither the copy nor the look at an id is a trip to the heap.
struct ListedRecordings {
  std::vector<std::uint64_t> keys;
  std::string ids;
  std::vector<std::size_t> id_ends;  // in ids; the id at i begins where the one before it ends
  std::vector<ListedRecording> rows;

  std::string_view id_at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(ids).substr(begin, id_ends[i] - begin);
  }
};

// Taken under one lock before the library is read: the table is never locked while the library's
// connection is held.
ListedRecordings listed_recordings(engine::EngineState& engine) {
  return engine.with_table([](const engine::EngineTable& table) {
    ListedRecordings listed;
    const std::size_t count = table.snapshots.size();
    listed.keys.reserve(count);
    listed.id_ends.reserve(count);
    listed.rows.reserve(count);
    // Room for as many ids as long as a random UUID's text; longer ones grow it.
    listed.ids.reserve(count * 36);
    for (const auto& [id, recording] : table.snapshots) {
      listed.keys.push_back(listing_id_key(id));
      listed.ids.append(id);
      listed.id_ends.push_back(listed.ids.size());
      listed.rows.push_back(listed_recording_of(recording));
    }
    return listed;
  });
}

const ListedRecording* find_listed(const ListedRecordings& recordings, std::string_view id) {
  const std::uint64_t key = listing_id_key(id);
  const auto& keys = recordings.keys;
  for (auto at = std::lower_bound(keys.begin(), keys.end(), key); at != keys.end() && *at == key;
       ++at) {
    const auto i = static_cast<std::size_t>(at - keys.begin());
    if (recordings.id_at(i) == id) return &recordings.rows[i];
  }
  return nullptr;
}

// The kind a body names right after its id, as the item writer spells every body
// (`{"id":"…","kind":"…"`); none for any other spelling, which a fuller look then reads. A body
// that names a second kind later is refused by the whole reader, so the first one decides alike.
std::optional<records::CaptureKind> leading_capture_kind(std::string_view body) {
  constexpr std::string_view kOpening = "{\"id\":\"";
  constexpr std::string_view kKindKey = "\",\"kind\":\"";
  // The end of a plain text from `from`: none when it holds an escape or does not end.
  const auto plain_text_end = [&](std::size_t from) -> std::optional<std::size_t> {
    const std::size_t end = body.find_first_of("\"\\", from);
    if (end == std::string_view::npos || body[end] != '"') return std::nullopt;
    return end;
  };
  if (!body.starts_with(kOpening)) return std::nullopt;
  const auto id_end = plain_text_end(kOpening.size());
  if (!id_end || !body.substr(*id_end).starts_with(kKindKey)) return std::nullopt;
  const std::size_t kind_begin = *id_end + kKindKey.size();
  const auto kind_end = plain_text_end(kind_begin);
  records::CaptureKind kind{};
  if (!kind_end || !records::try_from_name(body.substr(kind_begin, *kind_end - kind_begin), kind)) {
    return std::nullopt;
  }
  return kind;
}

}  // namespace

records::CaptureItem listed_item(engine::EngineState& engine, records::CaptureItem item) {
  if (item.kind != records::CaptureKind::audio) return item;
  auto recording = engine.with_table([&](const engine::EngineTable& table) {
    auto found = table.snapshots.find(item.id);
    return found == table.snapshots.end()
               ? std::nullopt
               : std::optional<ListedRecording>(listed_recording_of(found->second));
  });
  if (recording) take_recording(item, *recording);
  return item;
}

std::expected<void, engine::EngineError> write_listed_items(engine::EngineState& engine,
                                                            base::GrownText& out) {
  return write_listed_items_in_parts(engine, out, SIZE_MAX, nullptr);
}

std::expected<void, engine::EngineError> write_listed_items_in_parts(
    engine::EngineState& engine, base::GrownText& out, std::size_t part_bytes,
    const std::function<void(base::GrownText&&)>& hand) {
  const ListedRecordings recordings = listed_recordings(engine);
  out.push_back('[');
  bool first = true;
  // Where the part being written began in `out`: a part is handed on once it holds part_bytes,
  // always after a whole item, so that it reads as a list of its own.
  std::size_t part_begin = out.size() - 1;
  std::string retold_text;
  auto walked =
      store::visit_items(*engine.storage(), [&](records::CaptureItem& item, std::string_view body) {
        if (item.parent_id) return;
        bool retold = false;
        if (item.kind == records::CaptureKind::audio) {
          if (const ListedRecording* recording = find_listed(recordings, item.id)) {
            retold = !shows_recording(item, *recording);
            if (retold) take_recording(item, *recording);
          }
        }
        if (!first && hand && out.size() - part_begin >= part_bytes) {
          out.push_back(']');
          hand(std::exchange(out, base::GrownText()));
          out.push_back('[');
          part_begin = 0;
          first = true;
        }
        if (!first) out.push_back(',');
        first = false;
        // A body that reads is a text of this very item to the UI side's reader, which is the
        // one it was just read with: it passes as stored, and only an item the listing changed
        // is written again (with the list's own element writer, so that stored and written
        // items alike read as the item the listing means).
        if (retold) {
          retold_text.clear();
          records::write_json(retold_text, item);
          out.append(retold_text);
        } else {
          out.append(body);
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  out.push_back(']');
  if (hand) hand(std::exchange(out, base::GrownText()));
  return {};
}

std::expected<std::string, engine::EngineError> listed_items_json(engine::EngineState& engine) {
  base::GrownText text;
  if (auto written = write_listed_items(engine, text); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::string(text.view());
}

std::expected<records::CaptureItemPage, engine::EngineError> item_page(
    engine::EngineState& engine, const records::CaptureItemPageRequest& request) {
  using engine::EngineError;
  if (request.limit == 0 || request.limit > kMaxCaptureItemPage) {
    return std::unexpected(EngineError(EngineError::InvalidInput{
        "page size must be from 1 to " + std::to_string(kMaxCaptureItemPage)}));
  }
  if (request.kinds.empty()) {
    return std::unexpected(EngineError(EngineError::InvalidInput{"no capture kinds asked for"}));
  }
  // The cursor is a row of the table as a decimal number: the walk goes on below it.
  std::int64_t before = INT64_MAX;
  if (request.cursor) {
    const std::string& text = *request.cursor;
    std::int64_t row = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), row);
    if (text.empty() || failed != std::errc() || end != text.data() + text.size() || row <= 0 ||
        text.front() == '0') {
      return std::unexpected(EngineError(EngineError::InvalidInput{"unknown page cursor"}));
    }
    before = row;
  }
  // The kinds as a set, looked up in one step for every row walked: a request may name a kind
  // any number of times (a million times in 8 MB), and a row of no kind asked for would be
  // compared with every name while the library's connection is held.
  std::bitset<256> wanted;
  std::vector<records::CaptureKind> distinct;
  for (const records::CaptureKind kind : request.kinds) {
    if (wanted.test(static_cast<std::uint8_t>(kind))) continue;
    wanted.set(static_cast<std::uint8_t>(kind));
    distinct.push_back(kind);
  }
  records::CaptureItemPage page;
  std::vector<records::CaptureItem> taken;
  // The walk goes one item past the page: only an item found after the page's last one makes a
  // next page, so the page that takes the last item says the listing ends there, and a list never
  // asks for a page that would be empty.
  std::int64_t page_end_row = 0;
  bool more = false;
  // A page of one kind behind thousands of another never reaches them: the walk goes through the
  // index of the kinds their writer spells. What it still reaches of another kind (a body spelt
  // otherwise) is passed over on that alone, never built. A body the look does not understand is
  // read whole; one the whole reader takes has its one `kind`, which the look reads alike.
  simdjson::dom::parser look;
  const auto unwanted = [&](std::string_view body) {
    if (const auto kind = leading_capture_kind(body)) {
      return !wanted.test(static_cast<std::uint8_t>(*kind));
    }
    const auto digest = store::digest_capture_settling(look, body);
    return digest && digest->kind && !wanted.test(static_cast<std::uint8_t>(*digest->kind));
  };
  auto walked = store::visit_items_before(
      *engine.storage(), before, distinct, unwanted,
      [&](records::CaptureItem& item, std::int64_t row) {
        if (item.parent_id || item.retention == records::RetentionState::discarded ||
            !wanted.test(static_cast<std::uint8_t>(item.kind))) {
          return true;
        }
        if (taken.size() == request.limit) {
          more = true;
          return false;
        }
        taken.push_back(std::move(item));
        page_end_row = row;
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (more) page.next = std::to_string(page_end_row);
  page.items.reserve(taken.size());
  // After the walk: the recordings' table is never locked while the library is.
  for (records::CaptureItem& stored : taken) {
    records::CaptureItem item = listed_item(engine, std::move(stored));
    page.items.push_back(records::CaptureItemSummary{
        .id = std::move(item.id),
        .kind = item.kind,
        .title = std::move(item.title),
        .created_at_ms = item.created_at_ms,
        .retention = item.retention,
        .media_retention = item.media_retention,
        .state = item.state,
        .duration_ns = item.duration_ns});
  }
  return page;
}

std::expected<std::string, engine::EngineError> undecided_items_json(engine::EngineState& engine) {
  auto items = store::undecided_items(*engine.storage());
  if (!items) return std::unexpected(std::move(items.error()));
  std::string out = "[";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out.push_back(',');
    records::write_json(out, listed_item(engine, std::move((*items)[i])));
  }
  out.push_back(']');
  return out;
}

}  // namespace pellix::capture
