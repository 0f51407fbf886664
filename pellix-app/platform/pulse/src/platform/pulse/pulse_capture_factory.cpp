/*
 * Lists the sound server's sources as sorted microphones, opens captures on a chosen source or on
 * the default sink's monitor, and passes server events to one registered callback. Each listing or
 * opening asks for the shared connection again, and the first step that fails ends the call with a
 * capture error. The watch needs two things that may come in either order, the callback from
 * watch_devices and the connection from a listing; the listener is added once both are known. The
 * mutex guards that pairing, and opening a device does not take it.
 */
#include "platform/pulse/pulse_capture_factory.h"

#include <algorithm>

#include <QString>

#include "app/localization.h"
#include "platform/pulse/pulse_capture.h"

namespace pellix::platform::pulse {

using app::capture_error;

namespace {

// Compares as a file browser does: digit runs by their value, the rest without regard to case.
int natural_compare(const QString& a, const QString& b) {
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      qsizetype i_end = i;
      qsizetype j_end = j;
      while (i_end < a.size() && a[i_end].isDigit()) ++i_end;
      while (j_end < b.size() && b[j_end].isDigit()) ++j_end;
      // Leading zeros aside, a longer run is the larger number.
      QStringView x = QStringView(a).mid(i, i_end - i);
      QStringView y = QStringView(b).mid(j, j_end - j);
      while (x.size() > 1 && x.front() == u'0') x = x.mid(1);
      while (y.size() > 1 && y.front() == u'0') y = y.mid(1);
      // With "USB 9" against "USB 10" the runs are one and two digits long, so 9 comes first. "07"
      // and "7" are both "7" by now and go on as equal.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c;
      // Each index skips its own whole run, zeros included, so the two may differ from here on.
      i = i_end;
      j = j_end;
      continue;
    }
    const int c = QString::compare(QString(a[i]), QString(b[j]), Qt::CaseInsensitive);
    if (c != 0) return c;
    ++i;
    ++j;
  }
  // One name has run out: the one with less left comes first. Comparing what is left, not whole
  // lengths, keeps "Mic 07" and "Mic 7" equal.
  return (a.size() - i) < (b.size() - j) ? -1 : ((a.size() - i) > (b.size() - j) ? 1 : 0);
}

}  // namespace

void sort_microphones(std::vector<app::MicrophoneDevice>& devices) {
  // Names that differ only in case or leading zeros compare equal, so the sort must be stable to
  // keep their order.
  std::stable_sort(devices.begin(), devices.end(),
                   [](const app::MicrophoneDevice& a, const app::MicrophoneDevice& b) {
                     if (a.is_default != b.is_default) return a.is_default;
                     return natural_compare(QString::fromStdString(a.name),
                                            QString::fromStdString(b.name)) < 0;
                   });
}

PulseCaptureFactory::~PulseCaptureFactory() {
  std::lock_guard lock(mutex_);
  unwatch_locked();
}

// The caller holds mutex_, which is thus taken before the main loop's lock. The callback runs with
// the latter held, so it must not call back into watch_devices or microphones.
void PulseCaptureFactory::unwatch_locked() {
  // Removing takes the main loop's lock, which every listener call holds: once it returns, no
  // call of the old function runs or comes.
  if (auto connection = watched_.lock(); connection && listener_ != 0) {
    connection->remove_listener(listener_);
  }
  watched_.reset();
  listener_ = 0;
}

void PulseCaptureFactory::watch_devices(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  // Taken before unwatch_locked clears watched_, so that a new callback can go onto the same
  // connection.
  auto connection = watched_.lock();
  unwatch_locked();
  // An empty function ends the watch. Each listener shares ownership of its function, so replacing
  // changed_ never destroys one still in use.
  changed_ = changed ? std::make_shared<const std::function<void()>>(std::move(changed)) : nullptr;
  if (connection && changed_) {
    listener_ = connection->add_listener(
        [changed = changed_](PulseEvent, std::uint32_t) { (*changed)(); });
    watched_ = connection;
  }
}

void PulseCaptureFactory::watch(const std::shared_ptr<PulseConnection>& connection) {
  std::lock_guard lock(mutex_);
  // Repeated listings on one connection must not add a listener each time.
  if (watched_.lock() == connection) return;
  unwatch_locked();
  if (!changed_) {
    // Remembered, so a watch that starts later follows this connection at once.
    watched_ = connection;
    return;
  }
  listener_ = connection->add_listener(
      [changed = changed_](PulseEvent, std::uint32_t) { (*changed)(); });
  watched_ = connection;
}

app::CaptureResult<std::vector<app::MicrophoneDevice>> PulseCaptureFactory::microphones() {
  auto connection = PulseConnection::shared();
  if (!connection) return std::unexpected(capture_error("audioDevices.listFailed", -connection.error()));
  // Watching starts before the list is read, so a source that comes during the reading still
  // triggers a call.
  watch(*connection);
  auto defaults = (*connection)->defaults();
  if (!defaults) return std::unexpected(capture_error("audioDevices.stateFailed", -defaults.error()));
  auto sources = (*connection)->sources();
  if (!sources) return std::unexpected(capture_error("audioDevices.readListFailed", -sources.error()));
  std::vector<app::MicrophoneDevice> devices;
  for (const SourceInfo& source : *sources) {
    if (source.is_monitor || source.name.starts_with(kOwnDevicePrefix)) continue;
    // When the default source is a monitor, no entry is marked as default and the names alone set
    // the order.
    devices.push_back({source.name, source.description, source.index,
                       source.name == defaults->default_source});
  }
  sort_microphones(devices);
  return devices;
}

app::CaptureResult<std::shared_ptr<app::CaptureDevice>> PulseCaptureFactory::make_microphone(
    const app::MicrophoneDevice& device) {
  auto connection = PulseConnection::shared();
  if (!connection) return std::unexpected(capture_error("audioDevices.stateFailed", -connection.error()));
  auto capture = PulseCapture::make(*connection, app::AudioSource::microphone, device.id, device.id,
                                    device.name);
  if (!capture) return std::unexpected(capture.error());
  return std::shared_ptr<app::CaptureDevice>(std::move(*capture));
}

app::CaptureResult<std::shared_ptr<app::CaptureDevice>> PulseCaptureFactory::make_system_audio() {
  auto connection = PulseConnection::shared();
  if (!connection) {
    return std::unexpected(capture_error("hardwareCapture.systemDeviceFailed", -connection.error()));
  }
  auto defaults = (*connection)->defaults();
  if (!defaults || defaults->default_sink.empty()) {
    // A server that answers but names no default sink has no error code of its own, so "no such
    // entity" stands in.
    return std::unexpected(capture_error("hardwareCapture.systemDeviceFailed",
                                         defaults ? -PA_ERR_NOENTITY : -defaults.error()));
  }
  auto monitor = (*connection)->monitor_of(defaults->default_sink);
  if (!monitor) {
    return std::unexpected(capture_error("hardwareCapture.systemDeviceFailed", -monitor.error()));
  }
  const std::string name = app::localized("Audio", "hardwareCapture.systemDeviceName").toStdString();
  auto capture = PulseCapture::make(*connection, app::AudioSource::system_audio, *monitor, *monitor,
                                    name, defaults->default_sink);
  if (!capture) return std::unexpected(capture.error());
  return std::shared_ptr<app::CaptureDevice>(std::move(*capture));
}

std::uint64_t PulseCaptureFactory::host_time_ns() const { return monotonic_ns(); }

}  // namespace pellix::platform::pulse
