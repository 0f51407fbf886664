// The updater over a local HTTP server: which feeds and addresses it accepts, that only a release
// signed by the configured key is ever written, and that the write waits for an idle application.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "app/localization.h"
#include "capture/testing/event_loop.h"
#include "models/feed_updater.h"

namespace pellix::app {
namespace {

// Answers GET <path> with the body set for it, 404 for anything else; one request at a time.
// "/stall" is never answered while the server runs.
class HttpServer {
 public:
  HttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  void set(const std::string& path, QByteArray body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
  }
  QUrl url(const std::string& path) const {
    return QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port_) + path));
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      ++requests_;
      const std::size_t start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      while (path == "/stall" && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      QByteArray answer;
      {
        std::lock_guard lock(mutex_);
        const auto found = bodies_.find(path);
        const QByteArray body = found == bodies_.end() ? QByteArray() : found->second;
        answer = (found == bodies_.end() ? QByteArray("HTTP/1.1 404 Not Found\r\n")
                                         : QByteArray("HTTP/1.1 200 OK\r\n")) +
                 "Content-Length: " + QByteArray::number(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body;
      }
      for (qsizetype sent = 0; sent < answer.size();) {
        const ssize_t wrote = write(client, answer.constData() + sent,
                                    static_cast<std::size_t>(answer.size() - sent));
        if (wrote <= 0) break;
        sent += wrote;
      }
      close(client);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, QByteArray> bodies_;
  std::thread thread_;
};

// An Ed25519 key pair made for the test.
class SigningKey {
 public:
  SigningKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY_keygen(context.get(), &key_);
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  QByteArray public_key() const {
    QByteArray raw(32, '\0');
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &length);
    return raw;
  }
  QByteArray sign(const QByteArray& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_);
    QByteArray signature(64, '\0');
    std::size_t length = 64;
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(data.constData()),
                   static_cast<std::size_t>(data.size()));
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

QByteArray feed_of(const QString& version, const QString& url, qint64 length,
                   const QByteArray& signature) {
  return QStringLiteral(R"({"items": [{"version": "%1", "url": "%2", "length": %3,
                          "ed25519_signature": "%4"}]})")
      .arg(version, url)
      .arg(length)
      .arg(QString::fromLatin1(signature.toBase64()))
      .toUtf8();
}

template <class Done>
bool wait_until(Done done) {
  for (int i = 0; i < 200 && !done(); ++i) testing::pass_time(std::chrono::milliseconds(25));
  return done();
}

TEST(UpdateFeed, OnlyHttpsOrThisComputersHttpAddressesAreRead) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case kCases[] = {
      {"https://updates.example.com/feed.json", true},
      {"http://127.0.0.1:8000/feed.json", true},
      {"http://localhost/feed.json", true},
      {"http://[::1]:9/feed", true},
      {"http://updates.example.com/feed.json", false},
      {"file:///usr/bin/pellix", false},
      {"ftp://updates.example.com/feed.json", false},
      {"https://user:secret@updates.example.com/feed.json", false},
      {"feed.json", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(allowed_update_url(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;
  }
}

TEST(UpdateFeed, TheNewestItemAboveTheRunningVersionIsOfferedAndABadItemFailsTheFeed) {
  const QUrl feed_url("https://updates.example.com/dev/feed.json");
  const QString signature = QString::fromLatin1(QByteArray(64, 'x').toBase64());
  const auto item = [&](const char* version, const char* url, const char* length,
                        const QString& sig) {
    return QStringLiteral(R"({"version": "%1", "url": "%2", "length": %3, "ed25519_signature": "%4"})")
        .arg(QLatin1String(version), QLatin1String(url), QLatin1String(length), sig);
  };
  struct Case {
    QString feed;
    std::optional<QString> offered;  // the version offered; none for no update
    bool fails;
    const char* failure = nullptr;  // the Account table's text of the failure
  };
  const Case kCases[] = {
      {QStringLiteral(R"({"items": [%1, %2, %3]})")
           .arg(item("1.2.0", "p-1.2.0", "10", signature), item("1.10.0", "p-1.10", "10", signature),
                item("0.9.0", "p-0.9", "10", signature)),
       QStringLiteral("1.10.0"), false},
      {QStringLiteral(R"({"items": [%1]})").arg(item("0.1.0", "p", "10", signature)), std::nullopt,
       false},
      {QStringLiteral(R"({"items": []})"), std::nullopt, false},
      {QStringLiteral(R"({"items": [%1]})").arg(item("1.2.x", "p", "10", signature)), {}, true, "itemVersion"},
      {QStringLiteral(R"({"items": [%1]})").arg(item("1.2.0", "http://evil.example.com/p", "10", signature)), {}, true, "itemAddress"},
      {QStringLiteral(R"({"items": [%1]})").arg(item("1.2.0", "p", "0", signature)), {}, true, "itemLength"},
      {QStringLiteral(R"({"items": [%1]})").arg(item("1.2.0", "p", "10.5", signature)), {}, true, "itemLength"},
      {QStringLiteral(R"({"items": [%1]})").arg(item("1.2.0", "p", "10", QString::fromLatin1(QByteArray(63, 'x').toBase64()))), {}, true, "itemSignature"},
      {QStringLiteral(R"({"items": [7]})"), {}, true, "itemNotObject"},
      {QStringLiteral(R"({"items": {}})"), {}, true, "feedNoItems"},
      {QStringLiteral("not json"), {}, true, "feedNotObject"},
  };
  for (const Case& c : kCases) {
    const auto newest = newest_update(c.feed.toUtf8(), QVersionNumber(0, 1, 0), feed_url);
    ASSERT_EQ(!newest, c.fails) << c.feed.toStdString();
    if (c.fails) {
      // Our own words, in the window's language, and a text of each of its tables.
      const QString key = QStringLiteral("updater.failure.") + QLatin1String(c.failure);
      EXPECT_EQ(newest.error(), localized(text_ref("Account", key))) << c.feed.toStdString();
      EXPECT_TRUE(has_text("Account", key, DisplayLanguage::english));
      EXPECT_TRUE(has_text("Account", key, DisplayLanguage::japanese));
      continue;
    }
    EXPECT_EQ(newest->has_value(), c.offered.has_value()) << c.feed.toStdString();
    if (*newest && c.offered) {
      EXPECT_EQ((*newest)->version.toString(), *c.offered);
      EXPECT_EQ((*newest)->url, QUrl("https://updates.example.com/dev/p-1.10"));
    }
  }
}

TEST(UpdateFeed, OnlyTheSignatureOfTheSameBytesByTheConfiguredKeyVerifies) {
  const SigningKey key;
  const SigningKey other;
  const QByteArray release("the new application");
  const QByteArray signature = key.sign(release);
  QByteArray changed = release;
  changed[0] = 'T';
  EXPECT_TRUE(verify_update_signature(release, signature, key.public_key()));
  EXPECT_FALSE(verify_update_signature(changed, signature, key.public_key()));
  EXPECT_FALSE(verify_update_signature(release, signature, other.public_key()));
  EXPECT_FALSE(verify_update_signature(release, signature.left(63), key.public_key()));
  EXPECT_FALSE(verify_update_signature(release, signature, key.public_key().left(31)));
}

TEST(UpdateFeed, ACancelledTransferEndsWithoutWaitingForTheServer) {
  HttpServer server;
  std::atomic<bool> cancelled{false};
  std::expected<QByteArray, QString> result;
  const auto begun = std::chrono::steady_clock::now();
  std::thread transfer([&] { result = http_get(server.url("/stall"), 1000, &cancelled); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancelled = true;
  transfer.join();
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

class RecordingPresenter : public UpdatePresenter {
 public:
  void show_up_to_date() override { ++up_to_date; }
  void ask_to_install(const QString& version, std::function<void(bool)> answer) override {
    offered = version;
    answer(install);
  }
  void show_failure(const PresentationIssue& issue) override { failures.push_back(issue); }

  bool install = true;
  int up_to_date = 0;
  QString offered;
  std::vector<PresentationIssue> failures;
};

class FeedUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::core_application();
    install_path_ = dir_.filePath("pellix");
    QFile old(install_path_);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the running application");
  }

  // Starts the controller over a feed offering 1.0.0 of `release`, signed as `signed_bytes`.
  void start(const QByteArray& release, const QByteArray& signed_bytes) {
    server_.set("/release", release);
    server_.set("/feed.json", feed_of("1.0.0", "release", release.size(), key_.sign(signed_bytes)));
    controller_.start([this] { return activity_; }, bridge::AppEnvironment::dev,
                      {server_.url("/feed.json").toString(),
                       QString::fromLatin1(key_.public_key().toBase64())});
    ASSERT_TRUE(controller_.is_available());
  }
  QByteArray installed() const {
    QFile file(install_path_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir dir_;
  QString install_path_;
  HttpServer server_;
  SigningKey key_;
  RecordingPresenter presenter_;
  UpdateActivity activity_{true, false, false, false, 0U, 0U};
  int relaunches_ = 0;
  UpdateController controller_{[this](UpdateController& delegate) {
    FeedUpdaterConfig config{QUrl(), key_.public_key(), QVersionNumber(0, 1, 0), install_path_,
                             [this] { ++relaunches_; }};
    config.feed_url = server_.url("/feed.json");
    return std::make_unique<FeedUpdater>(config, presenter_, delegate);
  }};
};

TEST_F(FeedUpdaterTest, ASignedReleaseReplacesTheApplicationAndRelaunchesItOnce) {
  const QByteArray release("the new application, version 1.0.0");
  start(release, release);
  controller_.check_for_updates();
  ASSERT_TRUE(wait_until([&] { return installed() == release; }));
  EXPECT_EQ(presenter_.offered, "1.0.0");
  EXPECT_TRUE(presenter_.failures.empty());
  EXPECT_EQ(relaunches_, 1);
  EXPECT_TRUE(QFileInfo(install_path_).isExecutable());
  EXPECT_FALSE(controller_.installing());  // the cycle ended
}

TEST_F(FeedUpdaterTest, AReleaseNotSignedByTheConfiguredKeyIsNeverWritten) {
  const QByteArray release("a replaced application");
  start(release, QByteArray("what was signed"));
  controller_.check_for_updates();
  ASSERT_TRUE(wait_until([&] { return !presenter_.failures.empty(); }));
  EXPECT_EQ(presenter_.failures[0].message, text_ref("Account", "updater.failed"));
  EXPECT_EQ(presenter_.failures[0].details,
            localized(text_ref("Account", "updater.failure.signatureMismatch")));
  EXPECT_EQ(installed(), "the running application");
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"pellix"});
}

TEST_F(FeedUpdaterTest, TheInstallWaitsUntilTheRecordingHasEnded) {
  const QByteArray release("the new application");
  start(release, release);
  activity_.is_capturing = true;
  controller_.check_for_updates();
  ASSERT_TRUE(wait_until([&] { return controller_.has_postponed(); }));
  testing::pass_time(std::chrono::milliseconds(1200));
  EXPECT_EQ(installed(), "the running application");
  activity_.is_capturing = false;
  ASSERT_TRUE(wait_until([&] { return installed() == release; }));
  EXPECT_EQ(relaunches_, 1);
}

TEST_F(FeedUpdaterTest, NoNewerReleaseOrADeclinedOneLeavesTheApplicationAlone) {
  const QByteArray release("the new application");
  start(release, release);
  presenter_.install = false;
  controller_.check_for_updates();
  ASSERT_TRUE(wait_until([&] { return presenter_.offered == "1.0.0"; }));
  testing::pass_time(std::chrono::milliseconds(100));
  server_.set("/feed.json", feed_of("0.1.0", "release", release.size(), key_.sign(release)));
  controller_.check_for_updates();
  ASSERT_TRUE(wait_until([&] { return presenter_.up_to_date == 1; }));
  EXPECT_EQ(installed(), "the running application");
  EXPECT_EQ(relaunches_, 0);
  EXPECT_EQ(server_.requests(), 2);  // the declined release was never downloaded
}

}  // namespace
}  // namespace pellix::app
