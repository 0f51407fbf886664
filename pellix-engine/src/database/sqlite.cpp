/*
 * Wraps SQLite's C interface in owning objects that report failures as DbResult values. A
 * Connection prepares SQL into a Statement, which binds parameters and steps, and a Row reads
 * typed columns from the current result. Prepared statements are kept by their SQL text and lent
 * out under an in_use flag, which Statement::release clears when it hands one back. SQLite's
 * failures pass through error_from, while refusals made here carry code 0. The connection also
 * owns the callbacks it registers with SQLite, and Transaction and UnsyncedCommits undo their
 * effect on it when they are destroyed.
 */
#include "database/sqlite.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "records/utf8.h"

namespace pellix::database {
namespace {

// The engine's own text for a failure the user can do something about, by its primary code;
// nothing for the rest, whose SQLite words are all there is.
std::optional<std::string_view> condition_text(int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // is 10, SQLITE_IOERR.
  switch (code & 0xff) {
    case SQLITE_FULL:
      return engine::kDiskFullText;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return engine::kDatabaseDamagedText;
    case SQLITE_READONLY:
      return engine::kLibraryReadOnlyText;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return engine::kDatabaseUnopenableText;
    // Memory SQLite could not get says nothing of the disk.
    case SQLITE_IOERR:
      // This needs the whole code, because a failed allocation and a failed read share the same
      // low byte.
      if (code == SQLITE_IOERR_NOMEM) return std::nullopt;
      return engine::kDiskIoErrorText;
    default:
      return std::nullopt;
  }
}

// Call it right after the failing call, before another use of the connection replaces the message.
// The stored code stays the full one even when the text was chosen by the primary code.
DbError error_from(sqlite3* db, int code) {
  if (auto text = condition_text(code)) return DbError{code, std::string(*text)};
  // sqlite3_errmsg describes the most recent failure on the connection; when there is no
  // connection (a failed open) the code's generic text is all there is.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, message != nullptr ? message : sqlite3_errstr(code)};
}

// Code 0 is SQLITE_OK, which no SQLite failure has, so it marks an error raised by this wrapper.
DbError wrapper_error(std::string message) { return DbError{0, std::move(message)}; }

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Describes the first invalid UTF-8 sequence the way the readers' callers have always seen it:
// "invalid utf-8 sequence of N bytes from index I" for a sequence that is wrong, or
// "incomplete utf-8 byte sequence from index I" for one the text ends in the middle of. N is
// the length of the longest prefix of a valid sequence, at least 1.
std::optional<std::string> utf8_error(std::string_view text) {
  // Nearly every text read is valid, and mostly ASCII (JSON bodies, ids): the word-at-a-time check
  // passes it at a fraction of the cost of the byte walk below, which only a refused text needs.
  // A listing of thousands of recordings spent a third of its time here.
  if (records::is_valid_utf8(text)) return std::nullopt;
  // Through a signed char, bytes from 0x80 up would be negative and fail every range test below.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t start, std::size_t length) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(start);
  };
  auto incomplete = [](std::size_t start) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(start);
  };
  auto is_continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  while (i < size) {
    const unsigned char first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    int width = 0;
    // What falls through to the last branch can never start a sequence: 0x80 to 0xBF only continue
    // one, 0xC0 and 0xC1 would encode ASCII in two bytes, and 0xF5 and above lie past U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(start, 1);
    }
    if (i + 1 >= size) return incomplete(start);
    const unsigned char second = bytes[i + 1];
    bool second_ok = false;
    // The second byte carries all the special limits. After 0xE0 and 0xF0 the low values would be
    // overlong forms, after 0xED the values from 0xA0 would be surrogates, and after 0xF4 those
    // from 0x90 would pass U+10FFFF.
    switch (width) {
      case 2:
        second_ok = is_continuation(second);
        break;
      case 3:
        second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && is_continuation(second)) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                    (first >= 0xEE && is_continuation(second));
        break;
      default:
        second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && is_continuation(second)) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        break;
    }
    if (!second_ok) return invalid(start, 1);
    // With k bytes accepted so far, a wrong byte reports length k: E2 82 41 gives "invalid utf-8
    // sequence of 2 bytes from index 0", while E2 82 at the end of the text is incomplete.
    for (int k = 2; k < width; ++k) {
      if (i + k >= size) return incomplete(start);
      if (!is_continuation(bytes[i + k])) return invalid(start, static_cast<std::size_t>(k));
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

// Reads up to a terminating zero, so the caller has to pass a terminated string. A comment counts
// as other text and gives false.
bool only_whitespace_or_semicolons(const char* tail) {
  for (; *tail != '\0'; ++tail) {
    if (std::isspace(static_cast<unsigned char>(*tail)) == 0 && *tail != ';') return false;
  }
  return true;
}

}  // namespace

std::string wrong_parameter_count_text(std::size_t given, int needed) {
  return "Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
         std::to_string(needed);
}

// --- Row ---

int Row::column_count() const { return sqlite3_column_count(stmt_); }

namespace {

// The checks shared by every read: a column that exists and is not of a class the read refuses.
std::optional<DbError> column_problem(sqlite3_stmt* stmt, int index, int wanted_type) {
  // The range is checked first because SQLite leaves the result of sqlite3_column_type undefined
  // for a column that does not exist.
  if (index < 0 || index >= sqlite3_column_count(stmt)) {
    return wrapper_error("Invalid column index: " + std::to_string(index));
  }
  const int type = sqlite3_column_type(stmt, index);
  // The class must match exactly, so SQLite's own conversions are never used: a number is not read
  // as text, and a NULL is refused as "Null".
  if (type != wanted_type) {
    const char* name = sqlite3_column_name(stmt, index);
    return wrapper_error("Invalid column type " + std::string(storage_class_name(type)) +
                         " at index: " + std::to_string(index) +
                         ", name: " + (name != nullptr ? name : ""));
  }
  return std::nullopt;
}

// A column that does not exist counts as not null, so the read that follows reports the bad index
// instead of an empty value.
bool is_null_column(sqlite3_stmt* stmt, int index) {
  return index >= 0 && index < sqlite3_column_count(stmt) &&
         sqlite3_column_type(stmt, index) == SQLITE_NULL;
}

}  // namespace

// The text is fetched before its size because sqlite3_column_text may convert the value, and the
// size has to be that of the converted form. The view points into SQLite's memory and ends with
// the next step or reset; a NULL or a missing column gives an empty view.
std::string_view Row::bytes(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) return {};
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data != nullptr ? std::string_view(data, static_cast<std::size_t>(size))
                         : std::string_view();
}

// Checks the column and its class but not the UTF-8; text_column_problem can make that check
// later, with the same message read_text_view gives.
std::optional<std::string_view> Row::unchecked_text(int index) const {
  if (column_problem(stmt_, index, SQLITE_TEXT)) return std::nullopt;
  return bytes(index);
}

std::optional<DbError> text_column_problem(std::string_view text, int index) {
  auto bad = utf8_error(text);
  if (!bad) return std::nullopt;
  return wrapper_error("Conversion error from type Text at index: " + std::to_string(index) + ", " +
                       *bad);
}

DbResult<std::string_view> Row::read_text_view(int index) const {
  if (auto problem = column_problem(stmt_, index, SQLITE_TEXT)) {
    return std::unexpected(std::move(*problem));
  }
  const std::string_view text = bytes(index);
  if (auto bad = text_column_problem(text, index)) return std::unexpected(std::move(*bad));
  return text;
}

// Copies the text, so unlike the view it outlives the next step.
DbResult<std::string> Row::read_text(int index) const {
  auto text = read_text_view(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

// Only a NULL gives an empty optional; a missing column, another class or invalid UTF-8 is still
// an error.
DbResult<std::optional<std::string>> Row::read_optional_text(int index) const {
  if (is_null_column(stmt_, index)) return std::optional<std::string>();
  auto text = read_text(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Both bounds are inclusive.
DbResult<std::int64_t> Row::read_integer(int index, std::int64_t min, std::int64_t max) const {
  if (auto problem = column_problem(stmt_, index, SQLITE_INTEGER)) {
    return std::unexpected(std::move(*problem));
  }
  const std::int64_t value = sqlite3_column_int64(stmt_, index);
  if (value < min || value > max) {
    return std::unexpected(wrapper_error("Integer " + std::to_string(value) +
                                         " out of range at index " + std::to_string(index)));
  }
  return value;
}

DbResult<std::optional<std::uint64_t>> Row::read_optional_unsigned(int index) const {
  if (is_null_column(stmt_, index)) return std::optional<std::uint64_t>();
  // The lower bound of 0 refuses negative values, which the cast below would turn into huge
  // unsigned ones.
  auto value = read_integer(index, 0, INT64_MAX);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*value));
}

// --- Statement ---

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Gives up the statement held so far before its pointers are overwritten; otherwise it would
    // leak, or its cache entry would stay marked as in use.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  // Without a flag this object owns the statement and finalizes it; with one, the statement
  // belongs to the connection's cache and only the loan ends. Finalizing null does nothing, so a
  // moved-from or already released object is harmless here.
  if (in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else {
    // Reset before it is handed back: a kept SELECT left stepped would hold its read
    // transaction open, and stale bindings would keep the caller's texts alive.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

// The statement is null when the SQL held only whitespace or comments. It then counts as having no
// parameters and no columns, and step() reports the end at once.
int Statement::parameter_count() const {
  return stmt_ != nullptr ? sqlite3_bind_parameter_count(stmt_) : 0;
}

int Statement::column_count() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

DbResult<void> Statement::bind(Params params) {
  const int needed = parameter_count();
  if (params.size() != static_cast<std::size_t>(needed)) {
    return std::unexpected(wrapper_error(wrong_parameter_count_text(params.size(), needed)));
  }
  // Every value is checked before any is bound, so a refused value leaves nothing half-bound.
  for (const Param& param : params) {
    // SQLite's integers are signed 64-bit, so 9223372036854775808 is refused here instead of being
    // stored as a negative number.
    if (const auto* u = std::get_if<std::uint64_t>(&param.value());
        u != nullptr && *u > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(wrapper_error(std::string(kIntegralConversionText)));
    }
  }
  // SQLite numbers parameters from 1, not 0.
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    const auto& value = param.value();
    if (std::holds_alternative<std::nullptr_t>(value)) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      rc = sqlite3_bind_int64(stmt_, index, static_cast<std::int64_t>(*u));
    } else if (const auto* d = std::get_if<double>(&value)) {
      rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
      // std::get throws for anything but a string_view, so a further kind of value in Param needs
      // its own branch above.
      const auto text = std::get<std::string_view>(value);
      // SQLITE_TRANSIENT: the statement may outlive the caller's strings.
      rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
    ++index;
  }
  return {};
}

DbResult<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_from(db_, rc));
}

// sqlite3_reset returns the failure of the last step again, so an error here need not be a new
// one.
DbResult<void> Statement::reset() {
  if (stmt_ == nullptr) return {};
  const int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_from(db_, rc));
  return {};
}

// For paths that already hold the step's error, which the reset would only repeat.
void Statement::reset_quietly() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

// The count belongs to the connection: it is that of the last finished INSERT, UPDATE or DELETE,
// so read it before another statement runs.
std::uint64_t Statement::changes() const {
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

// --- Connection ---

Connection::Connection(sqlite3* db) : db_(db) {}

// SQLite holds the addresses of the authorizer and the watch, and lent statements hold the address
// of a flag in the cache. All of these live outside the Connection object, so handing over the
// pointers leaves those addresses valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      authorizer_(std::move(other.authorizer_)),
      change_watch_(std::move(other.change_watch_)),
      kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle is wound down while db_ still names it: first the hook, then the kept
    // statements, then the close. Only after that are the callbacks it was using replaced.
    clear_change_watch();
    finalize_kept();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    authorizer_ = std::move(other.authorizer_);
    change_watch_ = std::move(other.change_watch_);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  // A close deferred by open statements must not call into a watch that is gone by then.
  clear_change_watch();
  finalize_kept();
  // close_v2 defers the close while statements are still open instead of failing with BUSY.
  sqlite3_close_v2(db_);
}

// Finalizes lent entries as well, without looking at in_use, so a Statement borrowed from the
// cache must be released before this runs. A moved-from connection has no cache to empty.
void Connection::finalize_kept() {
  if (!kept_) return;
  for (auto& [sql, kept] : *kept_) sqlite3_finalize(kept.stmt);
  kept_->clear();
}

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so the error is read
    // before the handle is closed.
    DbError error = error_from(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // From here on failures carry extended codes, which condition_text needs to tell a failed
  // allocation from a disk error.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// An idle statement kept for the same text is lent out, a busy one leads to a private statement
// that is finalized after use, and a new text is compiled and added to the cache. The key is the
// exact text, so a difference in spacing makes another entry.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  const auto found = kept_->find(sql);
  if (found != kept_->end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(db_, found->second.stmt, &found->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Only a text seen for the first time is kept; one already kept but busy further up the stack
  // is prepared for this call alone.
  const bool keep = found == kept_->end();
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_from(db_, rc));
  }
  // Owning the statement from here on means that the refusal below finalizes it.
  Statement statement(db_, stmt);
  // The tail points into the caller's text, which need not end in a zero, so the rest is copied.
  // For "SELECT 1; ;" the tail starts at offset 9 of 11 and the rest is " ;", which is accepted.
  const std::string rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_whitespace_or_semicolons(rest.c_str())) {
    return std::unexpected(wrapper_error(std::string(kMultipleStatementsText)));
  }
  if (!keep || stmt == nullptr) return statement;
  // A full cache drops every idle entry at once. Busy ones stay, because a Statement still points
  // at them, so the cache can grow past kMaxKept while many are lent out.
  if (kept_->size() >= kMaxKept) {
    std::erase_if(*kept_, [](auto& entry) {
      if (entry.second.in_use) return false;
      sqlite3_finalize(entry.second.stmt);
      return true;
    });
  }
  // The local statement keeps ownership until the entry exists, so an insertion that throws does
  // not leak it.
  auto [entry, inserted] = kept_->try_emplace(std::string(sql), Kept{stmt, true});
  (void)inserted;
  statement.stmt_ = nullptr;  // now owned by the cache
  // The new Statement keeps the address of this entry's flag, so the container must not move its
  // elements when others are added or erased.
  return Statement(db_, entry->second.stmt, &entry->second.in_use);
}

// Each statement is compiled only after the one before it has run, so a batch can use a table it
// has just created. It opens no transaction of its own: when one statement fails, the effects of
// the earlier ones remain unless the caller has a transaction open.
DbResult<void> Connection::execute_batch(std::string_view sql) {
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(error_from(db_, rc));
    }
    Statement statement(db_, raw);
    cursor = tail;
    if (raw == nullptr) continue;  // whitespace or a comment only
    while (true) {
      auto stepped = statement.step();
      if (!stepped) return std::unexpected(std::move(stepped.error()));
      if (!*stepped) break;
    }
  }
  return {};
}

DbResult<std::uint64_t> Connection::execute(std::string_view sql, Params params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(params); !bound) return std::unexpected(std::move(bound.error()));
  auto stepped = stmt->step();
  if (!stepped) {
    stmt->reset_quietly();
    return std::unexpected(std::move(stepped.error()));
  }
  // A row means the SQL returns results, which this method refuses. The refusal undoes nothing: an
  // INSERT with RETURNING has made its changes by the time its first row arrives.
  if (*stepped) {
    stmt->reset_quietly();
    return std::unexpected(wrapper_error(std::string(kExecuteReturnedResultsText)));
  }
  const std::uint64_t changed = stmt->changes();
  if (auto reset = stmt->reset(); !reset) return std::unexpected(std::move(reset.error()));
  return changed;
}

// Zero or a negative timeout turns waiting off, so a locked database is reported at once.
void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::authorize(void* self, int action, const char* arg1, const char* arg2,
                          const char* database, const char* accessor) {
  const auto& authorizer = *static_cast<const Authorizer*>(self);
  // SQLite passes null for the arguments an action does not use; the authorizer sees them as empty
  // text.
  auto view = [](const char* text) { return text != nullptr ? std::string_view(text) : ""; };
  const AuthContext context{action, view(arg1), view(arg2), view(database), view(accessor)};
  return static_cast<int>(authorizer(context));
}

// SQLite is given the new callback before the assignment destroys the old one, so it never holds a
// pointer to a freed object.
void Connection::set_authorizer(Authorizer authorizer) {
  auto installed = std::make_unique<Authorizer>(std::move(authorizer));
  sqlite3_set_authorizer(db_, &Connection::authorize, installed.get());
  authorizer_ = std::move(installed);
}

void Connection::clear_authorizer() {
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  authorizer_.reset();
}

namespace {

// Values that are not text, NULL among them, give nothing. The view points into SQLite's value and
// must not be kept after the callback returns.
std::optional<std::string_view> text_of_change_value(sqlite3_value* value) {
  if (value == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

}  // namespace

// An insert has no old row and a delete no new one; an update has both.
bool RowChange::has_before() const { return op_ != SQLITE_INSERT; }
bool RowChange::has_after() const { return op_ != SQLITE_DELETE; }

std::optional<std::string_view> RowChange::text_before(int column) const {
  return text_of(has_before(), column, &sqlite3_preupdate_old);
}

std::optional<std::string_view> RowChange::text_after(int column) const {
  return text_of(has_after(), column, &sqlite3_preupdate_new);
}

std::optional<std::string_view> RowChange::text_of(bool side, int column,
                                                   int (*read)(sqlite3*, int,
                                                               sqlite3_value**)) const {
  sqlite3_value* value = nullptr;
  // The side is tested first because SQLite does not define reading the old row of an insert or
  // the new row of a delete.
  if (!side || column < 0 || column >= sqlite3_preupdate_count(db_) ||
      read(db_, column, &value) != SQLITE_OK) {
    return std::nullopt;
  }
  return text_of_change_value(value);
}

void Connection::tell_change(void* self, sqlite3* db, int op, const char* /*database*/,
                             const char* table, sqlite3_int64 before, sqlite3_int64 after) {
  const auto& watch = *static_cast<const ChangeWatch*>(self);
  if (watch) watch(RowChange(db, op, table != nullptr ? table : "", before, after));
}

void Connection::set_change_watch(ChangeWatch watch) {
  auto installed = std::make_unique<ChangeWatch>(std::move(watch));
  sqlite3_preupdate_hook(db_, &Connection::tell_change, installed.get());
  change_watch_ = std::move(installed);
}

void Connection::clear_change_watch() {
  // The hook is removed before the watch is freed. A moved-from connection has neither and returns
  // here.
  if (!change_watch_ || db_ == nullptr) return;
  sqlite3_preupdate_hook(db_, nullptr, nullptr);
  change_watch_.reset();
}

// --- Transaction ---

DbResult<Transaction> Transaction::begin(Connection& conn) {
  // A deferred transaction takes no lock yet, so a busy database shows up at the first read or
  // write and not here.
  if (auto begun = conn.execute_batch("BEGIN DEFERRED"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  return Transaction(conn);
}

Transaction::~Transaction() {
  // conn_ is null once commit or rollback has run. SQLite can also end a transaction by itself
  // after a severe error; autocommit is then back on and a ROLLBACK would fail.
  if (conn_ != nullptr && !conn_->is_autocommit()) {
    (void)conn_->execute_batch("ROLLBACK");
  }
}

DbResult<void> Transaction::commit() {
  // Giving up the pointer first leaves the destructor nothing to do, and makes a second commit a
  // successful no-op.
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return {};
  auto committed = conn->execute_batch("COMMIT");
  // A COMMIT refused because the database is busy leaves the transaction open. It is rolled back
  // here, so the caller cannot retry the commit, and the error returned is still that of the
  // COMMIT.
  if (!committed && !conn->is_autocommit()) (void)conn->execute_batch("ROLLBACK");
  return committed;
}

DbResult<void> Transaction::rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr || conn->is_autocommit()) return {};
  return conn->execute_batch("ROLLBACK");
}

// --- UnsyncedCommits ---

DbResult<UnsyncedCommits> UnsyncedCommits::begin(Connection& conn) {
  // Changing the level inside a transaction would apply it to that transaction's commit too,
  // which the caller did not ask for.
  if (!conn.is_autocommit()) return UnsyncedCommits(nullptr, 0);
  auto mode = conn.query_value<std::string>("PRAGMA journal_mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Only in WAL mode does the NORMAL level let commits skip the sync while keeping the database
  // consistent after a power loss; in other modes the level stays as it is.
  if (*mode != "wal") return UnsyncedCommits(nullptr, 0);
  auto level = conn.query_value<std::int64_t>("PRAGMA synchronous");
  if (!level) return std::unexpected(std::move(level.error()));
  constexpr std::int64_t kNormal = 1;
  // The levels run from 0 (OFF) through 1 (NORMAL) and 2 (FULL) to 3 (EXTRA). FULL is lowered to 1
  // and restored as 2 later, while OFF is left alone, since NORMAL would raise it.
  if (*level <= kNormal) return UnsyncedCommits(nullptr, 0);
  if (auto lowered = conn.execute_batch("PRAGMA synchronous=NORMAL"); !lowered) {
    return std::unexpected(std::move(lowered.error()));
  }
  // The guard keeps the connection's address, so the connection must stay in place and outlive it.
  return UnsyncedCommits(&conn, static_cast<int>(*level));
}

UnsyncedCommits::~UnsyncedCommits() {
  if (conn_ == nullptr) return;
  // Setting the level only changes a flag of the open connection; it takes no lock and reads
  // nothing, so it does not fail on a connection that is still open.
  (void)conn_->execute_batch("PRAGMA synchronous=" + std::to_string(level_));
}

}  // namespace pellix::database
