#pragma once

// One request to the desktop portal (org.freedesktop.portal.*) and its answer. A portal method
// returns at once with the path of a Request object; the answer (the user's choice in the
// portal's dialog, or the portal's own failure) comes later as that object's Response signal.
// The call blocks its thread until then, running a local event loop so that the signal reaches
// it: call it off the GUI thread, from a thread of Qt's (a QThreadPool worker).

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/screen/screen_backend.h"

namespace pellix::platform::screen {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct PortalFailure {
  PortalFailure() = default;
  PortalFailure(bool declined_, std::string message_,
                std::optional<unsigned> response_ = std::nullopt)
      : declined(declined_), message(std::move(message_)), response(response_) {}
  // The user declined the portal's dialog (or the portal refused for them).
  bool declined = false;
  std::string message;
  // The Response code of a request the portal answered without success; none otherwise. What
  // a code means depends on the request: a cancel without any dialog shown is no refusal.
  std::optional<unsigned> response;
};

template <class T>
using PortalResult = std::expected<T, PortalFailure>;

inline constexpr const char* kPortalUnavailableText =
    "The desktop portal for screen capture is not available";
inline constexpr const char* kPortalFailedText = "The desktop portal could not share the screen";
inline constexpr const char* kPortalNoAnswerText = "The desktop portal did not answer";

// How long the portal's dialog may stay open before the request counts as unanswered.
inline constexpr std::chrono::minutes kPortalAnswerLimit{5};

// Calls `interface`.`method` on the portal with `arguments` followed by `options`, which gets a
// fresh handle_token, and waits for the Response. Success answers the response's results.
PortalResult<QVariantMap> portal_request(const QString& interface, const QString& method,
                                         QVariantList arguments, QVariantMap options,
                                         std::chrono::milliseconds limit = kPortalAnswerLimit);

// The portal interface's "version" property; 0 when the portal does not answer.
unsigned portal_interface_version(const QString& interface);
// A property of a portal interface; invalid when it does not answer.
QVariant portal_property(const QString& interface, const QString& name);
// Calls `changed` whenever the portal's name on the session bus gets or loses its owner, for as
// long as the returned watcher lives (on the calling thread).
std::unique_ptr<QObject> watch_portal(std::function<void()> changed);

// Receives one Response signal (moc needs it in a header).
class PortalResponseReceiver : public QObject {
  Q_OBJECT
 public:
  bool answered = false;
  unsigned code = 2;
  QVariantMap results;
 Q_SIGNALS:
  void received();
 public Q_SLOTS:
  void take(unsigned response, const QVariantMap& answer);
};

}  // namespace pellix::platform::screen
