#pragma once

// The library's live items handed over one by one, for a listing that keeps no list of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/capture_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::capture::store {

// The kind of an item as its writer spells every body, NULL for any other body: the expression
// the index of the listing's walk (capture_items_listing) holds beside `deleted`, the same terms
// as there (SQLite matches an expression, not its spacing). A query naming it so reads that index.
// The body is read as bytes, as the listing looks at it: the separator's place counts bytes.
inline constexpr std::string_view kListedKindExpression = R"sql(CASE
  WHEN substr(CAST(body AS BLOB), 1, 7) = CAST('{"id":"' AS BLOB)
   AND instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) > 7
   AND instr(substr(CAST(body AS BLOB), 8, instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) - 8), CAST('"' AS BLOB)) = 0
   AND instr(substr(CAST(body AS BLOB), 8, instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) - 8), CAST('\' AS BLOB)) = 0
  THEN CASE
    WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 6) = CAST('audio"' AS BLOB) THEN 'audio'
    WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 9) = CAST('snapshot"' AS BLOB) THEN 'snapshot'
    WHEN substr(CAST(body AS BLOB), instr(substr(CAST(body AS BLOB), 1, 128), CAST('","kind":"' AS BLOB)) + 10, 7) = CAST('screen"' AS BLOB) THEN 'screen'
  END
END)sql";

// Every live item, newest first, handed to `take` with the stored body it was read from (valid
// only during the call), while the library's connection is held: `take` may move from the item
// and must not reach the library. The items are those items() lists: a damaged row is left out
// and reported the same way, and only a database failure fails the walk.
storage::StoreResult<void> visit_items(
    storage::Storage& storage,
    const std::function<void(records::CaptureItem&, std::string_view body)>& take);

// Every live item's row, newest first, as visit_items() walks them, while the library's
// connection is held: `take` is handed the row's id as stored and its body's text unchecked (both
// valid only during the call; read_listed_item() reads it as visit_items() would), or, for a body
// that is no text at all, none and why the row is damaged. `end` runs once the walk is over, passed
// or failed, before the connection is let go. Neither may reach the library. `counted`, when
// given, is told the live rows first, damaged ones among them, under the same hold of the
// connection: the walk hands on no more rows than that.
storage::StoreResult<void> visit_item_rows(
    storage::Storage& storage,
    const std::function<void(std::string_view row_id, std::optional<std::string_view> body,
                             std::string_view unreadable)>& take,
    const std::function<void()>& end, const std::function<void(std::uint64_t rows)>& counted = {});

// The item a row visit_item_rows() handed on with a body stands for, or why the row is damaged,
// as visit_items() judges it. Touches no library: any thread may call it.
storage::Readable<records::CaptureItem> read_listed_item(std::string_view row_id,
                                                         std::string_view body);
// The same judgement with the item read into `item`, whose strings' storage a walk keeps from
// one row to the next: none when the row stands for the item `item` then holds (just what
// read_listed_item() would have read), or why the row is damaged, `item` then holding nothing of
// use.
std::optional<std::string> read_listed_item_into(std::string_view row_id, std::string_view body,
                                                 records::CaptureItem& item);

// A damaged row of the items' table left out of a listing, reported as visit_items() reports one.
void report_damaged_item(storage::Storage& storage, std::string_view row_id,
                         std::string_view reason);

// The live items stored before row `before` (by the table's row order, newest first), handed to
// `take` with their row as visit_items() hands them, until `take` answers false. A row whose body
// `passed_over` answers true for is never built: it is neither handed on nor, when damaged,
// reported (the whole listing reports it). Any other damaged row is left out and reported as there.
// Only items of `kinds`, and those whose body does not name its kind as the item writer spells it,
// are reached at all: `passed_over` must pass over every item whose body so names another kind.
storage::StoreResult<void> visit_items_before(
    storage::Storage& storage, std::int64_t before, std::span<const records::CaptureKind> kinds,
    const std::function<bool(std::string_view body)>& passed_over,
    const std::function<bool(records::CaptureItem&, std::int64_t)>& take);

}  // namespace pellix::capture::store
