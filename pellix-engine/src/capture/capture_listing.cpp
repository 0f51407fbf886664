#include "capture/capture_listing.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "records/codec.h"
#include "records/enum_traits.h"
#include "storage/capture_item_digest.h"
#include "storage/capture_item_walk.h"
#include "storage/capture_store.h"
#include "storage/media_paths.h"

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
  // Its saved tracks' stored paths, in the copy's text of them (ListedRecordings::track_at).
  std::uint32_t first_track = 0;
  std::uint32_t tracks = 0;
};

ListedRecording listed_recording_of(const records::RecordingSnapshot& recording) {
  // Frames to nanoseconds without overflow for any frame count a recording can reach.
  const std::uint64_t frames = recording.duration_frames;
  return {listing_state_of(recording.state),
          frames / kListingFramesPerSecond * 1'000'000'000 +
              frames % kListingFramesPerSecond * 1'000'000'000 / kListingFramesPerSecond,
          recording.error, recording.recovered};
}

// Whether the list looks for the files of the item's recording: only while they are to stay. A
// recording keeps its tracks' paths once they are saved; before, there is nothing to look for.
bool listing_looks_for_media(const records::CaptureItem& item) {
  using records::MediaRetentionState;
  return item.media_retention != MediaRetentionState::discard_pending &&
         item.media_retention != MediaRetentionState::removing &&
         item.media_retention != MediaRetentionState::discarded;
}

// The item's text as the list hands it: the item's record, and after its last key the files of
// its recording missing from the library, where they were looked for. The key is no field of
// the record, which every reader of it passes over; only the list's own reader takes it.
void write_listing_text(std::string& out, const records::CaptureItem& item,
                        const std::vector<std::string>& missing) {
  records::write_json(out, item);
  if (missing.empty()) return;
  out.pop_back();
  out.append(",\"").append(records::kListedMissingFilesKey).append("\":");
  records::write_json(out, missing);
  out.push_back('}');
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
  // The saved tracks' paths end to end, as the ids are, and the library they are looked for in.
  std::string track_paths;
  std::vector<std::size_t> track_ends;
  std::filesystem::path data_dir;

  std::string_view id_at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(ids).substr(begin, id_ends[i] - begin);
  }
  std::string_view track_at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : track_ends[i - 1];
    return std::string_view(track_paths).substr(begin, track_ends[i] - begin);
  }
  // Fills `missing` with the files of `recording` gone from the library: one look at each.
  void missing_files(const ListedRecording& recording, std::vector<std::string>& missing) const {
    missing.clear();
    for (std::uint32_t t = recording.first_track; t < recording.first_track + recording.tracks;
         ++t) {
      if (auto gone = storage::missing_media_file(data_dir, track_at(t))) {
        missing.push_back(std::move(*gone));
      }
    }
  }
};

// Taken under one lock, `held` told once the lock is held.
ListedRecordings listed_recordings(engine::EngineState& engine, const std::function<void()>& held) {
  return engine.read_table([&](const engine::EngineTable& table) {
    held();
    ListedRecordings listed;
    listed.data_dir = engine.storage()->data_dir();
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
      ListedRecording& row = listed.rows.emplace_back(listed_recording_of(recording));
      row.first_track = static_cast<std::uint32_t>(listed.track_ends.size());
      for (const records::SavedTrack& track : recording.tracks) {
        listed.track_paths.append(track.path);
        listed.track_ends.push_back(listed.track_paths.size());
      }
      row.tracks = static_cast<std::uint32_t>(listed.track_ends.size()) - row.first_track;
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

// A run of the walk's rows, copied out of the library's pages end to end into one text (no
// allocation per row, the block kept from one batch to the next), and what judging them made of
// each: a body passed as stored, the text of an item the listing changed, a row left out (a
// child), or a damaged row and why.
struct ListingBatch {
  struct Span {
    std::size_t begin = 0;
    std::size_t size = 0;
  };
  struct Row {
    Span id;
    Span body;  // in `bytes`; for a body that is no text, why its row is damaged
    bool text = true;
  };
  enum class Verdict : std::uint8_t { left_out, as_stored, retold, damaged };
  struct Judged {
    Row row;
    Verdict verdict = Verdict::left_out;
    Span written;  // the item's text, or the damaged row's reason, in `bytes`
  };

  std::string bytes;
  std::vector<Row> rows;
  std::vector<Judged> judged;
  std::exception_ptr failed;
  // The files found missing of the row being judged, kept from row to row as `item` is.
  std::vector<std::string> missing;
  // What each row is read into, kept from row to row and batch to batch: a row's strings then go
  // into storage the rows before it grew, and no item is made and let go for every row.
  records::CaptureItem item;

  std::string_view text(Span span) const {
    return std::string_view(bytes).substr(span.begin, span.size);
  }
  Span appended(std::string_view more) {
    const Span span{bytes.size(), more.size()};
    bytes.append(more);
    return span;
  }
  void clear() {
    bytes.clear();
    rows.clear();
    judged.clear();
    failed = nullptr;
  }
};

// Decides what each row of `batch` stands for in the list, as a walk of whole items one after the
// other did: the stored text is read with the library's reader (a row it refuses, or whose item
// names another id, is damaged), an item that belongs to another is left out, and an audio item
// whose recording has moved on, or one whose files are gone from the library, is written again
// with the recording's state and the files missing. Reaches nothing but the batch, the
// recordings copied before the walk and the files of their tracks, so that it may run on any
// thread (the list's looks at the files are spread over the judges, never the window's).
void judge_listing_batch(ListingBatch& batch, const ListedRecordings& recordings) {
  batch.judged.clear();
  batch.judged.reserve(batch.rows.size());
  // The texts written here go after the rows' bytes, which `rows` index and nothing moves.
  for (const ListingBatch::Row& row : batch.rows) {
    ListingBatch::Judged judged;
    judged.row = row;
    if (!row.text) {
      judged.verdict = ListingBatch::Verdict::damaged;
      judged.written = row.body;
      batch.judged.push_back(judged);
      continue;
    }
    records::CaptureItem& item = batch.item;
    if (auto damaged =
            store::read_listed_item_into(batch.text(row.id), batch.text(row.body), item)) {
      judged.verdict = ListingBatch::Verdict::damaged;
      judged.written = batch.appended(*damaged);
    } else if (item.parent_id) {
      judged.verdict = ListingBatch::Verdict::left_out;
    } else {
      judged.verdict = ListingBatch::Verdict::as_stored;
      judged.written = row.body;
      // A body that reads is a text of this very item to the UI side's reader, which is the
      // one it was just read with: it passes as stored, and only an item the listing changed
      // is written again (with the list's own element writer, so that stored and written
      // items alike read as the item the listing means).
      if (item.kind == records::CaptureKind::audio) {
        const ListedRecording* recording = find_listed(recordings, item.id);
        batch.missing.clear();
        if (recording && listing_looks_for_media(item)) {
          recordings.missing_files(*recording, batch.missing);
        }
        if (recording && (!shows_recording(item, *recording) || !batch.missing.empty())) {
          take_recording(item, *recording);
          const std::size_t begin = batch.bytes.size();
          write_listing_text(batch.bytes, item, batch.missing);
          judged.verdict = ListingBatch::Verdict::retold;
          judged.written = {begin, batch.bytes.size() - begin};
        }
      }
    }
    batch.judged.push_back(judged);
  }
}

// A condition variable told only while a thread waits on it and no telling is on its way to one
// already; its waits and `wanted()` are under the mutex the waiters hold. A waiter told wakes and
// looks at the state itself, so a telling that is spared loses nothing: the one on its way sees
// the change too.
struct SparingSignal {
  std::condition_variable cv;
  std::size_t waiting = 0;  // guarded by the waiters' mutex
  bool told = false;        // guarded by the waiters' mutex

  template <class Ready>
  void wait(std::unique_lock<std::mutex>& held, Ready ready) {
    while (!ready()) {
      ++waiting;
      cv.wait(held);
      --waiting;
      told = false;
    }
  }
  // Whether a thread waits untold: the caller tells it once the mutex is let go.
  bool wanted() {
    if (waiting == 0 || told) return false;
    told = true;
    return true;
  }
};

// The walk's rows judged on a few threads made for the walk while the walking thread steps the
// library and copies the next rows out: batches go round a ring of kSlots, each judged by whichever
// thread claims it first (the walking thread too, rather than wait), and written into the reply by
// the walking thread in the walk's order as soon as it and every one before it is judged. The
// judges touch only their batch and the recordings' copy; all that is shared is handed over under
// one mutex. Every judge has stopped and been joined once this is gone, whatever ended the walk.
class ListingJudges {
 public:
  using WriteBatch = std::function<void(const ListingBatch&)>;

  explicit ListingJudges(WriteBatch write) : write_(std::move(write)) {
    // Room for a full batch and the texts its judging writes, so that no block grows midway.
    for (ListingBatch& batch : slots_) {
      batch.bytes.reserve(kBatchBytes * 2);
      batch.rows.reserve(kBatchRows);
      batch.judged.reserve(kBatchRows);
    }
  }
  ListingJudges(const ListingJudges&) = delete;
  ListingJudges& operator=(const ListingJudges&) = delete;

  ~ListingJudges() {
    {
      std::lock_guard held(mutex_);
      stopping_ = true;
    }
    to_judge_.cv.notify_all();
    for (std::thread& judge : threads_) judge.join();
  }

  // Copies the engine's recordings the rows are judged against on the first judge, returning once
  // that judge holds the table's lock. The copy then needs nothing but a core, so the walk may take
  // the library's connection and step its first rows beside it: what must never be is a wait for
  // the table's lock while the connection is held, which a writer holding the table and waiting
  // for the connection would never end. Batches are judged only once the copy is whole.
  void copy_recordings(engine::EngineState& engine) {
    // A short copy is made here at once: a thread made for it would cost more than it saves, and
    // an empty library's list then starts no thread at all.
    const std::size_t recordings =
        engine.read_table([](const engine::EngineTable& table) { return table.snapshots.size(); });
    if (recordings < kRecordingsCopiedApart) {
      take_recordings(engine);
      return;
    }
    try {
      threads_.emplace_back([this, &engine] {
        take_recordings(engine);
        judge_while_asked();
      });
    } catch (const std::system_error&) {
      // No thread to be had: the copy is made here, before the walk, as every judging then is.
      take_recordings(engine);
      return;
    }
    std::unique_lock held(mutex_);
    table_held_.wait(held, [&] { return table_held_by_copy_ || recordings_taken_; });
  }

  // Copies one row into the batch being filled; a full batch is handed to be judged.
  void add_row(std::string_view row_id, std::optional<std::string_view> body,
               std::string_view unreadable) {
    ListingBatch& batch = slots_[filled_ % kSlots];
    ListingBatch::Row row;
    row.id = batch.appended(row_id);
    row.text = body.has_value();
    row.body = batch.appended(body ? *body : unreadable);
    batch.rows.push_back(row);
    if (batch.bytes.size() >= kBatchBytes || batch.rows.size() >= kBatchRows) hand_on();
  }

  // Judges and writes every row added so far.
  void finish() {
    if (!slots_[filled_ % kSlots].rows.empty()) hand_on();
    while (written_ < filled_) write_next();
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kJudgeThreads = 2;
  static constexpr std::size_t kRecordingsCopiedApart = 256;
  // Small enough that a batch stays in the cache between its copy, its judging and its write.
  static constexpr std::size_t kBatchBytes = 128 * 1024;
  static constexpr std::size_t kBatchRows = 256;

  void hand_on() {
    bool wake = false;
    {
      std::lock_guard held(mutex_);
      judged_[filled_ % kSlots] = false;
      ++filled_;
      wake = to_judge_.wanted();
    }
    if (wake) to_judge_.cv.notify_one();
    // A judge for each batch waiting, up to kJudgeThreads (the recordings' copier, if any, the
    // first): a short list starts none it has no work for, and an empty one none at all.
    if (threads_.size() < kJudgeThreads && threads_.size() < filled_ - written_) start_judge();
    // Whatever is judged goes out at once; the batch to fill next must be free.
    while (written_ < filled_ && (filled_ - written_ == kSlots || is_judged(written_))) {
      write_next();
    }
    slots_[filled_ % kSlots].clear();
  }

  void start_judge() {
    try {
      threads_.emplace_back([this] { judge_while_asked(); });
    } catch (const std::system_error&) {
      // No thread to be had: the walking thread judges every batch itself.
    }
  }

  bool is_judged(std::size_t batch) {
    std::lock_guard held(mutex_);
    return judged_[batch % kSlots];
  }

  // Writes batch `written_` once judged. Rather than wait for a judge, the walking thread judges
  // the next batch no judge has claimed (this one, or one after it).
  void write_next() {
    const std::size_t slot = written_ % kSlots;
    {
      std::unique_lock held(mutex_);
      while (!judged_[slot]) {
        if (claimed_ < filled_) {
          judge_claimed(held);
        } else {
          judged_one_.wait(held, [&] { return judged_[slot] || claimed_ < filled_; });
        }
      }
    }
    ListingBatch& batch = slots_[slot];
    if (batch.failed) std::rethrow_exception(batch.failed);
    write_(batch);
    ++written_;
  }

  void take_recordings(engine::EngineState& engine) {
    ListedRecordings copied;
    std::exception_ptr failed;
    try {
      copied = listed_recordings(engine, [&] {
        {
          std::lock_guard held(mutex_);
          table_held_by_copy_ = true;
        }
        table_held_.notify_one();
      });
    } catch (...) {
      failed = std::current_exception();
    }
    {
      std::lock_guard held(mutex_);
      recordings_ = std::move(copied);
      recordings_failed_ = failed;
      recordings_taken_ = true;
    }
    table_held_.notify_all();
  }

  // Claims the next batch to judge, judges it with the mutex let go and tells it judged; false
  // when every batch handed on was claimed meanwhile. The wait for the recordings lets the mutex
  // go, so that whether a batch is left to claim is known only after it.
  bool judge_claimed(std::unique_lock<std::mutex>& held) {
    table_held_.wait(held, [&] { return recordings_taken_; });
    if (claimed_ == filled_) return false;
    const std::size_t slot = claimed_++ % kSlots;
    held.unlock();
    judge(slots_[slot]);
    held.lock();
    judged_[slot] = true;
    return true;
  }

  void judge(ListingBatch& batch) {
    if (recordings_failed_) {
      batch.failed = recordings_failed_;
      return;
    }
    try {
      judge_listing_batch(batch, recordings_);
    } catch (...) {
      batch.failed = std::current_exception();
    }
  }

  void judge_while_asked() {
    std::unique_lock held(mutex_);
    while (true) {
      to_judge_.wait(held, [&] { return stopping_ || claimed_ < filled_; });
      if (stopping_) return;
      if (judge_claimed(held) && judged_one_.wanted()) {
        held.unlock();
        judged_one_.cv.notify_one();
        held.lock();
      }
    }
  }

  WriteBatch write_;
  std::array<ListingBatch, kSlots> slots_;
  std::vector<std::thread> threads_;
  // Counted in batches from the walk's start; each batch's slot is its count modulo kSlots. Only
  // the walking thread changes filled_ and written_; claimed_ and judged_ are the judges' too.
  std::size_t filled_ = 0;
  std::size_t written_ = 0;
  std::mutex mutex_;
  // Told only while a thread waits for it and no telling is on its way to one: a second signal
  // before the first one's waiter has woken makes the signalling thread wait for that waiter to
  // be scheduled, which over a batch a millisecond held the walk up for several.
  SparingSignal to_judge_;
  SparingSignal judged_one_;
  std::size_t claimed_ = 0;            // guarded by mutex_
  std::array<bool, kSlots> judged_{};  // guarded by mutex_
  bool stopping_ = false;              // guarded by mutex_
  // Told both when the copy holds the table's lock and when it is whole.
  std::condition_variable table_held_;
  bool table_held_by_copy_ = false;  // guarded by mutex_
  bool recordings_taken_ = false;    // guarded by mutex_
  // Written once under mutex_ before recordings_taken_; read by a judge only after it saw that.
  ListedRecordings recordings_;
  std::exception_ptr recordings_failed_;
};

}  // namespace

records::CaptureItem listed_item(engine::EngineState& engine, records::CaptureItem item,
                                 std::vector<std::string>* missing) {
  if (missing) missing->clear();
  if (item.kind != records::CaptureKind::audio) return item;
  std::vector<std::string> paths;
  auto recording = engine.with_table([&](const engine::EngineTable& table) {
    auto found = table.snapshots.find(item.id);
    if (found == table.snapshots.end()) return std::optional<ListedRecording>();
    if (missing) {
      for (const records::SavedTrack& track : found->second.tracks) paths.push_back(track.path);
    }
    return std::optional<ListedRecording>(listed_recording_of(found->second));
  });
  if (!recording) return item;
  take_recording(item, *recording);
  // Looked at once the table is let go: a look at a file never holds up the recordings.
  if (missing && listing_looks_for_media(item)) {
    const std::filesystem::path& data_dir = engine.storage()->data_dir();
    for (const std::string& path : paths) {
      if (auto gone = storage::missing_media_file(data_dir, path)) missing->push_back(*gone);
    }
  }
  return item;
}

std::string listed_item_json(engine::EngineState& engine, records::CaptureItem item) {
  std::vector<std::string> missing;
  const records::CaptureItem listed = listed_item(engine, std::move(item), &missing);
  std::string out;
  write_listing_text(out, listed, missing);
  return out;
}

std::expected<void, engine::EngineError> write_listed_items(engine::EngineState& engine,
                                                            base::GrownText& out) {
  return write_listed_items_in_parts(engine, out, SIZE_MAX, nullptr);
}

std::expected<void, engine::EngineError> write_listed_items_in_parts(
    engine::EngineState& engine, base::GrownText& out, std::size_t part_bytes,
    const std::function<void(base::GrownText&&, std::uint64_t)>& hand) {
  store::Storage& storage = *engine.storage();
  // The live rows, counted as the walk begins: every part tells its reader the list's most items.
  std::uint64_t items_at_most = 0;
  out.push_back('[');
  bool first = true;
  // Where the part being written began in `out`: a part is handed on once it holds part_bytes,
  // always after a whole item, so that it reads as a list of its own.
  std::size_t part_begin = out.size() - 1;
  // Each batch's rows go into the reply in the walk's order, on the walking thread, which also
  // reports the damaged ones: the reply, its parts and the reports are those of one row after
  // the other.
  const auto write_batch = [&](const ListingBatch& batch) {
    for (const ListingBatch::Judged& judged : batch.judged) {
      switch (judged.verdict) {
        case ListingBatch::Verdict::left_out:
          continue;
        case ListingBatch::Verdict::damaged:
          store::report_damaged_item(storage, batch.text(judged.row.id),
                                     batch.text(judged.written));
          continue;
        case ListingBatch::Verdict::as_stored:
        case ListingBatch::Verdict::retold:
          break;
      }
      if (!first && hand && out.size() - part_begin >= part_bytes) {
        out.push_back(']');
        hand(std::exchange(out, base::GrownText()), items_at_most);
        out.push_back('[');
        part_begin = 0;
        first = true;
      }
      if (!first) out.push_back(',');
      first = false;
      out.append(batch.text(judged.written));
    }
  };
  ListingJudges judges(write_batch);
  judges.copy_recordings(engine);
  auto walked = store::visit_item_rows(
      storage,
      [&](std::string_view row_id, std::optional<std::string_view> body,
          std::string_view unreadable) { judges.add_row(row_id, body, unreadable); },
      [&] { judges.finish(); },
      hand ? std::function<void(std::uint64_t)>([&](std::uint64_t rows) { items_at_most = rows; })
           : nullptr);
  if (!walked) return std::unexpected(std::move(walked.error()));
  out.push_back(']');
  if (hand) hand(std::exchange(out, base::GrownText()), items_at_most);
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
  std::vector<std::string> missing;
  for (records::CaptureItem& stored : taken) {
    records::CaptureItem item = listed_item(engine, std::move(stored), &missing);
    page.items.push_back(records::CaptureItemSummary{
        .id = std::move(item.id),
        .kind = item.kind,
        .title = std::move(item.title),
        .created_at_ms = item.created_at_ms,
        .retention = item.retention,
        .media_retention = item.media_retention,
        .state = item.state,
        .duration_ns = item.duration_ns,
        .missing_files = missing.empty() ? std::nullopt : std::optional(std::move(missing))});
  }
  return page;
}

std::expected<std::string, engine::EngineError> undecided_items_json(engine::EngineState& engine) {
  auto items = store::undecided_items(*engine.storage());
  if (!items) return std::unexpected(std::move(items.error()));
  std::string out = "[";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(listed_item_json(engine, std::move((*items)[i])));
  }
  out.push_back(']');
  return out;
}

}  // namespace pellix::capture
