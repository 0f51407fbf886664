#pragma once

// The application's user choices: one JSON file per environment suite, each value keeping its
// JSON type (a bool stays a bool, a string a string). Writes replace the file whole (a staging
// file in the same folder, synced, renamed over it, the folder synced), so a crash or a full disk
// leaves either the old or the new choices, never half of them.
//
// A file that exists but does not hold choices is set aside beside the new one, never
// overwritten: the user can still take their choices back from it. A file that cannot be read at
// all (no permission) is left as it is and no write replaces it.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "app/string_tables.h"

namespace pellix::app {

// Why the settings file could not be used, for the details of its notice: the system's own words,
// or ours, kept as a reference because the file is first read before the window's language is
// known.
struct SettingsDetail {
  QString system;
  std::optional<TextRef> own;

  QString text(DisplayLanguage language) const {
    return own ? resolve_text(*own, language) : system;
  }
  bool operator==(const SettingsDetail&) const = default;
};

struct SettingsProblem {
  enum class Kind : unsigned char {
    // The file did not hold choices; it was kept under `path` and the defaults apply.
    damaged,
    // The file at `path` could not be read; the defaults apply and nothing is written over it.
    unreadable,
    // A change could not be saved; the file at `path` keeps what it held before.
    unwritable,
  };
  Kind kind;
  QString path;
  // Shown as the details.
  SettingsDetail detail;

  bool operator==(const SettingsProblem&) const = default;
};

class SettingsStore {
 public:
  // The suite `name` under the XDG configuration folder.
  static SettingsStore suite(const QString& name);
  // A store backed by `path` (tests). Copies share what they have met (the problems and the
  // handler), so every model holding a copy reports into the same place.
  explicit SettingsStore(QString path);

  std::optional<QString> string(const QString& key) const;
  std::optional<QStringList> string_list(const QString& key) const;
  // The raw value, or undefined when the key is absent.
  QJsonValue value(const QString& key) const;

  // A failed save leaves the file as it was and is also recorded as a problem.
  std::expected<void, SettingsDetail> set(const QString& key, const QJsonValue& value);
  std::expected<void, SettingsDetail> remove(const QString& key);
  const QString& path() const { return path_; }

  // The problems met since the last call. A damaged file is reported once (it is gone after the
  // first read); an unreadable file and failing saves once each until a read or a save succeeds
  // again.
  std::vector<SettingsProblem> take_problems() const;
  // Called after each problem is recorded, on the thread that met it.
  void on_problem(std::function<void()> handler) const;

 private:
  struct Shared;
  struct Contents {
    QJsonObject object;
    // False when the file on disk must not be replaced.
    bool writable = true;
  };

  Contents read() const;
  std::expected<void, SettingsDetail> write(const Contents& contents) const;
  void report(SettingsProblem problem) const;

  QString path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pellix::app
