#include "app/string_tables.h"

#include <map>
#include <mutex>
#include <utility>

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace pellix::app {
namespace {

// A count's text may have a form of its own for exactly one ("%1 file" beside "%1 files"): in the
// table it is then an object {"one": ..., "other": ...}, and the first argument picks the form.
struct Entry {
  QString other;
  QString one;
};
using Table = QHash<QString, Entry>;

// Tables load on first use and stay for the process; lookups after that only read.
const Table& table_of(const QString& name, DisplayLanguage language) {
  static std::mutex mutex;
  static std::map<std::pair<QString, DisplayLanguage>, Table> tables;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(name, language);
  auto found = tables.find(key);
  if (found != tables.end()) return found->second;
  Table table;
  QFile file(QStringLiteral(":/strings/%1.%2.json").arg(name, language_code(language)));
  if (file.open(QIODevice::ReadOnly)) {
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.value().isString()) {
        table.insert(it.key(), Entry{it.value().toString(), {}});
      } else if (it.value().isObject()) {
        const QJsonObject forms = it.value().toObject();
        table.insert(it.key(),
                     Entry{forms.value("other").toString(), forms.value("one").toString()});
      }
    }
  }
  return tables.emplace(std::move(key), std::move(table)).first->second;
}

// Substitutes %1..%n in one pass, so an argument that itself holds "%2" stays as it is.
QString substitute(const QString& format, const QStringList& arguments) {
  QString out;
  out.reserve(format.size());
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == u'%' && i + 1 < format.size() && format[i + 1].isDigit()) {
      const int index = format[i + 1].digitValue();
      if (index >= 1 && index <= arguments.size()) {
        out += arguments[index - 1];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

QString language_code(DisplayLanguage language) {
  return language == DisplayLanguage::japanese ? QStringLiteral("ja") : QStringLiteral("en");
}

QString resolve_text(const TextRef& ref, DisplayLanguage language) {
  const Table& table = table_of(ref.table, language);
  auto found = table.constFind(ref.key);
  if (found == table.constEnd()) {
    return ref.arguments.isEmpty() ? ref.key : ref.arguments.join(QString());
  }
  const bool one = !found->one.isEmpty() && !ref.arguments.isEmpty() &&
                   ref.arguments.front() == QStringLiteral("1");
  return substitute(one ? found->one : found->other, ref.arguments);
}

bool has_text(const QString& table, const QString& key, DisplayLanguage language) {
  return table_of(table, language).contains(key);
}

QStringList table_keys(const QString& table, DisplayLanguage language) {
  QStringList keys = table_of(table, language).keys();
  keys.sort();
  return keys;
}

}  // namespace pellix::app
