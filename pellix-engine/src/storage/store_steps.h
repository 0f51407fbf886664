#pragma once

// The steps the record stores share around their statements: passing a failed result on, one
// transaction around several statements, a fresh id, and the body of one row of a table keyed by
// "id" (with its rows listed by "owner_id"). The row steps run on a connection whose mutex the
// caller holds.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/uuid.h"
#include "storage/queries.h"

namespace pellix::storage {

inline constexpr std::string_view kRandomSourceText = "The system's random source failed";

// The failure of `result`, as the failure of any other result type.
template <class T>
std::unexpected<engine::EngineError> failure(StoreResult<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Runs `steps(conn)` inside "BEGIN DEFERRED" ... "COMMIT"; any failure rolls everything back.
template <class F>
StoreResult<void> in_transaction(database::Connection& conn, F&& steps) {
  auto transaction = stored(database::Transaction::begin(conn));
  if (!transaction) return failure(transaction);
  if (auto done = std::forward<F>(steps)(conn); !done) return done;
  return stored(transaction->commit());
}

// A version 4 UUID; Storage when the system's random source fails.
inline StoreResult<std::string> new_id() {
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(engine::EngineError::Storage{std::string(kRandomSourceText)});
  return std::move(*id);
}

// The body of the table's row `id`; no row is NotFound with the id.
template <class T>
StoreResult<T> body_by_id(database::Connection& conn, std::string_view table, std::string_view id) {
  auto text = store_value_if_any<std::string>(
      conn, "SELECT body FROM " + std::string(table) + " WHERE id=?1", {id});
  if (!text) return failure(text);
  if (!*text) return std::unexpected(engine::EngineError::NotFound{std::string(id)});
  return read_record<T>(**text);
}

// The bodies of the owner's rows, oldest first.
template <class T>
StoreResult<std::vector<T>> bodies_by_owner(database::Connection& conn, std::string_view table,
                                            std::string_view owner_id) {
  return query_records<T>(
      conn, "SELECT body FROM " + std::string(table) + " WHERE owner_id=?1 ORDER BY rowid",
      {owner_id});
}

}  // namespace pellix::storage
