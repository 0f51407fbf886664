#include "models/next_emission.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>

#include "capture/testing/event_loop.h"

namespace pellix::app {
namespace {

QCoro::Task<> count_next_name(QObject* sender, int& resumed) {
  co_await next_emission(sender, &QObject::objectNameChanged);
  ++resumed;
}

// A model tells of several changes in one turn at the end of most operations: each emission
// queues a call, and every call after the first comes once the wait, and its frame, are gone.
TEST(NextEmission, TwoEmissionsInOneTurnResumeTheWaitOnceAndLeaveNothingBehind) {
  testing::core_application();
  QObject sender;
  int resumed = 0;
  QCoro::Task<> waiting = count_next_name(&sender, resumed);
  sender.setObjectName(QStringLiteral("first"));
  sender.setObjectName(QStringLiteral("second"));
  EXPECT_EQ(resumed, 0);  // resumed from the event loop, never inside the emission
  for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(waiting.isReady());
  // A later emission finds no wait to resume.
  sender.setObjectName(QStringLiteral("third"));
  QCoreApplication::processEvents();
  EXPECT_EQ(resumed, 1);
}

TEST(NextEmission, AWaitForASenderAlreadyGoneEndsAtOnce) {
  testing::core_application();
  auto sender = std::make_unique<QObject>();
  QPointer<QObject> gone(sender.get());
  sender.reset();
  int resumed = 0;
  QCoro::Task<> waiting = count_next_name(gone.data(), resumed);
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(waiting.isReady());
}

}  // namespace
}  // namespace pellix::app
