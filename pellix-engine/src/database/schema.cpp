/*
 * Reduces the SQL stored in a SQLite database to a canonical form and hashes it, so that schemas
 * differing only in spacing, comments, quoting, ASCII case or a few equivalent table spellings get
 * the same fingerprint. Rows of sqlite_schema are tokenized, table definitions are then
 * normalised, and the sorted objects are written as one compact JSON array for SHA-256. Views and
 * triggers are also checked against the live connection on the way. The memo variant takes the
 * same path but reuses the tokens and JSON of objects whose stored text it has met before, while
 * still repeating the live checks.
 */
#include "database/schema.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "database/sha256.h"

namespace pellix::database::schema {
namespace {

// Has the form tokenize() gives an identifier, "w:" plus lowercase, so one comparison matches the
// bare, quoted and mixed-case spellings. A string literal with the same text starts with "s:" and
// does not match.
constexpr std::string_view kHistoryTableWord = "w:pellix_migrations";

// Folds only A to Z, as SQLite does when it compares identifiers. Bytes of multi-byte UTF-8
// characters lie outside that range and pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The SQL text as Unicode scalar values with the byte offset where each begins. Texts come from
// the database already checked as UTF-8; a stray bad byte still becomes U+FFFD rather than
// being skipped, so it stays a token of its own.
struct CodePoints {
  std::vector<UChar32> chars;
  std::vector<std::size_t> offsets;  // one more than chars: the end
};

CodePoints decode(std::string_view text) {
  CodePoints decoded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    decoded.offsets.push_back(static_cast<std::size_t>(i));
    UChar32 c = 0;
    // U8_NEXT moves i past at least one byte even on malformed input, so the loop ends; it reports
    // such input as a negative c.
    U8_NEXT(bytes, i, length, c);
    decoded.chars.push_back(c < 0 ? 0xFFFD : c);
  }
  decoded.offsets.push_back(text.size());
  return decoded;
}

bool is_whitespace(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// ASCII is decided by the explicit list, and only other characters need the ICU lookups. The dot
// is not a word character, so 1.5 becomes the three tokens w:1, . and w:5.
bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  std::array<uint8_t, U8_MAX_LENGTH> buffer{};
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(buffer.data(), length, U8_MAX_LENGTH, c, failed);
  (void)failed;  // every scalar value fits the buffer
  out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

bool is_one_of(const std::string& token, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Bare NULL constraints (a column written `id` text NULL) say nothing; NOT NULL, DEFAULT NULL,
// a NULL inside a CHECK or in a table constraint do, and stay.
std::vector<std::string> remove_bare_nulls(std::vector<std::string> tokens) {
  // Removals are only marked in this pass, because later decisions still read the previous token
  // and the first token of the definition by index.
  std::vector<bool> removed(tokens.size(), false);
  int depth = 0;
  std::size_t definition_start = 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string& token = tokens[k];
    if (token == "(") {
      if (depth == 0) definition_start = k + 1;
      ++depth;
    } else if (token == ")") {
      --depth;
    } else if (token == ",") {
      // Only a comma at depth 1 separates definitions; the one in decimal(10,2) is at depth 2 and
      // leaves the start alone.
      if (depth == 1) definition_start = k + 1;
    } else if (token == "w:null" && depth == 1) {
      // The first two tokens of a definition may be the column's name and type, so a NULL there is
      // kept. In CREATE TABLE t (id text NULL) the definition starts at token 4 and NULL is token
      // 6, which is not below 4 + 2, so it can go.
      const bool names_or_types = k < definition_start + 2;
      const bool table_constraint =
          definition_start < tokens.size() &&
          is_one_of(tokens[definition_start],
                    {"w:unique", "w:check", "w:constraint", "w:primary", "w:foreign"});
      // After these words NULL belongs to a longer phrase, such as NOT NULL, ON DELETE SET NULL or
      // IS NULL, and dropping it would change or break the definition.
      const bool qualified =
          k > 0 && is_one_of(tokens[k - 1],
                             {"w:not", "w:set", "w:is", "w:default", "w:collate", "w:constraint"});
      if (!names_or_types && !table_constraint && !qualified) removed[k] = true;
    }
  }
  std::vector<std::string> kept;
  kept.reserve(tokens.size());
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (!removed[k]) kept.push_back(std::move(tokens[k]));
  }
  return kept;
}

bool is_word(const std::string& token) { return token.starts_with("w:"); }

// PRIMARY KEY ( a , b ... ) as a whole definition: word, ",", word, ... inside the parentheses.
bool is_primary_key_constraint(const std::vector<std::string>& definition) {
  // Requiring ")" as the last token rejects a constraint with a trailing clause such as ON
  // CONFLICT, which therefore stays where it was written.
  if (definition.size() < 4 || definition[0] != "w:primary" || definition[1] != "w:key" ||
      definition[2] != "(" || definition.back() != ")") {
    return false;
  }
  // Words sit at even distances from index 3 and commas at odd ones. PRIMARY KEY (a, b) passes
  // with a at 3, the comma at 4 and b at 5; PRIMARY KEY (a DESC) fails because index 4 holds a
  // word.
  for (std::size_t i = 3; i + 1 < definition.size(); ++i) {
    const bool at_word = (i - 3) % 2 == 0;
    if (at_word ? !is_word(definition[i]) : definition[i] != ",") return false;
  }
  return true;
}

// A column's own PRIMARY KEY, when nothing that changes its meaning (ASC, DESC, ON CONFLICT,
// AUTOINCREMENT) follows it: removed from the column and returned as a table constraint.
std::optional<std::vector<std::string>> take_column_primary_key(
    std::vector<std::string>& definition) {
  if (definition.size() < 3) return std::nullopt;
  int depth = 0;
  // Starts at 1 because token 0 is the column's name, which is needed below to build the
  // constraint.
  for (std::size_t j = 1; j + 1 < definition.size(); ++j) {
    if (definition[j] == "(") {
      ++depth;
    } else if (definition[j] == ")") {
      --depth;
    }
    if (depth != 0 || definition[j] != "w:primary" || definition[j + 1] != "w:key") continue;
    const bool at_end = j + 2 >= definition.size();
    // Only these followers are known to begin a separate constraint. Anything else, including the
    // "(" of a named table constraint's column list, leaves the definition untouched.
    if (!at_end && !is_one_of(definition[j + 2], {"w:references", "w:null", "w:check", "w:default",
                                                  "w:collate", "w:not"})) {
      continue;
    }
    std::vector<std::string> constraint{"w:primary", "w:key", "(", definition[0], ")"};
    definition.erase(definition.begin() + static_cast<std::ptrdiff_t>(j),
                     definition.begin() + static_cast<std::ptrdiff_t>(j + 2));
    return constraint;
  }
  return std::nullopt;
}

// Brings both ways of declaring a primary key to one form. (id integer primary key, name text) and
// (id integer, primary key (id), name text) both become (id integer, name text, primary key (id)).
// The input is returned unchanged when there is no parenthesised list, when the list is not
// closed, or when no movable key is found.
std::vector<std::string> move_primary_key_last(std::vector<std::string> tokens) {
  const auto open = std::find(tokens.begin(), tokens.end(), "(");
  if (open == tokens.end() || open + 1 == tokens.end()) return tokens;
  const auto open_index = static_cast<std::size_t>(open - tokens.begin());

  std::vector<std::vector<std::string>> definitions;
  std::vector<std::string> current;
  // Stays empty if the opening parenthesis is never matched, which the check after the loop uses
  // to give up.
  std::optional<std::size_t> close_index;
  int depth = 1;
  for (std::size_t i = open_index + 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token == "(") {
      ++depth;
    } else if (token == ")") {
      if (--depth == 0) {
        definitions.push_back(std::move(current));
        close_index = i;
        break;
      }
    } else if (token == "," && depth == 1) {
      definitions.push_back(std::move(current));
      current.clear();
      continue;
    }
    // Tokens are copied, not moved, because the early returns below hand back the original list
    // intact.
    current.push_back(token);
  }
  if (!close_index) return tokens;

  std::optional<std::vector<std::string>> primary_key;
  std::vector<std::vector<std::string>> remaining;
  for (auto& definition : definitions) {
    if (is_primary_key_constraint(definition)) {
      primary_key = std::move(definition);
      continue;
    }
    // The column itself is kept in its place, now without its PRIMARY KEY words; only a
    // whole-definition constraint is left out of the remaining list.
    if (auto taken = take_column_primary_key(definition)) primary_key = std::move(*taken);
    remaining.push_back(std::move(definition));
  }
  if (!primary_key) return tokens;
  remaining.push_back(std::move(*primary_key));

  std::vector<std::string> rebuilt(tokens.begin(),
                                   tokens.begin() + static_cast<std::ptrdiff_t>(open_index + 1));
  for (std::size_t d = 0; d < remaining.size(); ++d) {
    if (d > 0) rebuilt.emplace_back(",");
    rebuilt.insert(rebuilt.end(), remaining[d].begin(), remaining[d].end());
  }
  // Copies from the closing parenthesis onward, so table options such as WITHOUT ROWID remain part
  // of the canonical form.
  rebuilt.insert(rebuilt.end(), tokens.begin() + static_cast<std::ptrdiff_t>(*close_index),
                 tokens.end());
  return rebuilt;
}

}  // namespace

// Words and quoted identifiers become "w:" tokens in lowercase, string literals become "s:" tokens
// with their case kept, and any other character is a token by itself, so <= gives < and =. The
// prefixes keep a quoted "(" from being taken for real punctuation. Whitespace, comments and
// trailing semicolons leave no token; an unclosed quote or block comment is an error.
DbResult<std::vector<std::string>> tokenize(std::string_view sql) {
  const CodePoints text = decode(sql);
  const std::vector<UChar32>& chars = text.chars;
  const std::size_t count = chars.size();
  // Cuts from the original bytes rather than re-encoding. The extra final offset makes a slice
  // that ends at count valid.
  auto slice = [&](std::size_t from, std::size_t to) {
    return sql.substr(text.offsets[from], text.offsets[to] - text.offsets[from]);
  };

  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < count) {
    const UChar32 c = chars[i];
    if (is_whitespace(c)) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const UChar32 closing = c == '[' ? UChar32{']'} : c;
      const bool doubles = c != '[';
      std::string content;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < count) {
        if (chars[j] == closing) {
          // A doubled quote stands for one literal quote, so 'it''s' yields s:it's. Square
          // brackets have no such escape, and their first "]" closes the name.
          if (doubles && j + 1 < count && chars[j + 1] == closing) {
            append_utf8(content, closing);
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        append_utf8(content, chars[j]);
        ++j;
      }
      if (!closed) return std::unexpected(DbError{0, std::string(kUnterminatedQuoteText)});
      tokens.push_back(c == '\'' ? "s:" + content : "w:" + ascii_lower(content));
      i = j + 1;
      continue;
    }
    if (c == '-' && i + 1 < count && chars[i + 1] == '-') {
      while (i < count && chars[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < count && chars[i + 1] == '*') {
      // The opener's own asterisk never closes it: "/*/" is still open.
      std::size_t j = i + 2;
      while (j + 1 < count && !(chars[j] == '*' && chars[j + 1] == '/')) ++j;
      if (j + 1 >= count) return std::unexpected(DbError{0, std::string(kUnterminatedCommentText)});
      i = j + 2;
      continue;
    }
    if (is_word_char(c)) {
      std::size_t j = i;
      while (j < count && is_word_char(chars[j])) ++j;
      tokens.push_back("w:" + ascii_lower(slice(i, j)));
      i = j;
      continue;
    }
    tokens.emplace_back(slice(i, i + 1));
    ++i;
  }
  while (!tokens.empty() && tokens.back() == ";") tokens.pop_back();
  return tokens;
}

// The order matters. For id PRIMARY KEY NULL, the NULL is the fourth token and is removed first,
// leaving just id once the key has moved. Moving the key first would leave id NULL, where the NULL
// is in the type position and would be kept.
std::vector<std::string> canonical_table_tokens(std::vector<std::string> tokens) {
  return move_primary_key_last(remove_bare_nulls(std::move(tokens)));
}

namespace {

struct RawSchemaObject {
  std::string type, name, table_name, sql;
};

// The rows of sqlite_schema the structure covers, in a stable order.
DbResult<std::vector<RawSchemaObject>> raw_schema_objects(Connection& conn) {
  // Leaves out SQLite's internal objects and the automatic indexes, which have no SQL text. The
  // prefix is compared with substr because an underscore in a LIKE pattern matches any character.
  return conn.query_map(
      "SELECT type,name,tbl_name,sql FROM sqlite_schema WHERE substr(name,1,7) != 'sqlite_' AND "
      "sql IS NOT NULL ORDER BY type,name",
      {}, [](const Row& row) -> DbResult<RawSchemaObject> {
        auto columns = row.get_all<std::string, std::string, std::string, std::string>();
        if (!columns) return std::unexpected(std::move(columns.error()));
        auto& [type, name, table_name, sql] = *columns;
        return RawSchemaObject{std::move(type), std::move(name), std::move(table_name),
                               std::move(sql)};
      });
}

DbResult<SchemaObject> schema_object_of(const RawSchemaObject& raw) {
  auto tokens = tokenize(raw.sql);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // Only tables get the NULL and primary key rewriting; in indexes, views and triggers parentheses
  // and commas do not delimit column definitions.
  if (raw.type == "table") *tokens = canonical_table_tokens(std::move(*tokens));
  return SchemaObject{raw.type, ascii_lower(raw.name), ascii_lower(raw.table_name),
                      std::move(*tokens)};
}

// What holds of the schema as it stands, whatever was read of it before: every view still
// compiles against the tables there now, and no view or trigger names the migration history.
DbResult<void> check_schema_object(Connection& conn, const SchemaObject& object,
                                   const std::string& stored_name) {
  if (object.type == "view") {
    // Preparing is enough to learn whether the view's tables and columns still exist.
    std::string probe = "SELECT * FROM \"";
    // Doubles embedded quotes so that the name stays one quoted identifier: a"b is written as
    // "a""b".
    for (char ch : stored_name) {
      probe += ch;
      if (ch == '"') probe += '"';
    }
    probe += "\" LIMIT 0";
    if (auto prepared = conn.prepare(probe); !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }
  // Looks at whole tokens, so the name inside a comment, a string literal or a longer identifier
  // does not count.
  if ((object.type == "view" || object.type == "trigger") &&
      std::find(object.tokens.begin(), object.tokens.end(), kHistoryTableWord) !=
          object.tokens.end()) {
    return std::unexpected(DbError{0, std::string(kHistoryReferenceText)});
  }
  return {};
}

// One object's element of the compact JSON document. nlohmann's compact dump of an array is
// "[" and its elements' dumps joined by "," and "]", so the document is built from these.
std::string schema_object_json(const SchemaObject& object) {
  // nlohmann's compact dump is exactly the registered form: no whitespace, the two-character
  // escapes for \b \f \n \r \t, \u00xx (lowercase) for other control characters, and
  // everything else, "/" and non-ASCII included, as plain UTF-8.
  return nlohmann::json::array({object.type, object.name, object.table_name, object.tokens})
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Hashes the elements in the order given, so callers must sort first or equal schemas would hash
// differently. With no objects the document is "[]", which still has a fingerprint.
template <class Json>
std::string fingerprint_of_sorted(std::size_t count, Json&& json_at) {
  std::string document = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) document += ',';
    document += json_at(i);
  }
  document += ']';
  return sha256_hex(document);
}

}  // namespace

DbResult<std::vector<SchemaObject>> objects(Connection& conn) {
  auto rows = raw_schema_objects(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SchemaObject> objects;
  objects.reserve(rows->size());
  for (const RawSchemaObject& raw : *rows) {
    auto object = schema_object_of(raw);
    if (!object) return std::unexpected(std::move(object.error()));
    if (auto checked = check_schema_object(conn, *object, raw.name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    objects.push_back(std::move(*object));
  }
  // The query orders by the stored names, whereas the names here have been lowercased, so the list
  // is sorted again by the canonical objects.
  std::stable_sort(objects.begin(), objects.end());
  return objects;
}

DbResult<std::string> fingerprint(Connection& conn) {
  auto listed = objects(conn);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return fingerprint_of(*listed);
}

std::string fingerprint_of(const std::vector<SchemaObject>& objects) {
  return fingerprint_of_sorted(objects.size(),
                               [&](std::size_t i) { return schema_object_json(objects[i]); });
}

// Gives the same result as the free fingerprint(), since both use the same JSON elements and the
// same object ordering. A changed definition produces a new key, so an old entry is not reused for
// it; this method does not erase old entries.
DbResult<std::string> FingerprintMemo::fingerprint(Connection& conn) {
  auto rows = raw_schema_objects(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Holds pointers into kept_ while later rows may still insert into it, so the container must not
  // move its elements on insertion.
  std::vector<const Kept*> listed;
  listed.reserve(rows->size());
  for (const RawSchemaObject& raw : *rows) {
    // Everything the object's canonical form depends on; NUL appears in none of them.
    std::string key = raw.type + '\0' + raw.name + '\0' + raw.table_name + '\0' + raw.sql;
    auto found = kept_.find(key);
    if (found == kept_.end()) {
      auto object = schema_object_of(raw);
      if (!object) return std::unexpected(std::move(object.error()));
      std::string json = schema_object_json(*object);
      found = kept_.emplace(std::move(key), Kept{std::move(*object), std::move(json)}).first;
    }
    // Runs for remembered objects too: a view's own text can be unchanged while a table it reads
    // has been dropped or altered.
    if (auto checked = check_schema_object(conn, found->second.object, raw.name); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    listed.push_back(&found->second);
  }
  // Compares the objects pointed to, not the addresses, which would make the order and the hash
  // vary between runs.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Kept* a, const Kept* b) { return a->object < b->object; });
  return fingerprint_of_sorted(listed.size(), [&](std::size_t i) { return listed[i]->json; });
}

}  // namespace pellix::database::schema
