/*
 * Keeps capture items as JSON bodies in SQLite rows, with a media folder named after the item's
 * id. Reads go through the library's connection; listings leave out damaged rows and report them,
 * while reads of a single item fail on one. An item's life runs from insert_item() through
 * update_item() to resolve_retention() or delete_item(), which mark the row deleted, and
 * purge_item(), which removes media and derived rows and empties the body. Where the per-item
 * owner lock and the connection are both needed, the owner lock is taken first; keep that order,
 * or two threads can deadlock.
 */
#include "storage/capture_store.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <simdjson.h>

#include "base/path_component.h"
#include "storage/capture_item_digest.h"
#include "storage/capture_item_walk.h"
#include "core/capture/screen_rules.h"
#include "media/media_files.h"
#include "records/codec.h"
#include "records/enum_traits.h"
#include "runtime/uuid.h"
#include "storage/planning_store.h"
#include "runtime/wall_clock.h"

namespace pellix::capture {

using engine::EngineError;

// A failing random source comes back as a storage error, so no item is ever started under an empty
// or made-up id.
std::expected<std::string, EngineError> new_capture_id() {
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(EngineError::Storage{std::string(kRandomFailedText)});
  return std::move(*id);
}

// Fills in a fresh item in memory, at epoch 1 and revision 1 and already capturing; nothing is
// stored until it is inserted. Its media starts as temporary, the one media state that
// edits::settle_retention() later turns into a decision.
records::CaptureItem new_capture_item(std::string id, records::CaptureKind kind, std::string title,
                                      records::SaveBehavior save_behavior) {
  records::CaptureItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.title = std::move(title);
  item.created_at_ms = runtime::unix_ms();
  item.save_behavior = save_behavior;
  item.retention = records::RetentionState::saved;
  item.media_retention = records::MediaRetentionState::temporary;
  item.source_available = true;
  item.state = records::ScreenState::capturing;
  item.settings = default_screen_settings();
  item.epoch = 1;
  item.duration_ns = 0;
  item.recovered = false;
  item.revision = 1;
  item.history_complete = true;
  return item;
}

}  // namespace pellix::capture

namespace pellix::capture::store {
namespace {

using records::CaptureItem;
using records::MediaRetentionState;

// A deleted row does not match, so load_item() reports it as not found, just like an id that was
// never stored.
constexpr std::string_view kLoadItemSql = "SELECT body FROM capture_items WHERE id=?1 AND deleted=0";
// The row order stands for age: an update keeps the rowid, so editing an old item does not move it
// up the list.
constexpr std::string_view kListItemsSql =
    "SELECT id,body FROM capture_items WHERE deleted=0 ORDER BY rowid DESC";
// Keep this condition the same as the listing's above: visit_item_rows() promises that the count
// covers the rows it then walks.
constexpr std::string_view kCountListedItemsSql =
    "SELECT count(*) FROM capture_items WHERE deleted=0";
constexpr std::string_view kCaptureItemsTable = "capture_items";
constexpr std::string_view kInsertItemSql = "INSERT INTO capture_items(id,body) VALUES(?1,?2)";
// Every row counts, live, deleted or damaged, whatever the class its id was stored as (a null
// reads as the empty id). Only the primary key's index is read: text ids come in byte order,
// after a null and before the rare blob.
constexpr std::string_view kItemIdsSql = "SELECT id FROM capture_items ORDER BY id";
constexpr std::string_view kItemsWithVisualJobsSql = "SELECT DISTINCT item_id FROM visual_jobs";
constexpr std::string_view kWriteItemSql = "UPDATE capture_items SET body=?2 WHERE id=?1 AND deleted=0";
// Writes the body and the deleted flag in one statement. It does not test the flag itself, so the
// caller must first have loaded the item as a live one in the same transaction.
constexpr std::string_view kDecideItemSql = "UPDATE capture_items SET body=?2,deleted=?3 WHERE id=?1";
constexpr std::string_view kLoadSaveBehaviorSql = "SELECT body FROM capture_settings WHERE id='save'";
constexpr std::string_view kWriteSaveBehaviorSql =
    "INSERT INTO capture_settings VALUES('save',?1) ON CONFLICT(id) DO UPDATE SET body=excluded.body";
// The body stays in place, so the item can still be read by stored_item() until purge_item()
// empties it.
constexpr std::string_view kSoftDeleteSql = "UPDATE capture_items SET deleted=1 WHERE id=?1";
constexpr std::string_view kDeletedIdsSql = "SELECT id FROM capture_items WHERE deleted=1";
// Finds live and deleted rows alike, but passes over a purged one, whose body is `{}`.
constexpr std::string_view kStoredItemSql =
    "SELECT body FROM capture_items WHERE id=?1 AND body!='{}'";
constexpr std::string_view kIsDeletedSql = "SELECT deleted FROM capture_items WHERE id=?1";
constexpr std::string_view kTombstoneSql =
    "UPDATE capture_items SET body='{}' WHERE id=?1 AND deleted=1";

// The item's derived rows; visual_jobs' delete trigger also takes each job's outputs,
// dependencies and plan links.
constexpr std::array<std::string_view, 4> kDeleteItemRowsSql = {
    "DELETE FROM screen_documents WHERE item_id=?1",
    "DELETE FROM visual_jobs WHERE item_id=?1",
    "DELETE FROM screen_results WHERE item_id=?1",
    "DELETE FROM video_fragments WHERE item_id=?1",
};

// Runs the statements in order and stops at the first failure, so the caller needs a transaction
// around it if half the deletions are not to stay.
template <std::size_t N>
StoreResult<void> execute_each(database::Connection& conn,
                               const std::array<std::string_view, N>& statements,
                               std::string_view id) {
  for (std::string_view sql : statements) {
    if (auto done = storage::store_execute(conn, sql, {id}); !done) return done;
  }
  return {};
}

// The id also names the item's media folder, so it is checked as a single path component before it
// is used.
StoreResult<std::string_view> checked_id(std::string_view item_id) {
  return storage::checked_path_component(item_id);
}

// The parts of an item whose change makes update_item() touch the work signal. An edit of just the
// title or the duration leaves the signature equal and wakes nobody.
struct ChangeSignature {
  records::ScreenState state;
  MediaRetentionState media_retention;
  std::optional<std::string> media_error;
  std::optional<std::string> audio_recording_id;
  // Compares all the members, so a field added to the struct takes part without further work here,
  // once signature_of() fills it.
  bool operator==(const ChangeSignature&) const = default;
};

// Filled by position: the order here must follow the order of the struct's members.
ChangeSignature signature_of(const CaptureItem& item) {
  return {item.state, item.media_retention, item.media_error, item.audio_recording_id};
}

}  // namespace

// Tells whether the media is being removed or already gone. Media writes ask this under the owner
// lock and refuse, so that no file is put back after the decision.
bool media_is_going(MediaRetentionState state) {
  return state == MediaRetentionState::removing || state == MediaRetentionState::discarded;
}

std::string path_text(const std::filesystem::path& path) {
  return storage::printable_text(path.native());
}

// Refuses on the first rule broken: both sides within range, then the larger minimum for video,
// from which a snapshot is exempt, then the title's length.
StoreResult<void> check_screen_start(const records::ScreenStart& start) {
  const auto refused = [](std::string_view text) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(text)});
  };
  // The lower bound refuses 0, which an unsigned side can still hold.
  const auto side_ok = [](std::uint32_t side) { return side >= 1 && side <= kMaxCaptureSide; };
  if (!side_ok(start.width) || !side_ok(start.height)) return refused(kInvalidDimensionsText);
  if (!start.snapshot && (start.width < kMinVideoSide || start.height < kMinVideoSide)) {
    return refused(kInvalidVideoDimensionsText);
  }
  // The limit counts bytes, not characters: in UTF-8 an `é` takes two of them.
  if (start.target.title.size() > kMaxTargetTitleBytes) return refused(kTitleTooLongText);
  return {};
}

// Works out the path and creates nothing; an id that cannot name a folder comes back as an error.
StoreResult<std::filesystem::path> media_dir(const Storage& storage, std::string_view item_id) {
  return storage::child_path(storage.data_dir() / storage::kCapturesFolderName, item_id);
}

// For callers that already hold the connection. A database failure, a row that is missing or
// deleted, and a body that cannot be read come back as three different errors.
StoreResult<CaptureItem> load_item(database::Connection& conn, std::string_view item_id) {
  auto text = storage::store_value_if_any<std::string>(conn, kLoadItemSql, {item_id});
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(engine::EngineError::NotFound{std::string(item_id)});
  return storage::read_record<CaptureItem>(**text);
}

// Stores the item as given, without raising its revision, which is the caller's part. The row is
// found by the item's own id, and a row deleted in the meantime is not written.
StoreResult<void> write_item(database::Connection& conn, const CaptureItem& item) {
  auto body = storage::record_text(item);
  if (!body) return std::unexpected(std::move(body.error()));
  return storage::store_execute(conn, kWriteItemSql, {item.id, *body});
}

// Takes the connection itself; code already running inside with_connection() calls load_item()
// instead.
StoreResult<CaptureItem> item(Storage& storage, std::string_view item_id) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  return storage.with_connection(
      [&](database::Connection& conn) { return load_item(conn, item_id); });
}

namespace {

// A listed row whose item names another id, or one that cannot name a folder, is damaged.
std::optional<std::string> capture_row_problem(const CaptureItem& item, std::string_view row_id) {
  // The id inside the body must agree with the row's: later writes find the row by the item's id,
  // so a mismatch would send them to another row.
  return storage::row_id_problem(item.id, row_id);
}

// `sql` must select the id first and the body second, as the checks of a listed row expect them.
StoreResult<std::vector<CaptureItem>> readable_items(Storage& storage, std::string_view sql) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_readable_records<CaptureItem>(
        conn, sql, {}, kCaptureItemsTable, storage.damaged_rows(), capture_row_problem);
  });
}

}  // namespace

StoreResult<std::vector<CaptureItem>> items(Storage& storage) {
  return readable_items(storage, kListItemsSql);
}

StoreResult<std::vector<CaptureItem>> undecided_items(Storage& storage) {
  // Built once, on the first call. INDEXED BY makes SQLite refuse the statement rather than scan
  // the table when the index cannot serve it, so the condition must stay in step with the index's
  // own.
  static const std::string kUndecidedItemsSql =
      "SELECT id,body FROM capture_items INDEXED BY capture_items_undecided WHERE " +
      std::string(kUndecidedItemsCondition) + " ORDER BY rowid DESC";
  return readable_items(storage, kUndecidedItemsSql);
}

StoreResult<void> visit_item_rows(
    Storage& storage,
    const std::function<void(std::string_view, std::optional<std::string_view>, std::string_view)>&
        take,
    const std::function<void()>& end, const std::function<void(std::uint64_t)>& counted) {
  // Count and walk share one hold of the connection, so no other user of it can add a row between
  // the two.
  return storage.with_connection([&](database::Connection& conn) {
    StoreResult<void> walked;
    if (counted) {
      auto rows = storage::store_value<std::uint64_t>(conn, kCountListedItemsSql, {});
      if (rows) {
        counted(*rows);
      } else {
        // A failed count skips the walk but not `end`, so a caller that waits for the end is still
        // released.
        walked = std::unexpected(std::move(rows.error()));
      }
    }
    if (walked) {
      walked = storage::visit_rows(
          conn, kListItemsSql, {}, [&](const database::Row& row) -> StoreResult<void> {
            // The text is handed on without a check of its UTF-8, which is left to whoever reads
            // the item from it.
            if (const auto body = row.unchecked_text(1)) {
              take(row.bytes(0), body, {});
            } else {
              // No text: the column's own read tells why, as for any record read from a row.
              auto record = storage::readable_record<CaptureItem>(row, 1);
              const std::string unreadable = record ? std::string() : std::move(record.error());
              take(row.bytes(0), std::nullopt, unreadable);
            }
            return {};
          });
    }
    end();
    return walked;
  });
}

std::optional<std::string> read_listed_item_into(std::string_view row_id, std::string_view body,
                                                 CaptureItem& item) {
  // Every field is either read or settled to what its absence means, so an item read before
  // leaves nothing behind but the storage of its strings, which is what reusing it is for.
  records::JsonReader reader(body);
  // The check for the end matters: a complete item followed by more text is a damaged body, not a
  // readable one.
  if (!records::Codec<CaptureItem>::read(reader, item) || !reader.end()) {
    // The reader refuses ill-formed UTF-8 wherever it lies; only a refused text is looked at
    // again, to tell why as the column's own read would.
    if (auto bad = database::text_column_problem(body, 1)) return std::move(bad->message);
    return std::string(engine::storage_failure(reader.take_error()).message());
  }
  // The body was readable, but the row is still damaged if the item names another id.
  return capture_row_problem(item, row_id);
}

storage::Readable<CaptureItem> read_listed_item(std::string_view row_id, std::string_view body) {
  // The item is made inside the result and read in place, so the finished record needs no move
  // from a local.
  storage::Readable<CaptureItem> record(std::in_place);
  if (auto refused = read_listed_item_into(row_id, body, *record)) {
    return std::unexpected(std::move(*refused));
  }
  return record;
}

void report_damaged_item(Storage& storage, std::string_view row_id, std::string_view reason) {
  storage.damaged_rows().report(kCaptureItemsTable, row_id, reason);
}

// Builds on visit_item_rows() and judges each row as it comes, with the connection still held. The
// item handed to `take` lives for that call alone, which is why it may be moved from.
StoreResult<void> visit_items(Storage& storage,
                              const std::function<void(CaptureItem&, std::string_view)>& take) {
  return visit_item_rows(
      storage,
      [&](std::string_view row_id, std::optional<std::string_view> body,
          std::string_view unreadable) {
        auto record =
            body ? read_listed_item(row_id, *body)
                 : storage::Readable<CaptureItem>(std::unexpected(std::string(unreadable)));
        if (record) {
          // Dereferencing the body is sound here: without one the record was made an error above,
          // and the other branch is taken.
          take(*record, *body);
        } else {
          report_damaged_item(storage, row_id, record.error());
        }
      },
      [] {});
}

namespace {

// The live items of one kind (`kind_parameter`; none for those whose kind the index does not
// hold) before row ?1, newest first, through the index of the items' kinds.
std::string listing_kind_walk(std::string_view kind_parameter) {
  // The expression must match the one the index was made with, or INDEXED BY fails the statement.
  // The rowid is selected as the third column because the merged walk sorts by it and the caller
  // continues from it.
  return "SELECT id,body,rowid FROM capture_items INDEXED BY capture_items_listing WHERE (" +
         std::string(kListedKindExpression) + ")" +
         (kind_parameter.empty() ? std::string(" IS NULL") : "=" + std::string(kind_parameter)) +
         " AND deleted=0 AND rowid<?1";
}

// The walks of the items of each kind (?2, ?3, ?4: a kind not asked for binds NULL, which no
// item's kind equals) and of those whose kind the index does not hold, each in row order through
// the index, merged by SQLite into one newest-first walk as it is stepped: no item of a kind not
// asked for is reached, and nothing is sorted before the first row comes.
const std::string kListItemsBeforeSql =
    listing_kind_walk("") + " UNION ALL " + listing_kind_walk("?2") + " UNION ALL " +
    listing_kind_walk("?3") + " UNION ALL " + listing_kind_walk("?4") + " ORDER BY 3 DESC";

}  // namespace

// Serves a listing page by page: the row number last handed to `take` can be the next call's
// `before`. With live rows 9, 7 and 4, a `before` of 8 gives 7 and then 4; if `take` stops at 7, a
// call with 7 goes on at 4.
StoreResult<void> visit_items_before(
    Storage& storage, std::int64_t before, std::span<const records::CaptureKind> kinds,
    const std::function<bool(std::string_view body)>& passed_over,
    const std::function<bool(records::CaptureItem&, std::int64_t)>& take) {
  using Kinds = records::EnumTraits<records::CaptureKind>;
  // A fourth kind would need a slot in `asked` and a part in the merged SQL; this stops the build
  // until both are there.
  static_assert(Kinds::names.size() == 3, "the walk has one part for each kind");
  // Slots left unset bind NULL. With no kinds asked for, the walk reaches just the items whose
  // kind the index does not hold.
  std::array<std::optional<std::string_view>, 3> asked;
  for (const records::CaptureKind kind : kinds) {
    // The enumerator's value is its slot, so a kind given twice fills the same one and its items
    // still come once.
    const auto at = static_cast<std::size_t>(kind);
    if (at < asked.size()) asked[at] = records::to_name(kind);
  }
  bool stopped = false;
  auto walked = storage.with_connection([&](database::Connection& conn) {
    auto& damaged = storage.damaged_rows();
    return storage::visit_rows(
        conn, kListItemsBeforeSql, {before, asked[0], asked[1], asked[2]},
        [&](const database::Row& row) -> StoreResult<void> {
          // Looks at the raw bytes before any parsing, so a body passed over costs no record and,
          // if damaged, no report.
          if (passed_over(row.bytes(1))) return {};
          auto record = storage::readable_record<CaptureItem>(row, 1);
          auto refused = record ? capture_row_problem(*record, row.bytes(0))
                                : std::optional<std::string>(std::move(record.error()));
          if (refused) {
            damaged.report(kCaptureItemsTable, row.bytes(0), *refused);
            return {};
          }
          // Columns count from 0 here but from 1 in the SQL's ORDER BY, so this is the same rowid
          // the walk is sorted by.
          auto rowid = row.get<std::int64_t>(2);
          if (!rowid) return std::unexpected(engine::storage_failure(rowid.error()));
          if (take(*record, *rowid)) return {};
          // Ends the walk; told apart from a failure by `stopped`.
          stopped = true;
          // Failing the row is how the walk is made to stop; the error itself does not reach the
          // caller.
          return std::unexpected(EngineError(EngineError::Closed{}));
        });
  });
  // A stop asked for by `take` is a success; a walk that failed without one keeps its error.
  if (!walked && stopped) return {};
  return walked;
}

namespace {

// The rows of `sql` (id, body) whose body `wanted` asks for, read whole; a body read whole that
// cannot be read is left out and reported like every damaged row. Each body is looked at straight
// out of SQLite's buffers: an item nobody wants is never built.
StoreResult<std::vector<CaptureItem>> capture_wanted_items(
    Storage& storage, std::string_view sql, const std::function<bool(std::string_view)>& wanted) {
  std::vector<CaptureItem> found;
  auto walked = storage.with_connection([&](database::Connection& conn) {
    return storage::visit_rows(conn, sql, {}, [&](const database::Row& row) -> StoreResult<void> {
      // `wanted` sees the stored bytes unchecked and runs while the connection is held, so it must
      // not reach the library.
      if (!wanted(row.bytes(1))) return {};
      auto item = storage::readable_record<CaptureItem>(row, 1);
      std::optional<std::string> problem;
      if (!item) {
        problem = std::move(item.error());
      } else {
        problem = storage::row_id_problem(item->id, row.bytes(0));
      }
      if (problem) {
        storage.damaged_rows().report(kCaptureItemsTable, row.bytes(0), *problem);
      } else {
        found.push_back(std::move(*item));
      }
      return {};
    });
  });
  // A database failure drops what was found so far: the caller gets the full list or an error, not
  // a part of it.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return found;
}

}  // namespace

// Narrows twice: the SQL reaches the rows that may need work, then the digest of each body decides
// whether the item is built.
StoreResult<std::vector<CaptureItem>> items_to_tidy(
    Storage& storage, const std::unordered_set<std::string>& with_visual_jobs) {
  // Only a candidate, or a body the digest does not understand, is read whole.
  simdjson::dom::parser parser;
  // One parser serves all the bodies. The digest's views last until its next parse, which is
  // enough since the answer is worked out within this call.
  auto wanted = [&](std::string_view body) {
    auto digest = digest_capture_item(parser, body);
    // Asking for the body whole lets the full reader decide: it either yields the item or has the
    // row reported as damaged.
    if (!digest) return true;
    // Linked to a parent, with a media error, still open, or owner of visual work: one of these is
    // enough. The empty set is tested first to spare a string copy for each body.
    return digest->has_media_error || digest->parent_id || digest->state == "capturing" ||
           digest->state == "finalizing" ||
           (!with_visual_jobs.empty() && with_visual_jobs.contains(std::string(digest->id)));
  };
  // Through the index of the items the open reads and the visual jobs' owners: the other items
  // are never read.
  static const std::string kToTidySql =
      "SELECT id,body FROM capture_items WHERE rowid IN (SELECT rowid FROM capture_items WHERE " +
      std::string(kItemsOpenReadsCondition) +
      ") OR (deleted=0 AND id IN (SELECT owner_id FROM analysis_jobs WHERE work_type='visual')) "
      "ORDER BY rowid DESC";
  // The digest still has work after the query, which also lets in items by their visual analysis
  // jobs: one of those with no other ground is dropped unless `with_visual_jobs` names it.
  return capture_wanted_items(storage, kToTidySql, wanted);
}

// Unlike items_to_tidy(), this shows the body of each live item to `wanted`, so its cost grows
// with the whole library.
StoreResult<std::vector<CaptureItem>> items_wanted(
    Storage& storage, const std::function<bool(std::string_view body)>& wanted) {
  return capture_wanted_items(storage, kListItemsSql, wanted);
}

// Makes the folder before the row, so a failure between the two leaves a folder without a row
// rather than a live item without a folder.
StoreResult<void> insert_item(Storage& storage, const CaptureItem& item) {
  auto dir = media_dir(storage, item.id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Written out to text before the disk is touched, so an item that cannot be stored leaves no
  // folder behind.
  auto body = storage::record_text(item);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto made = media_files::create_dirs(storage.file_system(), *dir); !made) return made;
  if (auto inserted = storage.with_connection([&](database::Connection& conn) {
        return storage::store_execute(conn, kInsertItemSql, {item.id, *body});
      });
      !inserted) {
    return inserted;
  }
  // Comes last, with the row already in the table: an error from here does not mean that the item
  // is missing.
  return media_files::sync_path(storage.file_system(), *dir);
}

// Inserts as many items as `next` supplies, in one transaction: the first bad id, unwritable item
// or failed insert returns before the commit, so none of the rows is kept. No media folders are
// made here. `next` runs with the connection held and must not reach the library.
StoreResult<void> insert_audio_items(Storage& storage,
                                     const std::function<bool(CaptureItem&)>& next) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    // One item and one body, filled again for every row: thousands of rows cost no allocation
    // each.
    CaptureItem item;
    std::string body;
    while (next(item)) {
      if (auto id = checked_id(item.id); !id) return std::unexpected(std::move(id.error()));
      if (auto written = storage::write_record_text(body, item); !written) return written;
      if (auto inserted = storage::store_execute(conn, kInsertItemSql, {item.id, body}); !inserted) {
        return inserted;
      }
    }
    return storage::stored(tx->commit());
  });
}

// Includes deleted and purged items, whose rows stay, so an id once used still shows as taken.
StoreResult<std::vector<std::string>> item_ids(Storage& storage) {
  auto ids = storage.with_connection([&](database::Connection& conn) {
    return storage::query_raw_texts(conn, kItemIdsSql, {});
  });
  // Only a library holding a blob id is out of order.
  if (ids && !std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
  return ids;
}

namespace {

// Whether the items' rows name every id of `ids` (sorted as std::string sorts, none twice;
// `id_of` reads one), in one walk of the items' key beside them.
template <class Ids, class IdOf>
StoreResult<bool> items_name_every_one(database::Connection& conn, const Ids& ids, IdOf id_of) {
  // An id is passed only by an item id equal to it, so a yes is always sound; ids out of order
  // can only leave one unpassed, which answers no.
  auto next = ids.begin();
  auto walked = storage::visit_rows(conn, kItemIdsSql, {},
                                    [&](const database::Row& row) -> StoreResult<void> {
                                      // For the ids a and c, the rows a, b, c pass a, skip b and
                                      // pass c: yes. For the ids a and b, the rows a and c leave b
                                      // waiting: no.
                                      if (next != ids.end() && id_of(*next) == row.bytes(0)) ++next;
                                      return {};
                                    });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // With no ids to look for this is true from the start, even for an empty table.
  return next == ids.end();
}

}  // namespace

// A std::map already keeps its keys sorted and without repeats, which is what the shared walk
// needs.
StoreResult<bool> items_name_every_recording(
    Storage& storage, const std::map<std::string, records::RecordingSnapshot>& recordings) {
  return storage.with_connection([&](database::Connection& conn) {
    return items_name_every_one(conn, recordings,
                                [](const auto& entry) -> std::string_view { return entry.first; });
  });
}

// For callers that hold the connection. They must pass the ids sorted and without repeats: with
// `a` given twice, one row `a` passes just the first, and the answer is no.
StoreResult<bool> items_name_every_id(database::Connection& conn,
                                      std::span<const std::string_view> ids) {
  return items_name_every_one(conn, ids, [](std::string_view id) { return id; });
}

StoreResult<std::vector<std::string>> items_with_visual_jobs(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_raw_texts(conn, kItemsWithVisualJobsSql, {});
  });
}

// No stored choice means ask. A stored choice that cannot be read is an error instead, so damage
// is not taken for a preference.
StoreResult<records::SaveBehavior> save_behavior(Storage& storage) {
  auto text = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<std::string>(conn, kLoadSaveBehaviorSql, {});
  });
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return records::SaveBehavior::ask;
  return storage::read_record<records::SaveBehavior>(**text);
}

// The setting lives in a single row under the id `save`, replaced in place when it is already
// there.
StoreResult<void> write_save_behavior(database::Connection& conn, records::SaveBehavior behavior) {
  return storage::store_execute(conn, kWriteSaveBehaviorSql, {records::write_json(behavior)});
}

// The remembered choice goes into the caller's open transaction, so it and the decision on the
// item are stored together or not at all. If writing it fails, the function returns without
// committing.
StoreResult<void> remember_and_commit(database::Connection& conn, database::Transaction& tx,
                                      bool save, bool remember) {
  if (remember) {
    const auto behavior = save ? records::SaveBehavior::save : records::SaveBehavior::discard;
    if (auto stored = write_save_behavior(conn, behavior); !stored) return stored;
  }
  return storage::stored(tx.commit());
}

StoreResult<void> set_save_behavior(Storage& storage, records::SaveBehavior behavior) {
  return storage.with_connection(
      [&](database::Connection& conn) { return write_save_behavior(conn, behavior); });
}

// Checks and claims under one hold of the owner lock. resolve_retention() and delete_item() take
// the same lock, so neither can slip in between the check and the claim. The lock ends with this
// call, while the claim goes to the caller.
StoreResult<media::MediaClaim> begin_media_write(Storage& storage, std::string_view item_id) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  // Kept in a variable declared before the guard, so the mutex is let go before this handle to it
  // is.
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  auto current = item(storage, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (media_is_going(current->media_retention)) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kMediaDiscardedText)});
  }
  return storage.media_registry()->claim(item_id);
}

// Moves an assembled video to its final name in the item's folder and returns that path as text.
// The row is not changed here: recording the path is a separate edit, set_video().
StoreResult<std::string> publish_video(Storage& storage, std::string_view item_id,
                                       const std::filesystem::path& staging) {
  // The claim is held to the end of the function, which keeps a removal from taking the folder
  // during the move. The owner lock was already let go, so it can be taken again below.
  auto claim = begin_media_write(storage, item_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto expected = *dir / kAssemblyStagingName;
  // Both paths are normalised first, so another spelling of the same place is accepted, but a file
  // elsewhere is not.
  if (media::normal_path(staging) != media::normal_path(expected)) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(kUnexpectedStagingText)});
  }
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  // A removal decided while the video was assembled wins: nothing is moved into place.
  auto current = item(storage, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (media_is_going(current->media_retention)) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kMediaDiscardedText)});
  }
  const auto target = *dir / kPublishedVideoName;
  // Moves `expected`, the path built here, and not the one passed in.
  auto moved = media_files::rename_durably(storage.file_system(), expected, target);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return path_text(target);
}

// Loads, edits and writes under one hold of the connection, so two edits of the same item cannot
// overwrite each other's changes. `edit` runs inside that hold: it must not reach the library, and
// it must leave the id alone, since the row is found by it when written.
StoreResult<CaptureItem> update_item(Storage& storage, std::string_view item_id,
                                     const ItemEdit& edit) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  bool changed = false;
  auto updated = storage.with_connection([&](database::Connection& conn) -> StoreResult<CaptureItem> {
    auto current = load_item(conn, item_id);
    if (!current) return current;
    const ChangeSignature before = signature_of(*current);
    edit(*current);
    // Raised even if the edit changed nothing, so an unchanged item at revision 4 is still stored
    // as 5.
    current->revision += 1;
    if (auto written = write_item(conn, *current); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // Taken after the write went through; a failed write returned above, so it sends no signal.
    changed = !(signature_of(*current) == before);
    return current;
  });
  // Touched after the connection mutex is released, never under it.
  if (updated && changed) jobs::WorkSignal(storage.work_signal()).touch(item_id);
  return updated;
}

// Stores the user's final word on an item. Saving at revision 4 stores revision 5 with both
// retentions saved and the row live; discarding marks both discarded and the row deleted, leaving
// the files and derived rows to purge_item().
StoreResult<CaptureItem> resolve_retention(Storage& storage, std::string_view item_id, bool save,
                                           bool remember) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  // Held across the whole decision, so it cannot fall between the check and the move in
  // publish_video().
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<CaptureItem> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto current = load_item(conn, item_id);
    if (!current) return current;
    // A capture still running or finalizing may yet change its own body and media, so it has to
    // settle before it can be decided on.
    if (current->state == records::ScreenState::capturing ||
        current->state == records::ScreenState::finalizing) {
      return std::unexpected(engine::EngineError::InvalidState{std::string(kNotFinishedText)});
    }
    current->retention = save ? records::RetentionState::saved : records::RetentionState::discarded;
    current->media_retention = save ? MediaRetentionState::saved : MediaRetentionState::discarded;
    current->revision += 1;
    auto body = storage::record_text(*current);
    if (!body) return std::unexpected(std::move(body.error()));
    // Body and flag change together, so a discarded item does not show up as live in between.
    if (auto written = storage::store_execute(conn, kDecideItemSql, {item_id, *body, save ? 0 : 1});
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    // This also commits; the returns above leave the transaction uncommitted.
    if (auto done = remember_and_commit(conn, *tx, save, remember); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return current;
  });
}

// Hides the item without touching its body, revision or files. This is what opens the way for
// purge_item(), which refuses a live item.
StoreResult<void> delete_item(Storage& storage, std::string_view item_id) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  auto owner_lock = storage.media_registry()->owner_lock(item_id);
  std::lock_guard held(*owner_lock);
  return storage.with_connection([&](database::Connection& conn) {
    return storage::store_execute(conn, kSoftDeleteSql, {item_id});
  });
}

// Items already purged are named too, since their emptied rows keep the deleted flag.
StoreResult<std::vector<std::string>> deleted_item_ids(Storage& storage) {
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_raw_texts(conn, kDeletedIdsSql, {});
  });
}

// The result has three layers: an error for a bad id or a failed database, none for an item
// missing or purged, and inside, either the item or why its body is damaged. Deleted items not yet
// purged are still found.
StoreResult<std::optional<storage::Readable<CaptureItem>>> readable_stored_item(
    Storage& storage, std::string_view item_id) {
  if (auto id = checked_id(item_id); !id) return std::unexpected(std::move(id.error()));
  return storage.with_connection([&](database::Connection& conn) {
    return storage::query_readable_record_if_any<CaptureItem>(conn, kStoredItemSql, {item_id});
  });
}

StoreResult<bool> has_row(Storage& storage, std::string_view item_id) {
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<bool> {
    auto deleted = storage::store_value_if_any<bool>(conn, kIsDeletedSql, {item_id});
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    // Asks whether a row was found, not what its flag says: live, deleted and purged items all
    // answer yes.
    return deleted->has_value();
  });
}

StoreResult<std::optional<CaptureItem>> stored_item(Storage& storage, std::string_view item_id) {
  auto read = readable_stored_item(storage, item_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::optional<CaptureItem>();
  // Here damage becomes an error like any other; callers that want to carry on past it use
  // readable_stored_item().
  auto item = storage::strictly(std::move(**read));
  if (!item) return std::unexpected(std::move(item.error()));
  return std::optional<CaptureItem>(std::move(*item));
}

// Removes plans first, then the media folder, then the rows, and empties the body last. If a step
// fails, the row is still marked deleted with its body in place, so deleted_item_ids() goes on
// naming it and the purge can be tried again.
StoreResult<void> purge_item(Storage& storage, std::string_view item_id,
                             std::chrono::milliseconds wait) {
  auto dir = media_dir(storage, item_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Refused before anything is removed: a purge must never reach a live item's media or rows,
  // nor a folder no row accounts for. Deletion is final, so the check holds for the rest.
  auto deleted = storage.with_connection([&](database::Connection& conn) {
    return storage::store_value_if_any<bool>(conn, kIsDeletedSql, {item_id});
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (!*deleted) return std::unexpected(engine::EngineError::NotFound{std::string(item_id)});
  // The outer value tells whether the row exists, the inner one is its deleted flag.
  if (!**deleted) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kNotDeletedText)});
  }
  const std::string leased_keys[] = {std::string(item_id)};
  // Held until the function returns, so media writes cannot claim the folder while it is going. If
  // the claim is not granted, the purge ends here with nothing removed.
  auto claim = storage.media_registry()->claim_for_removal(item_id, leased_keys, wait);
  if (!claim) {
    return std::unexpected(engine::EngineError::InvalidState{std::string(kMediaInUseText)});
  }
  if (auto plans = planning::store::delete_owner_plans(storage, item_id); !plans) {
    return plans;
  }
  // Comes before the rows are cleared, so an item is not emptied while its files may still be on
  // disk.
  if (auto removed = media_files::remove_durably(storage.file_system(), *dir); !removed) {
    return removed;
  }
  return storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = storage::stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    // The derived rows and the emptied body share one transaction, so a body of `{}` also means
    // that the derived rows are gone.
    if (auto done = execute_each(conn, kDeleteItemRowsSql, item_id); !done) return done;
    // Only a deleted row is emptied; a live one is never touched here.
    if (auto done = storage::store_execute(conn, kTombstoneSql, {item_id}); !done) return done;
    return storage::stored(tx->commit());
  });
}

}  // namespace pellix::capture::store
