#pragma once

// The engine's one way into SQLite: a thin layer over the C API that every store uses.
//
// Why our own layer: the texts of its failures reach the user ("Storage failed: " followed by
// them), so they are part of the library's contract and are produced here, in one place:
//
//   SQLite failed (prepare, step, open...)  SQLite's own message (sqlite3_errmsg)
//   query_row found no row                  "Query returned no rows"
//   execute's statement yielded a row       "Execute returned results - did you mean to call
//   query?" wrong number of parameters              "Wrong number of parameters passed to query.
//   Got 2, needed 1" unsigned value above 2^63-1 as param    "out of range integral type conversion
//   attempted" column index past the last column       "Invalid column index: 3" column of the
//   wrong storage class       "Invalid column type Null at index: 0, name: body" integer outside
//   the read's range        "Integer -1 out of range at index 0" text column holding bad UTF-8
//   "Conversion error from type Text at index: 0, invalid
//                                            utf-8 sequence of 1 bytes from index 3"
//
// Usage, always while holding the connection mutex of storage::Storage:
//
//   auto body = conn.query_value<std::string>("SELECT body FROM t WHERE id=?1", {id});
//   auto ids = conn.query_map("SELECT id FROM t WHERE deleted=1", {},
//                             [](const Row& row) { return row.get<std::string>(0); });
//   auto changed = conn.execute("UPDATE t SET body=?2 WHERE id=?1", {id, body});
//   auto tx = Transaction::begin(conn);  // "BEGIN DEFERRED"; ROLLBACK unless committed
//
// Parameters are numbered (?1, ?2, ...) and bound by position from a braced list. Column reads
// never convert between storage classes: a NULL, or a REAL in an integer column, is a failure,
// except for the optional reads, which give std::nullopt for NULL.
//
// Statements are prepared once per text and kept by the connection (SQLite's own prepared form,
// reset and unbound between uses), so a store's hot path parses its SQL once, not per call. A
// text already in use further up the stack (a query run from inside another's row visitor) gets
// a fresh statement of its own for that call. A Connection is not thread-safe (opened with
// SQLITE_OPEN_NOMUTEX): its owner serializes every use.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/db_error.h"

namespace pellix::database {

inline constexpr std::string_view kNoRowsText = "Query returned no rows";
inline constexpr std::string_view kExecuteReturnedResultsText =
    "Execute returned results - did you mean to call query?";
inline constexpr std::string_view kIntegralConversionText =
    "out of range integral type conversion attempted";
inline constexpr std::string_view kMultipleStatementsText = "Multiple statements provided";

// One positional parameter value. Integers keep their signedness so that an unsigned value
// that does not fit SQLite's signed 64-bit INTEGER is refused instead of wrapping.
class Param {
 public:
  Param(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): SQL NULL
  template <std::integral T>
  Param(T value) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, bool> || std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  Param(double value) : value_(value) {}          // NOLINT(google-explicit-constructor)
  Param(std::string_view text) : value_(text) {}  // NOLINT(google-explicit-constructor)
  Param(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  Param(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  // An absent optional binds NULL.
  template <class T>
  Param(const std::optional<T>& value)  // NOLINT(google-explicit-constructor)
      : Param(value ? Param(*value) : Param(nullptr)) {}

  using Value = std::variant<std::nullptr_t, std::int64_t, std::uint64_t, double, std::string_view>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Params = std::initializer_list<Param>;

// Why `text`, the bytes a TEXT column `index` holds, cannot be read as text (it is no UTF-8): the
// failure get<std::string_view>(index) gives for that column. None when it can. For bytes copied
// out of a row, judged after the row has moved on.
std::optional<DbError> text_column_problem(std::string_view text, int index);

// The current row of a stepped statement; valid until the statement steps again or ends.
//
// get<T>(index) reads one column. Supported T and what each accepts:
//   std::string                     TEXT holding valid UTF-8
//   std::string_view                the same, without a copy: valid until the row moves on
//   std::optional<std::string>      NULL (none) or TEXT holding valid UTF-8
//   std::int64_t                    any INTEGER
//   std::uint64_t                   INTEGER from 0 to 2^63-1
//   std::optional<std::uint64_t>    NULL (none) or INTEGER from 0 to 2^63-1
//   std::uint32_t, std::uint8_t     INTEGER within the type's range
//   bool                            INTEGER; 0 is false, anything else true
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;

  template <class T>
  DbResult<T> get(int index) const;

  // The column's bytes as stored, whatever they are (empty for NULL): for naming a row whose
  // text cannot be read. Valid until the row moves on.
  std::string_view bytes(int index) const;

  // The column's text as stored, unchecked: none unless it holds TEXT. Only for a reader that
  // refuses ill-formed UTF-8 wherever it lies, and reads the column through get() to tell why
  // when it refuses. Valid until the row moves on.
  std::optional<std::string_view> unchecked_text(int index) const;

  // Columns 0, 1, ... read as Ts in order; the first failing read ends it.
  template <class... Ts>
  DbResult<std::tuple<Ts...>> get_all() const {
    return get_from<0, Ts...>();
  }

 private:
  template <int I, class T, class... Rest>
  DbResult<std::tuple<T, Rest...>> get_from() const {
    auto first = get<T>(I);
    if (!first) return std::unexpected(std::move(first.error()));
    if constexpr (sizeof...(Rest) == 0) {
      return std::tuple<T>(std::move(*first));
    } else {
      auto rest = get_from<I + 1, Rest...>();
      if (!rest) return std::unexpected(std::move(rest.error()));
      return std::tuple_cat(std::tuple<T>(std::move(*first)), std::move(*rest));
    }
  }

  DbResult<std::string_view> read_text_view(int index) const;
  DbResult<std::string> read_text(int index) const;
  DbResult<std::optional<std::string>> read_optional_text(int index) const;
  DbResult<std::int64_t> read_integer(int index, std::int64_t min, std::int64_t max) const;
  DbResult<std::optional<std::uint64_t>> read_optional_unsigned(int index) const;

  sqlite3_stmt* stmt_;
};

template <class T>
DbResult<T> Row::get(int index) const {
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(index);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return read_text_view(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return read_optional_text(index);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return read_optional_unsigned(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto value = read_integer(index, INT64_MIN, INT64_MAX);
    if (!value) return std::unexpected(std::move(value.error()));
    return *value != 0;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_integer(index, INT64_MIN, INT64_MAX);
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint8_t>) {
    constexpr auto max = static_cast<std::int64_t>(
        std::min<std::uint64_t>(std::numeric_limits<T>::max(), INT64_MAX));
    auto value = read_integer(index, 0, max);
    if (!value) return std::unexpected(std::move(value.error()));
    return static_cast<T>(*value);
  } else {
    static_assert(sizeof(T) == 0, "no column read for this type");
  }
}

// One prepared statement; when it goes out of scope a statement the connection keeps is reset,
// unbound and handed back, any other is finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        in_use_(std::exchange(other.in_use_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  int column_count() const;

  // Binds ?1.. from the list. The count must equal parameter_count(), else nothing is bound.
  DbResult<void> bind(Params params);
  // true: a row is ready in row(); false: the statement is done. A failure is SQLite's message.
  DbResult<bool> step();
  Row row() const { return Row(stmt_); }
  // Resets for another run; a failure of the reset is reported.
  DbResult<void> reset();
  // Resets and ignores the outcome: for the end of a read, where a failed reset tells nothing.
  void reset_quietly();
  // Rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
  std::uint64_t changes() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr)
      : db_(db), stmt_(stmt), in_use_(in_use) {}
  void release();

  sqlite3* db_;
  sqlite3_stmt* stmt_;  // null for a text with no statement in it (only whitespace, comments)
  bool* in_use_;        // the kept statement's flag in the connection's cache; null if not kept
};

// One authorizer call: SQLite's action code (SQLITE_CREATE_TABLE, SQLITE_INSERT, ...) and its
// arguments, empty where SQLite passes none.
struct AuthContext {
  int action = 0;
  std::string_view arg1;
  std::string_view arg2;
  std::string_view database;
  std::string_view accessor;  // the innermost trigger or view, if any
};

enum class Authorization : int { kAllow = SQLITE_OK, kDeny = SQLITE_DENY, kIgnore = SQLITE_IGNORE };

using Authorizer = std::function<Authorization(const AuthContext&)>;

// A row about to be inserted, updated or deleted, as a change watch is told of it: from inside
// the statement that changes it (the statements of triggers included), before the change. Valid
// only for the call it is handed to.
class RowChange {
 public:
  std::string_view table() const { return table_; }
  // Whether the row exists before the change (not for an insert) and after it (not for a delete).
  bool has_before() const;
  bool has_after() const;
  std::int64_t rowid_before() const { return rowid_before_; }
  std::int64_t rowid_after() const { return rowid_after_; }
  // The column's value before and after the change as text; none where that side has no row
  // or the value is not text.
  std::optional<std::string_view> text_before(int column) const;
  std::optional<std::string_view> text_after(int column) const;

 private:
  friend class Connection;
  RowChange(sqlite3* db, int op, std::string_view table, std::int64_t before, std::int64_t after)
      : db_(db), op_(op), table_(table), rowid_before_(before), rowid_after_(after) {}
  std::optional<std::string_view> text_of(bool side, int column,
                                          int (*read)(sqlite3*, int, sqlite3_value**)) const;

  sqlite3* db_;
  int op_;
  std::string_view table_;
  std::int64_t rowid_before_;
  std::int64_t rowid_after_;
};

// What a connection tells of each row its statements change, on the thread that runs the
// statement, with the connection in its hands: it must not use the connection. A rollback tells
// nothing more: what was told of may not have happened after all.
using ChangeWatch = std::function<void(const RowChange&)>;

class Connection {
 public:
  // Opens with sqlite3_open_v2 and the given SQLITE_OPEN_* flags. Extended result codes are on.
  static DbResult<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One statement; a text holding a second statement is refused ("Multiple statements
  // provided"), since the tail would otherwise be dropped without a word. The statement is the
  // connection's kept one for this text when that is free.
  DbResult<Statement> prepare(std::string_view sql);

  // Every statement of the text in order, each stepped to its end; rows are discarded (so a
  // PRAGMA that answers is fine). Stops at the first failure with SQLite's message.
  DbResult<void> execute_batch(std::string_view sql);

  // One statement run once; it must not yield a row. Returns the number of rows changed.
  DbResult<std::uint64_t> execute(std::string_view sql, Params params = {});

  // The first row read by `read` (Row -> DbResult<T>); further rows are not stepped. No row
  // is the failure "Query returned no rows".
  template <class F>
  auto query_row(std::string_view sql, Params params, F&& read)
      -> std::invoke_result_t<F&, const Row&>;

  // Column 0 of the first row, read as T (see Row::get).
  template <class T>
  DbResult<T> query_value(std::string_view sql, Params params = {}) {
    return query_row(sql, params, [](const Row& row) { return row.get<T>(0); });
  }

  // Every row handed to `visit` (Row -> DbResult<void>) in the statement's order; stops at the
  // first failure of a step or of `visit`.
  template <class F>
  DbResult<void> query_each(std::string_view sql, Params params, F&& visit);

  // Every row read by `read` (Row -> DbResult<T>) into a list: all of it or the first failure.
  template <class F>
  auto query_map(std::string_view sql, Params params, F&& read)
      -> DbResult<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>>;

  void set_busy_timeout(std::chrono::milliseconds timeout);
  // False while a transaction is open on this connection.
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;

  // Installs the authorizer for every statement prepared from now on; replaces an earlier one.
  void set_authorizer(Authorizer authorizer);
  void clear_authorizer();

  // Installs the watch told of every row change made through this connection from now on;
  // replaces an earlier one. Changes other connections commit are not told of.
  void set_change_watch(ChangeWatch watch);
  void clear_change_watch();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  static int authorize(void* self, int action, const char* arg1, const char* arg2,
                       const char* database, const char* accessor);
  static void tell_change(void* self, sqlite3* db, int op, const char* database, const char* table,
                          sqlite3_int64 before, sqlite3_int64 after);
  void finalize_kept();

  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // The engine runs a fixed set of texts; past this many, the free ones are dropped (a text
  // built at run time must not grow the cache without end).
  static constexpr std::size_t kMaxKept = 512;

  sqlite3* db_;
  // Heap-held so the pointer SQLite keeps stays valid when the Connection moves.
  std::unique_ptr<Authorizer> authorizer_;
  // Heap-held for the same reason.
  std::unique_ptr<ChangeWatch> change_watch_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using KeptMap = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;
  // Node-based and heap-held: a Statement keeps a pointer to its entry's flag across moves.
  std::unique_ptr<KeptMap> kept_ = std::make_unique<KeptMap>();
};

// A deferred transaction ("BEGIN DEFERRED"). Unless commit() succeeded, it ends with
// "ROLLBACK" when it goes, issued only while the connection is still inside a transaction
// (SQLite may already have rolled back on its own after some errors).
class Transaction {
 public:
  static DbResult<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". When it fails while still inside, "ROLLBACK" follows (its failure ignored) and
  // the COMMIT failure is reported.
  DbResult<void> commit();
  // "ROLLBACK" if still inside; reports its failure.
  DbResult<void> rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once finished
};

// Commits made while it lives are not synced: the connection's "PRAGMA synchronous" is NORMAL
// until it goes, then back at the level it found. In WAL mode such a commit is atomic at once and
// becomes durable with the next synced commit or checkpoint, so a power cut can only take the
// newest unsynced commits, never tear one. Only for states whose loss leaves an earlier state that
// the next open already settles (progress of running work), never for what the user was told is
// kept. In any other journal mode it changes nothing, since NORMAL would risk the whole file there.
class UnsyncedCommits {
 public:
  static DbResult<UnsyncedCommits> begin(Connection& conn);

  UnsyncedCommits(UnsyncedCommits&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), level_(other.level_) {}
  UnsyncedCommits& operator=(UnsyncedCommits&&) = delete;
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  // Restores the level found at begin().
  ~UnsyncedCommits();

 private:
  UnsyncedCommits(Connection* conn, int level) : conn_(conn), level_(level) {}
  Connection* conn_;  // null when nothing was lowered
  int level_;
};

// Error texts built by the wrapper; exposed for tests of the stores built on it.
std::string wrong_parameter_count_text(std::size_t given, int needed);

// --- template definitions ---

template <class F>
auto Connection::query_row(std::string_view sql, Params params, F&& read)
    -> std::invoke_result_t<F&, const Row&> {
  using Result = std::invoke_result_t<F&, const Row&>;
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  auto stepped = stmt->step();
  if (!stepped) {
    stmt->reset_quietly();
    return std::unexpected(std::move(stepped.error()));
  }
  if (!*stepped) {
    if (auto reset = stmt->reset(); !reset) return std::unexpected(std::move(reset.error()));
    return std::unexpected(DbError{0, std::string(kNoRowsText), DbErrorKind::NoRows});
  }
  Result value = read(stmt->row());
  stmt->reset_quietly();
  return value;
}

template <class F>
DbResult<void> Connection::query_each(std::string_view sql, Params params, F&& visit) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  DbResult<void> outcome;
  while (true) {
    auto stepped = stmt->step();
    if (!stepped) {
      outcome = std::unexpected(std::move(stepped.error()));
      break;
    }
    if (!*stepped) break;
    if (auto visited = visit(stmt->row()); !visited) {
      outcome = std::unexpected(std::move(visited.error()));
      break;
    }
  }
  stmt->reset_quietly();
  return outcome;
}

template <class F>
auto Connection::query_map(std::string_view sql, Params params, F&& read)
    -> DbResult<std::vector<typename std::invoke_result_t<F&, const Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const Row&>::value_type> values;
  auto outcome = query_each(sql, params, [&](const Row& row) -> DbResult<void> {
    auto value = read(row);
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return values;
}

}  // namespace pellix::database
