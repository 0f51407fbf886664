#pragma once

// One running application per library and user. The first start of a library takes a lock in
// the user's runtime folder and listens on a local socket beside it; a later start on the same
// library hands its activation (the desktop's activation token, where it got one) to that
// instance, which brings its window forward, and ends. The name is the library's: starts on
// different libraries (PELLIX_DATA_DIR) run side by side, as their engines can, while two on one
// library could only refuse each other.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <string_view>

namespace pellix::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Start {
    // This process holds the library's name and answers later starts.
    first,
    // The running instance took the start over: this process ends.
    handed_over,
    // An instance holds the name but did not take the start over (problem() says why): the
    // start goes on, and the library's own lock decides whether it opens.
    not_answered,
    // The name could not be claimed (problem() says why): the start goes on unguarded.
    unguarded,
  };

  SingleInstance(const std::filesystem::path& library, std::string_view identity);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the name, or hands `token` over to the instance that holds it.
  Start start(const QString& token);
  const QString& problem() const { return problem_; }
  // The window has closed: a request that comes now, or one still waiting from before, would
  // bring back a window whose engine is already shut down, and the quit would never end. The
  // name is given up, so a start from here on becomes the next instance.
  void stop_answering();

 signals:
  // A later start asked for the window, with its activation token (empty when it had none).
  void activation_requested(const QString& token);

 private:
  void answer(class QLocalSocket* socket);

  QString path_;
  QString problem_;
  int lock_fd_ = -1;
  bool answering_ = true;
  QLocalServer server_;
};

}  // namespace pellix::app
