#pragma once

// The application's own updater: it reads a JSON feed at the configured address, offers the
// newest release above the running version, downloads it and checks its Ed25519 signature
// against the configured public key before anything is written. The verified file replaces the
// application's executable in one atomic rename, and only when the update controller lets it.
//
// Feed: {"items": [{"version": "1.2.0", "url": "pellix-1.2.0", "length": 123,
//                   "ed25519_signature": "<Base64 of 64 bytes>"}]}; a relative url is read
// against the feed's address. The signature covers the whole downloaded file.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVersionNumber>
#include <QCoro/QCoroTask>

#include "models/presentation_issue.h"
#include "models/update_controller.h"

namespace pellix::app {

// The largest feed and release the updater reads.
inline constexpr qint64 kMaxFeedBytes = 1 << 20;
inline constexpr qint64 kMaxUpdateBytes = 512LL << 20;

struct UpdateItem {
  QVersionNumber version;
  QUrl url;
  qint64 length = 0;
  QByteArray signature;  // 64 bytes
  bool operator==(const UpdateItem&) const = default;
};

// An address the updater may read: https, or http to this computer only.
bool allowed_update_url(const QUrl& url);
// The newest item above `current`, none when there is none; a feed that is not the form above
// (or an item with a bad version, address, length or signature) fails whole.
std::expected<std::optional<UpdateItem>, QString> newest_update(const QByteArray& feed,
                                                                const QVersionNumber& current,
                                                                const QUrl& feed_url);
// Whether `signature` is the Ed25519 signature of `data` by the 32-byte `public_key`.
bool verify_update_signature(const QByteArray& data, const QByteArray& signature,
                             const QByteArray& public_key);
// A blocking GET of at most `max_bytes` (run it on a pool thread); only allowed addresses, and
// redirects only to https. It gives up soon after `cancelled` is set.
std::expected<QByteArray, QString> http_get(const QUrl& url, qint64 max_bytes,
                                            const std::atomic<bool>* cancelled = nullptr);

// The updater's own interface, shown by the views.
class UpdatePresenter {
 public:
  virtual ~UpdatePresenter() = default;
  virtual void show_up_to_date() = 0;
  // The answer comes once: true installs.
  virtual void ask_to_install(const QString& version, std::function<void(bool)> answer) = 0;
  virtual void show_failure(const PresentationIssue& issue) = 0;
};

struct FeedUpdaterConfig {
  QUrl feed_url;
  QByteArray public_key;  // the 32 raw bytes
  QVersionNumber current_version;
  QString install_path;  // the executable an update replaces
  std::function<void()> relaunch;
};

class FeedUpdater : public QObject, public UpdaterFramework {
  Q_OBJECT

 public:
  FeedUpdater(FeedUpdaterConfig config, UpdatePresenter& presenter, UpdateController& delegate);
  // A transfer still running gives up, so quitting never waits for it.
  ~FeedUpdater() override;

  // False when the configuration cannot work: a feed address that is not allowed, a key that is
  // not 32 bytes, no version or no install path.
  bool start() override;
  // A second check while one runs does nothing.
  void check_for_updates() override;
  bool is_busy() const { return busy_; }

 private:
  static QCoro::Task<> check(QPointer<FeedUpdater> self);
  static QCoro::Task<> download(QPointer<FeedUpdater> self, UpdateItem item);
  void install_and_relaunch(const QByteArray& release);
  void fail(const QString& details);
  void finish();

  FeedUpdaterConfig config_;
  UpdatePresenter& presenter_;
  UpdateController& delegate_;
  bool busy_ = false;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace pellix::app
