#pragma once

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/db_error.h"
#include "database/sqlite.h"

// The structure fingerprint: one SHA-256 value standing for every table, index, view and
// trigger that the schema's own statements created, in a canonical form that ignores letter
// case, spacing, comments, identifier quoting, a bare NULL after a column type and whether a
// single-column primary key is written on the column or as a table constraint. The migration
// code compares it with the value registered for the database's revision.
namespace pellix::database::schema {

inline constexpr std::string_view kUnterminatedQuoteText = "Unterminated SQL quote";
inline constexpr std::string_view kUnterminatedCommentText = "Unterminated SQL comment";
inline constexpr std::string_view kHistoryReferenceText =
    "Views and triggers cannot reference migration history";

struct SchemaObject {
  std::string type;        // "table", "index", "view" or "trigger", as SQLite stores it
  std::string name;        // ASCII letters lowercased
  std::string table_name;  // tbl_name, ASCII letters lowercased
  std::vector<std::string> tokens;

  // Type, name, table name, then tokens, all compared byte by byte.
  auto operator<=>(const SchemaObject&) const = default;
  bool operator==(const SchemaObject&) const = default;
};

// Every schema object that is not SQLite's own, canonicalized and sorted. Also enforces that
// every view still compiles and that no view or trigger names the migration history table.
DbResult<std::vector<SchemaObject>> objects(Connection& conn);

// SHA-256 of the compact JSON [[type,name,table_name,[tokens...]],...] of objects().
DbResult<std::string> fingerprint(Connection& conn);
// The same for objects already read, so a caller that needs both reads the schema once.
std::string fingerprint_of(const std::vector<SchemaObject>& objects);

// Fingerprints of one schema as it changes, such as after each step of a migration run: each
// object's canonical form is kept by its stored text and names, so that a fingerprint costs what
// the objects changed since the last one cost instead of the whole schema again (a new library's
// twenty steps re-read every earlier object at each). The checks of objects() still run over
// the whole schema each time. The same value as fingerprint(conn).
class FingerprintMemo {
 public:
  DbResult<std::string> fingerprint(Connection& conn);

 private:
  struct Kept {
    SchemaObject object;
    std::string json;  // its element of the fingerprinted document
  };
  std::map<std::string, Kept> kept_;
};

// The canonical tokens of one SQL text: "w:" + word (ASCII lowercased; quoted identifiers are
// words), "s:" + string literal content, or a single other character. Comments and whitespace
// are dropped, and so are trailing ";" tokens.
DbResult<std::vector<std::string>> tokenize(std::string_view sql);

// The two rewrites applied to a table's tokens: bare NULL constraints removed, then a
// single-column primary key moved to the end as a table constraint.
std::vector<std::string> canonical_table_tokens(std::vector<std::string> tokens);

}  // namespace pellix::database::schema
