/*
 * Collects column 0 of a whole result through visit_rows, either as checked text in a set or as
 * raw bytes in a list; a failed walk returns its error and no partial collection.
 */
#include "storage/queries.h"

namespace pellix::storage {

StoreResult<std::set<std::string>> query_text_set(database::Connection& conn, std::string_view sql,
                                                  database::Params params) {
  std::set<std::string> texts;
  auto walked = visit_rows(conn, sql, params, [&](const database::Row& row) -> StoreResult<void> {
    auto text = stored(row.get<std::string>(0));
    // Returning the error from the visitor stops the stepping, so one unreadable value fails the
    // whole set.
    if (!text) return std::unexpected(std::move(text.error()));
    texts.insert(std::move(*text));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return texts;
}

StoreResult<std::vector<std::string>> query_raw_texts(database::Connection& conn,
                                                      std::string_view sql,
                                                      database::Params params) {
  std::vector<std::string> texts;
  auto walked = visit_rows(conn, sql, params, [&](const database::Row& row) -> StoreResult<void> {
    // No check here can refuse a row, and the bytes are copied because SQLite's column memory does
    // not outlast the step.
    texts.emplace_back(row.bytes(0));
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return texts;
}

}  // namespace pellix::storage
