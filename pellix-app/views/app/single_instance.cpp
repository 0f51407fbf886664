#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace pellix::app {
namespace {

// A start asks with one line and the instance answers with one: "activate <token>", "ok".
constexpr QByteArrayView kActivate = "activate ";
constexpr QByteArrayView kAnswered = "ok\n";
// An activation token is a short printable word; anything longer is no start of ours.
constexpr qsizetype kLongestRequest = 4096;
// How long a start waits for the instance: one that is still building its window takes a
// moment to listen, one that does not answer in this time is taken for stuck.
constexpr int kAnswerMs = 5000;

QString instance_name(const std::filesystem::path& library, std::string_view identity) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(library, error);
  if (error) resolved = std::filesystem::absolute(library, error);
  const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(resolved.string()),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(16);
  return QString::fromUtf8(identity.data(), static_cast<qsizetype>(identity.size())) +
         QLatin1Char('-') + QString::fromLatin1(digest);
}

bool printable(QByteArrayView word) {
  for (const char c : word) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// The peer is this user: the runtime folder is the user's alone, and this says so again for a
// folder made elsewhere.
bool same_user(qintptr descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == getuid();
}

}  // namespace

SingleInstance::SingleInstance(const std::filesystem::path& library, std::string_view identity) {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!runtime.isEmpty()) path_ = QDir(runtime).filePath(instance_name(library, identity));
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_.nextPendingConnection()) answer(socket);
  });
}

SingleInstance::~SingleInstance() { stop_answering(); }

void SingleInstance::stop_answering() {
  answering_ = false;
  server_.close();
  for (QLocalSocket* socket : findChildren<QLocalSocket*>()) socket->abort();
  if (lock_fd_ >= 0) close(lock_fd_);
  lock_fd_ = -1;
}

SingleInstance::Start SingleInstance::start(const QString& token) {
  if (path_.isEmpty()) {
    problem_ = QStringLiteral("no runtime folder");
    return Start::unguarded;
  }
  // The lock decides which start answers: a socket alone could be one a crashed instance left,
  // and two starts at once could each take the other's for that.
  const QByteArray lock = QFile::encodeName(path_ + QStringLiteral(".lock"));
  lock_fd_ = open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    problem_ = QString::fromLocal8Bit(strerror(errno));
    return Start::unguarded;
  }
  if (flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    QLocalServer::removeServer(path_);
    if (server_.listen(path_)) return Start::first;
    problem_ = server_.errorString();
    return Start::unguarded;
  }
  close(lock_fd_);
  lock_fd_ = -1;

  QElapsedTimer waited;
  waited.start();
  QLocalSocket socket;
  QString failure;
  while (true) {
    socket.connectToServer(path_);
    if (socket.waitForConnected(kAnswerMs)) break;
    failure = socket.errorString();
    // The instance holds the lock a moment before it listens.
    if (waited.elapsed() >= kAnswerMs) {
      problem_ = failure;
      return Start::not_answered;
    }
    QThread::msleep(50);
  }
  const QByteArray request = kActivate.toByteArray() + token.toUtf8() + '\n';
  socket.write(request);
  QByteArray answered;
  while (socket.waitForReadyRead(
      static_cast<int>(std::max<qint64>(1, kAnswerMs - waited.elapsed())))) {
    answered += socket.readAll();
    if (answered.contains('\n')) break;
  }
  if (answered == kAnswered) return Start::handed_over;
  problem_ = socket.error() == QLocalSocket::UnknownSocketError ? QStringLiteral("no answer")
                                                                : socket.errorString();
  return Start::not_answered;
}

void SingleInstance::answer(QLocalSocket* socket) {
  socket->setParent(this);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (!same_user(socket->socketDescriptor())) {
    socket->abort();
    return;
  }
  // A start that connects and never asks is dropped.
  QTimer::singleShot(kAnswerMs, socket, [socket] { socket->abort(); });
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
    if (!answering_) return;
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() > kLongestRequest) socket->abort();
      return;
    }
    QByteArray line = socket->readLine(kLongestRequest + 1);
    if (!line.endsWith('\n') || !line.chopped(1).startsWith(kActivate) ||
        !printable(QByteArrayView(line).sliced(kActivate.size()).chopped(1))) {
      socket->abort();
      return;
    }
    line.chop(1);
    emit activation_requested(QString::fromLatin1(line.sliced(kActivate.size())));
    socket->write(kAnswered.data(), kAnswered.size());
    socket->disconnectFromServer();
  });
}

}  // namespace pellix::app

#include "moc_single_instance.cpp"
