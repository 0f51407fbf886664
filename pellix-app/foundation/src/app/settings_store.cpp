#include "app/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>

namespace pellix::app {

struct SettingsStore::Shared {
  std::mutex mutex;
  std::vector<SettingsProblem> pending;
  bool unreadable_reported = false;
  bool unwritable_reported = false;
  std::function<void()> handler;
};

namespace {

SettingsDetail own_detail(const char* key) {
  return {QString(), text_ref(QStringLiteral("Settings"), QString::fromLatin1(key))};
}
// The details of a save refused because the file on disk could not be read.
constexpr char kLeftUnread[] = "settingsFile.detail.leftUnread";
// The details of a file that parses but holds no object of choices (an array, a bare value).
constexpr char kNotAnObject[] = "settingsFile.detail.notAnObject";

QString errno_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Writes `bytes` to a staging file beside `path`, syncs it, renames it over `path` and syncs the
// folder. Every byte is checked: a full disk often first shows as a short write, which a
// buffered writer can take for success and then rename a cut-off file into place.
std::expected<void, QString> replace_whole(const QString& path, const QByteArray& bytes) {
  const QFileInfo target(path);
  const QByteArray folder = QFile::encodeName(target.absolutePath());
  QByteArray staging = QFile::encodeName(target.absolutePath() + QStringLiteral("/.") +
                                         target.fileName() + QStringLiteral(".XXXXXX"));
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int error) -> std::expected<void, QString> {
    if (fd >= 0) ::close(fd);
    ::unlink(staging.constData());
    return std::unexpected(errno_text(error));
  };
  struct stat existing {};
  const QByteArray name = QFile::encodeName(path);
  ::fchmod(fd, ::stat(name.constData(), &existing) == 0 ? existing.st_mode & 07777 : 0644);
  for (qsizetype written = 0; written < bytes.size();) {
    const ssize_t n =
        ::write(fd, bytes.constData() + written, static_cast<std::size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    written += n;
  }
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(staging.constData(), name.constData()) != 0) return fail(errno);
  // The rename lasts only once the folder's entry is on disk as well.
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(errno_text(errno));
  const int synced = ::fsync(dir);
  const int error = errno;
  ::close(dir);
  if (synced != 0) return std::unexpected(errno_text(error));
  return {};
}

// Moves the file at `path` to "<name>.damaged-<time>", with a count added when that name is
// taken: an earlier kept copy is never replaced (the rename refuses an existing target).
std::optional<QString> set_aside(const QString& path) {
  const QString stem = path + QStringLiteral(".damaged-") +
                       QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  for (int count = 1; count < 1000; ++count) {
    const QString kept = count == 1 ? stem : stem + QLatin1Char('-') + QString::number(count);
    if (QFile::exists(kept)) continue;
    if (QFile::rename(path, kept)) return kept;
    if (!QFile::exists(path)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

SettingsStore SettingsStore::suite(const QString& name) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return SettingsStore(QDir(folder).filePath(name + ".json"));
}

SettingsStore::SettingsStore(QString path)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

void SettingsStore::report(SettingsProblem problem) const {
  std::function<void()> handler;
  {
    const std::scoped_lock lock(shared_->mutex);
    // A damaged file is gone once reported; the other two would repeat at every read or save.
    bool* reported = nullptr;
    if (problem.kind == SettingsProblem::Kind::unreadable) reported = &shared_->unreadable_reported;
    if (problem.kind == SettingsProblem::Kind::unwritable) reported = &shared_->unwritable_reported;
    if (reported && std::exchange(*reported, true)) return;
    shared_->pending.push_back(std::move(problem));
    handler = shared_->handler;
  }
  if (handler) handler();
}

std::vector<SettingsProblem> SettingsStore::take_problems() const {
  const std::scoped_lock lock(shared_->mutex);
  return std::exchange(shared_->pending, {});
}

void SettingsStore::on_problem(std::function<void()> handler) const {
  const std::scoped_lock lock(shared_->mutex);
  shared_->handler = std::move(handler);
}

SettingsStore::Contents SettingsStore::read() const {
  QFile file(path_);
  if (!file.exists()) return {};
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
  if (!file.isOpen() || file.error() != QFileDevice::NoError) {
    // Not damage: the choices may all be there, so the defaults are used without touching them.
    report({SettingsProblem::Kind::unreadable, path_, {file.errorString(), std::nullopt}});
    return {{}, false};
  }
  file.close();
  {
    const std::scoped_lock lock(shared_->mutex);
    shared_->unreadable_reported = false;
  }
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (document.isObject()) return {document.object(), true};
  const SettingsDetail detail = error.error != QJsonParseError::NoError
                                    ? SettingsDetail{error.errorString(), std::nullopt}
                                    : own_detail(kNotAnObject);
  const std::optional<QString> kept = set_aside(path_);
  if (!kept) {
    // Without a kept copy, writing would destroy the only one.
    report({SettingsProblem::Kind::unreadable, path_, detail});
    return {{}, false};
  }
  report({SettingsProblem::Kind::damaged, *kept, detail});
  return {};
}

std::expected<void, SettingsDetail> SettingsStore::write(const Contents& contents) const {
  // The unreadable file's own report already says that changes are not saved.
  if (!contents.writable) return std::unexpected(own_detail(kLeftUnread));
  auto failed = [this](QString words) -> std::expected<void, SettingsDetail> {
    SettingsDetail detail{std::move(words), std::nullopt};
    report({SettingsProblem::Kind::unwritable, path_, detail});
    return std::unexpected(std::move(detail));
  };
  QDir().mkpath(QFileInfo(path_).absolutePath());
  if (auto written =
          replace_whole(path_, QJsonDocument(contents.object).toJson(QJsonDocument::Indented));
      !written) {
    return failed(written.error());
  }
  const std::scoped_lock lock(shared_->mutex);
  shared_->unwritable_reported = false;
  return {};
}

QJsonValue SettingsStore::value(const QString& key) const { return read().object.value(key); }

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

std::expected<void, SettingsDetail> SettingsStore::set(const QString& key, const QJsonValue& v) {
  Contents contents = read();
  if (contents.writable && contents.object.value(key) == v) return {};
  contents.object.insert(key, v);
  return write(contents);
}

std::expected<void, SettingsDetail> SettingsStore::remove(const QString& key) {
  Contents contents = read();
  if (contents.writable && !contents.object.contains(key)) return {};
  contents.object.remove(key);
  return write(contents);
}

}  // namespace pellix::app
