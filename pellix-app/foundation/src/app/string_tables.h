#pragma once

// Every text the interface shows lives in a string table, addressed by the table's name and a
// dotted key; code holds references, never display texts. The tables are JSON resources, one per
// table and language (":/strings/<table>.<language>.json", an object of key to text, or to
// {"one": ..., "other": ...} for a count whose language says "1 file" but "2 files"), and a
// text's arguments stand in it as %1, %2, ... in whatever order the language needs.

#include <QString>
#include <QStringList>

namespace pellix::app {

enum class DisplayLanguage : unsigned char { japanese, english };

// "ja" or "en".
QString language_code(DisplayLanguage language);

// A reference to one text: resolved only when it is shown, so it can be stored and passed on.
struct TextRef {
  QString table;
  QString key;
  QStringList arguments;

  bool operator==(const TextRef&) const = default;
};

inline TextRef text_ref(QString table, QString key, QStringList arguments = {}) {
  return TextRef{std::move(table), std::move(key), std::move(arguments)};
}

// A text of the "Screen" table, which the screen section's views share.
inline TextRef screen_text(const char* key) { return text_ref("Screen", QString::fromUtf8(key)); }

// The text in `language`. A missing key shows the key itself, or for a key with arguments the
// arguments one after the other.
QString resolve_text(const TextRef& ref, DisplayLanguage language);

// Whether the table of `language` holds the key (the tests' check that nothing shown is missing).
bool has_text(const QString& table, const QString& key, DisplayLanguage language);

// Every key of a table in one language, sorted.
QStringList table_keys(const QString& table, DisplayLanguage language);

}  // namespace pellix::app
