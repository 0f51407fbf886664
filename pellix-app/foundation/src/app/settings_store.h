#pragma once

// The application's user choices: one JSON file per environment suite, each value keeping its
// JSON type (a bool stays a bool, a string a string). Writes replace the file whole, so a crash
// leaves either the old or the new choices, never half of them.

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace pellix::app {

class SettingsStore {
 public:
  // The suite `name` under the XDG configuration folder.
  static SettingsStore suite(const QString& name);
  // A store backed by `path` (tests).
  explicit SettingsStore(QString path);

  std::optional<QString> string(const QString& key) const;
  std::optional<QStringList> string_list(const QString& key) const;
  // The raw value, or undefined when the key is absent.
  QJsonValue value(const QString& key) const;

  void set(const QString& key, const QJsonValue& value);
  void remove(const QString& key);
  const QString& path() const { return path_; }

 private:
  QJsonObject read() const;
  void write(const QJsonObject& object) const;

  QString path_;
};

}  // namespace pellix::app
