#include "app/settings_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

namespace pellix::app {

SettingsStore SettingsStore::suite(const QString& name) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return SettingsStore(QDir(folder).filePath(name + ".json"));
}

SettingsStore::SettingsStore(QString path) : path_(std::move(path)) {}

QJsonObject SettingsStore::read() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // A damaged file reads as no choices at all: every key then takes its documented default.
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  return document.isObject() ? document.object() : QJsonObject{};
}

void SettingsStore::write(const QJsonObject& object) const {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
  file.commit();
}

QJsonValue SettingsStore::value(const QString& key) const {
  return read().value(key);
}

std::optional<QString> SettingsStore::string(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

std::optional<QStringList> SettingsStore::string_list(const QString& key) const {
  const QJsonValue v = value(key);
  if (!v.isArray()) return std::nullopt;
  QStringList list;
  for (const QJsonValue& entry : v.toArray()) {
    if (!entry.isString()) return std::nullopt;
    list.push_back(entry.toString());
  }
  return list;
}

void SettingsStore::set(const QString& key, const QJsonValue& v) {
  QJsonObject object = read();
  if (object.value(key) == v) return;
  object.insert(key, v);
  write(object);
}

void SettingsStore::remove(const QString& key) {
  QJsonObject object = read();
  if (!object.contains(key)) return;
  object.remove(key);
  write(object);
}

}  // namespace pellix::app
