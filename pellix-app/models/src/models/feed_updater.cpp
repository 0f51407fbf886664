#include "models/feed_updater.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include "app/localization.h"

namespace pellix::app {
namespace {

TextRef failure_headline() { return text_ref("Account", "updater.failed"); }

// The updater's own words for what went wrong, in the window's language (a check runs only once
// the window is up); libcurl's and the file system's words stay their own.
QString update_failure(const char* reason, QStringList arguments = {}) {
  return localized(text_ref("Account", QStringLiteral("updater.failure.") + QLatin1String(reason),
                            std::move(arguments)));
}

bool loopback(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

std::expected<UpdateItem, QString> read_item(const QJsonValue& value, const QUrl& feed_url) {
  if (!value.isObject()) return std::unexpected(update_failure("itemNotObject"));
  const QJsonObject object = value.toObject();
  UpdateItem item;
  const QString version = object.value("version").toString();
  qsizetype parsed = 0;
  item.version = QVersionNumber::fromString(version, &parsed);
  if (version.isEmpty() || item.version.isNull() || parsed != version.size()) {
    return std::unexpected(update_failure("itemVersion"));
  }
  const QJsonValue address = object.value("url");
  item.url = feed_url.resolved(QUrl(address.toString()));
  if (!address.isString() || !allowed_update_url(item.url)) {
    return std::unexpected(update_failure("itemAddress"));
  }
  const QJsonValue length = object.value("length");
  const double bytes = length.toDouble(-1);
  if (!length.isDouble() || bytes < 1 || bytes > static_cast<double>(kMaxUpdateBytes) ||
      bytes != static_cast<double>(static_cast<qint64>(bytes))) {
    return std::unexpected(update_failure("itemLength"));
  }
  item.length = static_cast<qint64>(bytes);
  const auto signature = QByteArray::fromBase64Encoding(
      object.value("ed25519_signature").toString().toLatin1(),
      QByteArray::AbortOnBase64DecodingErrors);
  if (!signature || signature.decoded.size() != 64) {
    return std::unexpected(update_failure("itemSignature"));
  }
  item.signature = signature.decoded;
  return item;
}

std::size_t append_limited(char* data, std::size_t size, std::size_t count, void* target) {
  auto* sink = static_cast<std::pair<QByteArray*, qint64>*>(target);
  const std::size_t bytes = size * count;
  if (sink->first->size() + static_cast<qint64>(bytes) > sink->second) return 0;  // aborts
  sink->first->append(data, static_cast<qsizetype>(bytes));
  return bytes;
}

int stop_when_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled && static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

}  // namespace

bool allowed_update_url(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  return url.scheme() == QLatin1String("http") && loopback(url.host());
}

std::expected<std::optional<UpdateItem>, QString> newest_update(const QByteArray& feed,
                                                                const QVersionNumber& current,
                                                                const QUrl& feed_url) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(feed, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return std::unexpected(update_failure("feedNotObject"));
  }
  const QJsonValue items = document.object().value("items");
  if (!items.isArray()) return std::unexpected(update_failure("feedNoItems"));
  std::optional<UpdateItem> newest;
  for (const QJsonValue& value : items.toArray()) {
    auto item = read_item(value, feed_url);
    if (!item) return std::unexpected(item.error());
    if (item->version <= current) continue;
    if (!newest || item->version > newest->version) newest = std::move(*item);
  }
  return newest;
}

bool verify_update_signature(const QByteArray& data, const QByteArray& signature,
                             const QByteArray& public_key) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.constData()),
                                  32),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(),
                          reinterpret_cast<const unsigned char*>(signature.constData()),
                          static_cast<std::size_t>(signature.size()),
                          reinterpret_cast<const unsigned char*>(data.constData()),
                          static_cast<std::size_t>(data.size())) == 1;
}

std::expected<QByteArray, QString> http_get(const QUrl& url, qint64 max_bytes,
                                            const std::atomic<bool>* cancelled) {
  if (!allowed_update_url(url)) return std::unexpected(update_failure("addressNotAllowed"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(update_failure("noHttpClient"));
  QByteArray body;
  std::pair<QByteArray*, qint64> sink{&body, max_bytes};
  const QByteArray address = url.toEncoded();
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, address.constData());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);
  // A transfer that stalls for a minute ends.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_limited);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_when_cancelled);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancelled));
  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_WRITE_ERROR && body.size() >= max_bytes) {
    return std::unexpected(update_failure("tooLarge"));
  }
  if (result != CURLE_OK) return std::unexpected(QString::fromUtf8(curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return std::unexpected(update_failure("httpStatus", {QString::number(status)}));
  }
  return body;
}

FeedUpdater::FeedUpdater(FeedUpdaterConfig config, UpdatePresenter& presenter,
                         UpdateController& delegate)
    : config_(std::move(config)), presenter_(presenter), delegate_(delegate) {}

FeedUpdater::~FeedUpdater() { cancelled_->store(true); }

bool FeedUpdater::start() {
  return allowed_update_url(config_.feed_url) && config_.public_key.size() == 32 &&
         !config_.current_version.isNull() && !config_.install_path.isEmpty();
}

void FeedUpdater::check_for_updates() {
  if (busy_) return;
  busy_ = true;
  check(QPointer<FeedUpdater>(this));
}

QCoro::Task<> FeedUpdater::check(QPointer<FeedUpdater> self) {
  const QUrl feed_url = self->config_.feed_url;
  auto fetching = QtConcurrent::run([feed_url, cancelled = self->cancelled_] {
    return http_get(feed_url, kMaxFeedBytes, cancelled.get());
  });
  std::expected<QByteArray, QString> feed = co_await fetching;
  if (!self) co_return;
  if (!feed) {
    self->fail(feed.error());
    co_return;
  }
  auto newest = newest_update(*feed, self->config_.current_version, feed_url);
  if (!newest) {
    self->fail(newest.error());
    co_return;
  }
  if (!*newest) {
    self->presenter_.show_up_to_date();
    self->finish();
    co_return;
  }
  const UpdateItem item = **newest;
  self->presenter_.ask_to_install(item.version.toString(), [self, item](bool install) {
    if (!self) return;
    if (install) {
      download(self, item);
    } else {
      self->finish();
    }
  });
}

QCoro::Task<> FeedUpdater::download(QPointer<FeedUpdater> self, UpdateItem item) {
  const QUrl url = item.url;
  const qint64 limit = item.length;
  auto fetching = QtConcurrent::run([url, limit, cancelled = self->cancelled_] {
    return http_get(url, limit, cancelled.get());
  });
  std::expected<QByteArray, QString> release = co_await fetching;
  if (!self) co_return;
  if (!release) {
    self->fail(release.error());
    co_return;
  }
  // Nothing is written before the release is known to be the signed one.
  if (release->size() != item.length ||
      !verify_update_signature(*release, item.signature, self->config_.public_key)) {
    self->fail(update_failure("signatureMismatch"));
    co_return;
  }
  const QByteArray verified = *std::move(release);
  // The controller installs now when the application is idle, or later once it is.
  const bool postponed = self->delegate_.postpone_relaunch([self, verified] {
    if (self) self->install_and_relaunch(verified);
  });
  if (!postponed) self->install_and_relaunch(verified);
}

void FeedUpdater::install_and_relaunch(const QByteArray& release) {
  // Written beside the executable and renamed over it, so a crash leaves the old or the new one.
  QSaveFile file(config_.install_path);
  file.setDirectWriteFallback(false);
  const bool written = file.open(QIODevice::WriteOnly) && file.write(release) == release.size() &&
                       file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther) &&
                       file.commit();
  if (!written) {
    fail(file.errorString());
    return;
  }
  if (delegate_.allows_relaunch() && config_.relaunch) config_.relaunch();
  finish();
}

void FeedUpdater::fail(const QString& details) {
  presenter_.show_failure(PresentationIssue::with_code(failure_headline(), details));
  finish();
}

void FeedUpdater::finish() {
  busy_ = false;
  delegate_.finish_update_cycle();
}

}  // namespace pellix::app

#include "moc_feed_updater.cpp"
