/*
 * Tests OperationTable with real threads: that its destructor waits until a request's closures are
 * destroyed, and that an id stays taken until a cancel has forgotten it. Promises and futures
 * carry the answers from the work's thread to the test and fix the order of events.
 */
#include "platform/documents/operation_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace pellix::platform::documents {
namespace {

// Marks `gone` from its destructor, slowly, as a page or an image held by a request would.
struct SlowToRelease {
  explicit SlowToRelease(std::atomic<bool>& gone) : gone(gone) {}
  ~SlowToRelease() {
    // The delay widens the gap between the answer and the release, so a table that waited only for
    // the answer would be gone while the flag is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone.store(true);
  }
  std::atomic<bool>& gone;
};

TEST(OperationTable, WhatARequestHoldsIsReleasedBeforeTheTableGoes) {
  for (const bool cancelled : {false, true}) {
    // The flags and the promise are declared outside the inner block because the work's thread
    // writes to them until the table's destructor returns.
    std::atomic<bool> work_released = false;
    std::atomic<bool> completion_released = false;
    std::promise<AnalysisResult<int>> answered;
    std::future<AnalysisResult<int>> answer;
    {
      OperationTable table;
      // Held by pointer so that moving the closures about moves only the pointer; the flag is then
      // raised once, when the last closure holding it is destroyed.
      auto held_by_work = std::make_shared<SlowToRelease>(work_released);
      auto held_by_completion = std::make_shared<SlowToRelease>(completion_released);
      table.start<int>(
          "r1", AnalysisFailure::failed("duplicate"),
          [held = std::move(held_by_work)](const Operation&) -> AnalysisResult<int> {
            // Keeps the work running long enough for the cancel below to raise the flag first; the
            // work ignores it and returns 7, which the table replaces with the cancelled failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return 7;
          },
          [held = std::move(held_by_completion), &answered](AnalysisResult<int> result) {
            answered.set_value(std::move(result));
          });
      answer = answered.get_future();
      if (cancelled) {
        table.cancel("r1", [](AnalysisResult<void>) {});
      } else {
        // Answered before the table goes, whose end would cancel the request.
        EXPECT_TRUE(answer.get().has_value());
      }
    }
    // The destructor returned: nothing of the request may still be held by its thread.
    EXPECT_TRUE(work_released.load()) << cancelled;
    EXPECT_TRUE(completion_released.load()) << cancelled;
    if (cancelled) {
      // Does not block: the completion ran before the destructor returned.
      auto result = answer.get();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), AnalysisFailure::cancelled());
    }
  }
}

TEST(OperationTable, ATakenIdIsAnsweredAtOnceAndACancelledIdCanBeUsedAgain) {
  OperationTable table;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<AnalysisResult<int>> first;
  table.start<int>(
      "r", AnalysisFailure::failed("duplicate"),
      [released](const Operation&) -> AnalysisResult<int> {
        // Holds the first request open, so its id is still taken at the second start and its work
        // cannot end before the cancel.
        released.wait();
        return 1;
      },
      [&first](AnalysisResult<int> result) { first.set_value(std::move(result)); });
  std::optional<AnalysisResult<int>> second;
  table.start<int>(
      "r", AnalysisFailure::failed("duplicate"),
      [](const Operation&) -> AnalysisResult<int> { return 2; },
      [&second](AnalysisResult<int> result) { second = std::move(result); });
  ASSERT_TRUE(second);  // answered on the caller's thread, before anything ran
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error(), AnalysisFailure::failed("duplicate"));

  std::promise<void> forgotten;
  table.cancel("r", [&forgotten](AnalysisResult<void>) { forgotten.set_value(); });
  // Comes after the cancel on purpose: released earlier, the work could end unflagged and answer
  // 1.
  release.set_value();
  // The table erases the id before it answers the cancel; without this wait the last start could
  // still be refused as a duplicate.
  forgotten.get_future().get();
  auto answer = first.get_future().get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), AnalysisFailure::cancelled());

  std::promise<AnalysisResult<int>> again;
  table.start<int>(
      "r", AnalysisFailure::failed("duplicate"),
      [](const Operation&) -> AnalysisResult<int> { return 3; },
      [&again](AnalysisResult<int> result) { again.set_value(std::move(result)); });
  auto third = again.get_future().get();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, 3);
}

}  // namespace
}  // namespace pellix::platform::documents
