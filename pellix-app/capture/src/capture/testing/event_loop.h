#pragma once

// Running a test on the Qt event loop: one application object for the test program, a task run
// to its end, and real time passing while scripted devices are fed their tones every 10 ms.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <limits>

#include "capture/testing/fake_capture.h"

namespace pellix::app::testing {

inline QCoreApplication& core_application() {
  static int argc = 1;
  static char name[] = "pellix-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

template <class T>
T run(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

// Lets `duration` pass on the event loop.
inline void pass_time(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// How long a test waits for what it expects before it fails. A pass costs only the time the
// condition takes; the bound is for ThreadSanitizer's builds on a busy machine, where saving a
// recording the engine ended has taken over 5 s.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Lets time pass on the event loop until `done` holds or `limit` has passed; whether it holds.
template <class Done>
bool pass_until(Done done, std::chrono::milliseconds limit = kWaitLimit) {
  for (auto waited = std::chrono::milliseconds(0); !done() && waited < limit;
       waited += std::chrono::milliseconds(10)) {
    pass_time(std::chrono::milliseconds(10));
  }
  return done();
}

// Lets `duration` pass on the event loop, feeding every live device of the factory (at most
// `most_ns` of audio at each feed).
inline void play(FakeFactory& factory, std::chrono::milliseconds duration,
                 std::uint64_t most_ns = std::numeric_limits<std::uint64_t>::max()) {
  QEventLoop loop;
  QTimer feeder;
  QObject::connect(&feeder, &QTimer::timeout,
                   [&factory, most_ns] { factory.feed(440, 1000, most_ns); });
  feeder.start(10);
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// Plays until `done` holds or the wait limit has passed.
template <class Done>
bool play_until(FakeFactory& factory, Done done) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (auto played = std::chrono::milliseconds(0); !done() && played < kWaitLimit; played += kStep) {
    play(factory, kStep);
  }
  return done();
}

}  // namespace pellix::app::testing
