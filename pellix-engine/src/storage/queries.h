#pragma once

// How every store reads the library: one statement with built-in text, parameters bound by
// position, rows turned into values by a row reader, and the whole collection or one failure.
//
//   // single row, record body read outside the connection mutex:
//   auto text = store_value<std::string>(conn, "SELECT snapshot FROM recordings WHERE id=?1",
//   {id}); auto snapshot = read_record<records::RecordingSnapshot>(*text);
//   // many rows, each a record body:
//   auto runs = query_records<records::EncodingRun>(conn, kLoadRuns, {recording_id});
//   // one store lookup per item, stopping at the first failure:
//   auto docs = collect_each(ids, [&](const std::string& id) { return load_document(id); });
//
// Reads of one row are strict: a damaged body or a column of the wrong class fails the read.
// A listing over a whole table is not: one damaged row must never make the rest of the library
// unreachable, so query_readable_records leaves such a row out and reports it (damaged_rows.h);
// only a failure of the database itself fails it. Nothing orders, filters or limits rows outside
// the SQL text. Every failure
// is engine::EngineError::Storage carrying the database's or the JSON reader's own text, except
// that an item lookup's failure is passed on unchanged, whatever its kind.
//
// All of these run on a connection whose mutex the caller already holds; collect_each is the
// exception and must be called without it (each lookup takes the mutex itself).

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "base/engine_error.h"
#include "records/codec.h"
#include "records/utf8.h"
#include "storage/damaged_rows.h"
#include "storage/row_parts.h"

namespace pellix::storage {

inline constexpr std::string_view kInvalidUtf8Text = "Text is not valid UTF-8";

template <class T>
using StoreResult = std::expected<T, engine::EngineError>;

// The record's JSON text for a text column. A text that is not well-formed UTF-8 is refused
// here (InvalidInput), where it enters: stored, it would make every later read of the row, and
// every list that holds it, fail. `text` is overwritten, its storage reused.
template <class T>
StoreResult<void> write_record_text(std::string& text, const T& record) {
  text.clear();
  records::write_json(text, record);
  if (!records::is_valid_utf8(text)) {
    return std::unexpected(engine::EngineError::InvalidInput{std::string(kInvalidUtf8Text)});
  }
  return {};
}

// The same as a new text.
template <class T>
StoreResult<std::string> record_text(const T& record) {
  std::string text;
  if (auto written = write_record_text(text, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return text;
}

// The texts of the records, in order; the first refusal is the result.
template <class T>
StoreResult<std::vector<std::string>> record_texts(std::span<const T> records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& record : records) {
    auto text = record_text(record);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// A database result as a store result: the failure becomes Storage with the database's text.
template <class T>
StoreResult<T> stored(database::DbResult<T>&& result) {
  if (!result) return std::unexpected(engine::storage_failure(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Runs one statement that yields no row; how many rows it changed is not looked at.
inline StoreResult<void> store_execute(database::Connection& conn, std::string_view sql,
                                       database::Params params) {
  auto changed = conn.execute(sql, params);
  if (!changed) return std::unexpected(engine::storage_failure(changed.error()));
  return {};
}

// One record from its stored JSON text. Only white space may follow the record.
template <class T>
StoreResult<T> read_record(std::string_view text) {
  auto record = records::read_json<T>(text);
  if (!record) return std::unexpected(engine::storage_failure(record.error()));
  return std::move(*record);
}

// Column 0 of the first row, read as T (database::Row::get); no row is "Query returned no rows".
template <class T>
StoreResult<T> store_value(database::Connection& conn, std::string_view sql,
                           database::Params params) {
  return stored(conn.query_value<T>(sql, params));
}

// Like store_value, but a missing row is an absent value instead of a failure.
template <class T>
StoreResult<std::optional<T>> store_value_if_any(database::Connection& conn, std::string_view sql,
                                                 database::Params params) {
  auto value = conn.query_value<T>(sql, params);
  if (value) return std::optional<T>(std::move(*value));
  if (value.error().kind == database::DbErrorKind::NoRows) {
    return std::optional<T>();
  }
  return std::unexpected(engine::storage_failure(value.error()));
}

// The record in column 0 of the first row, parsed while the caller still holds the mutex.
template <class T>
StoreResult<T> query_record(database::Connection& conn, std::string_view sql,
                            database::Params params) {
  auto text = store_value<std::string>(conn, sql, params);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_record<T>(*text);
}

// Every row handed to `visit` (const Row& -> StoreResult<void>) in the statement's order; the
// first failure of a step, a column read or `visit` ends it, and no further row is stepped.
template <class F>
StoreResult<void> visit_rows(database::Connection& conn, std::string_view sql,
                             database::Params params, F&& visit) {
  std::optional<engine::EngineError> refused;
  auto walked =
      conn.query_each(sql, params, [&](const database::Row& row) -> database::DbResult<void> {
        auto visited = visit(row);
        if (visited) return {};
        refused.emplace(std::move(visited.error()));
        // Only stops the walk; the store failure above is what the caller gets.
        return std::unexpected(database::DbError{});
      });
  if (refused) return std::unexpected(std::move(*refused));
  return stored(std::move(walked));
}

// Every row read by `read` (const Row& -> StoreResult<V>) into a list: all of it or nothing.
template <class F>
auto query_list(database::Connection& conn, std::string_view sql, database::Params params, F&& read)
    -> StoreResult<
        std::vector<typename std::invoke_result_t<F&, const database::Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const database::Row&>::value_type> values;
  auto walked = visit_rows(conn, sql, params, [&](const database::Row& row) -> StoreResult<void> {
    auto value = read(row);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return values;
}

// Reads columns 0.. of a row as Ts (a typed row); a single T gives the value itself.
template <class... Ts>
auto read_columns(const database::Row& row) {
  if constexpr (sizeof...(Ts) == 1) {
    return stored(row.get<Ts...>(0));
  } else {
    return stored(row.get_all<Ts...>());
  }
}

// A typed row per result row: the column values, or the tuple of them, in a list.
template <class... Ts>
auto query_columns(database::Connection& conn, std::string_view sql, database::Params params) {
  return query_list(conn, sql, params,
                    [](const database::Row& row) { return read_columns<Ts...>(row); });
}

// A record row per result row: column 0 holds one record's JSON text.
template <class T>
StoreResult<std::vector<T>> query_records(database::Connection& conn, std::string_view sql,
                                          database::Params params) {
  return query_list(conn, sql, params, [](const database::Row& row) -> StoreResult<T> {
    auto text = stored(row.get<std::string>(0));
    if (!text) return std::unexpected(std::move(text.error()));
    return read_record<T>(*text);
  });
}

// A record read from a row, or why the row's text cannot be read (the column's or the reader's
// failure text): kept apart from the database's own failures, so that a caller can leave one
// damaged row out and go on.
template <class T>
using Readable = std::expected<T, std::string>;

// Column `index` of the row as one record's JSON text, read without a copy.
template <class T>
Readable<T> readable_record(const database::Row& row, int index) {
  auto text = row.get<std::string_view>(index);
  if (!text) return std::unexpected(std::move(text.error().message));
  auto record = records::read_json<T>(*text);
  if (!record) return std::unexpected(std::string(engine::storage_failure(record.error()).message()));
  return std::move(*record);
}

// The record in a text column's bytes (column `index` of its row), and the reason readable_record
// gives when it cannot be read: the column's UTF-8 failure first, then the reader's.
template <class T>
Readable<T> readable_text_record(std::string_view text, int index) {
  auto record = records::read_json<T>(text);
  if (record) return std::move(*record);
  if (auto bad = database::text_column_problem(text, index)) {
    return std::unexpected(std::move(bad->message));
  }
  return std::unexpected(std::string(engine::storage_failure(record.error()).message()));
}

// The same record and reason, for a record whose reader refuses ill-formed UTF-8 wherever it lies
// in the text (the reader of records does): a text it reads is well-formed, so the column's own
// UTF-8 check is only made, through readable_record, to tell why a text was refused.
template <class T>
Readable<T> readable_record_read_once(const database::Row& row, int index) {
  if (const auto text = row.unchecked_text(index)) return readable_text_record<T>(*text, index);
  return readable_record<T>(row, index);
}

// A row's record handed to `take`, or left out and reported to `damaged` under `table`: when it
// cannot be read, or `check` (const T&, row id -> std::optional<std::string> reason) refuses it.
template <class T, class Check, class Take>
void hand_readable(Readable<T>&& record, std::string_view id, std::string_view table,
                   DamagedRows& damaged, Check& check, Take& take) {
  if (!record) {
    damaged.report(table, id, record.error());
  } else if (auto refused = check(*record, id)) {
    damaged.report(table, id, *refused);
  } else {
    take(std::move(*record));
  }
}

// The rows query_readable_records lists, each handed to `take` (T&&) as it is read, in the
// statement's order, with the same reports: for a caller that keeps them in a container of its
// own, which a list in between would only make it fill twice (and fault in twice the memory).
// Each text is read once, its UTF-8 judged by the reader: the column's check of every byte
// first was a tenth of the time a large library's recordings took to list.
template <class T, class Check, class Take>
StoreResult<void> visit_readable_records(database::Connection& conn, std::string_view sql,
                                         database::Params params, std::string_view table,
                                         DamagedRows& damaged, Check&& check, Take&& take) {
  return visit_rows(conn, sql, params, [&](const database::Row& row) -> StoreResult<void> {
    hand_readable(readable_record_read_once<T>(row, 1), row.bytes(0), table, damaged, check, take);
    return {};
  });
}

// What the stepping thread of visit_readable_records_beside does once its walk has succeeded,
// still holding the connection: handed the ids of every row stepped (column 0's bytes), in the
// statement's order, so that a second walk of another table runs while the rows are still read.
using AfterSteppedIds =
    std::function<void(database::Connection&, std::vector<std::string_view>& ids)>;

// The same rows, reports and order, the table stepped on a thread of its own (row_parts.h) while
// the caller reads the rows stepped so far into records, checks them and hands them to `take`:
// for a listing of thousands of rows, whose stepping and reading then overlap. `check` and `take`
// are called on the calling thread; `after`, if any, on the stepping thread.
template <class T, class Check, class Take>
StoreResult<void> visit_readable_records_beside(database::Connection& conn, std::string_view sql,
                                                database::Params params, std::string_view table,
                                                DamagedRows& damaged, Check&& check, Take&& take,
                                                const AfterSteppedIds* after = nullptr) {
  StoreResult<void> walked;
  read_copied_rows_beside(
      [&](CopiedRows& rows) {
        std::string id_bytes;
        std::vector<std::size_t> id_ends;
        walked = visit_rows(conn, sql, params, [&](const database::Row& row) -> StoreResult<void> {
          if (after != nullptr) {
            id_bytes.append(row.bytes(0));
            id_ends.push_back(id_bytes.size());
          }
          if (const auto text = row.unchecked_text(1)) {
            rows.add(row.bytes(0), *text, true);
          } else {
            // The column's own refusal, worked out while the row is still at hand.
            auto refused = readable_record<T>(row, 1);
            rows.add(row.bytes(0), refused ? std::string_view() : std::string_view(refused.error()),
                     false);
          }
          return {};
        });
        // The rows stepped so far are read meanwhile: the caller waits only for their end.
        rows.end_of_rows();
        if (!walked || after == nullptr) return;
        std::vector<std::string_view> ids;
        ids.reserve(id_ends.size());
        std::size_t at = 0;
        for (const std::size_t end : id_ends) {
          ids.emplace_back(id_bytes.data() + at, end - at);
          at = end;
        }
        (*after)(conn, ids);
      },
      [&](const CopiedRowPart& part) {
        part.each([&](std::string_view id, std::string_view text, bool is_text) {
          hand_readable(is_text ? readable_text_record<T>(text, 1)
                                : Readable<T>(std::unexpect, std::string(text)),
                        id, table, damaged, check, take);
        });
      });
  return walked;
}

// Every row whose record can be read, in the statement's order: column 0 is the row's id,
// column 1 its record's JSON text. A row that cannot be read, or whose record `check`
// (const T&, row id -> std::optional<std::string> reason) refuses, is left out and reported to
// `damaged` under `table`; only a failure of the database fails the listing.
template <class T, class Check>
StoreResult<std::vector<T>> query_readable_records(database::Connection& conn, std::string_view sql,
                                                   database::Params params, std::string_view table,
                                                   DamagedRows& damaged, Check&& check) {
  std::vector<T> values;
  auto walked = visit_readable_records<T>(conn, sql, params, table, damaged, check,
                                          [&](T&& record) { values.push_back(std::move(record)); });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return values;
}

template <class T>
StoreResult<std::vector<T>> query_readable_records(database::Connection& conn,
                                                   std::string_view sql, database::Params params,
                                                   std::string_view table, DamagedRows& damaged) {
  return query_readable_records<T>(
      conn, sql, params, table, damaged,
      [](const T&, std::string_view) { return std::optional<std::string>(); });
}

// Column 0 of every row as it is stored, valid UTF-8 or not: ids to act on one by one, each
// checked where it is used, so that one bad id cannot hide the others.
StoreResult<std::vector<std::string>> query_raw_texts(database::Connection& conn,
                                                      std::string_view sql,
                                                      database::Params params);

// The record in column 0 of the first row, none without a row; a damaged text is the
// Readable's reason, a database failure the StoreResult's error.
template <class T>
StoreResult<std::optional<Readable<T>>> query_readable_record_if_any(database::Connection& conn,
                                                                    std::string_view sql,
                                                                    database::Params params) {
  auto read = conn.query_row(sql, params, [](const database::Row& row) {
    return database::DbResult<Readable<T>>(readable_record<T>(row, 0));
  });
  if (read) return std::optional<Readable<T>>(std::move(*read));
  if (read.error().kind == database::DbErrorKind::NoRows) return std::optional<Readable<T>>();
  return std::unexpected(engine::storage_failure(read.error()));
}

// A Readable's reason as the store failure every strict read gives.
template <class T>
StoreResult<T> strictly(Readable<T>&& read) {
  if (!read) return std::unexpected(engine::EngineError::Storage{std::move(read.error())});
  return std::move(*read);
}

// A rowid-and-record row per result row: column 0 the rowid, column 1 one record's JSON text.
template <class T>
StoreResult<std::vector<std::pair<std::uint64_t, T>>> query_rowid_records(
    database::Connection& conn, std::string_view sql, database::Params params) {
  return query_list(conn, sql, params,
                    [](const database::Row& row) -> StoreResult<std::pair<std::uint64_t, T>> {
                      auto columns = stored(row.get_all<std::uint64_t, std::string>());
                      if (!columns) return std::unexpected(std::move(columns.error()));
                      auto record = read_record<T>(std::get<1>(*columns));
                      if (!record) return std::unexpected(std::move(record.error()));
                      return std::pair<std::uint64_t, T>(std::get<0>(*columns), std::move(*record));
                    });
}

// Column 0 of every row as text, collected into a set (order lost, repeats merged).
StoreResult<std::set<std::string>> query_text_set(database::Connection& conn, std::string_view sql,
                                                  database::Params params);

// One lookup per item, in the caller's order; every item yields exactly one value, and the first
// failing lookup ends the collection with its own error. Called without the connection mutex.
template <class Items, class F>
auto collect_each(const Items& items, F&& lookup) -> StoreResult<
    std::vector<typename std::invoke_result_t<F&, const typename Items::value_type&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const typename Items::value_type&>::value_type>
      values;
  for (const auto& item : items) {
    auto value = lookup(item);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

}  // namespace pellix::storage
