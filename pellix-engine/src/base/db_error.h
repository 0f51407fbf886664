#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pellix::database {

// What kind of failure a DbError is, for callers that must tell failures apart: they test this,
// never the message text.
enum class DbErrorKind : std::uint8_t {
  Failed,  // any failure of SQLite or of the wrapper
  NoRows,  // a single-row query found no row
};

// The failure of one database call. `message` is exactly the text a caller shows after
// "Storage failed: ": SQLite's own message for errors that SQLite raised, or one of the
// wrapper's fixed texts (sqlite.h) for failures found on our side of the C API.
struct DbError {
  // SQLite's extended result code, or 0 when the wrapper itself raised the failure.
  int code = 0;
  std::string message;
  DbErrorKind kind = DbErrorKind::Failed;

  bool operator==(const DbError&) const = default;
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace pellix::database
