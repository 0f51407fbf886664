#include "runtime/detached_completion.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <stdexcept>

#include "runtime/runtime.h"

namespace pellix::runtime {
namespace {

asio::awaitable<void> detached_finishes_at_once(int* ran) {
  ++*ran;
  co_return;
}

asio::awaitable<void> detached_throws_at_once(int* ran) {
  ++*ran;
  throw std::runtime_error("escaped");
  co_return;
}

// Started from a handler of the context, a task that never suspends runs inside that handler;
// its completion must not cost the context a second handler (on a runtime, a worker woken for
// nothing), whether the task returned or threw.
TEST(DetachedCompletion, ATaskThatNeverSuspendsCostsNoFurtherHandler) {
  using Start = asio::awaitable<void> (*)(int*);
  const Start kCases[] = {&detached_finishes_at_once, &detached_throws_at_once};
  for (const Start start : kCases) {
    asio::io_context context(1);
    int ran = 0;
    asio::post(context, [&] { spawn_detached(context.get_executor(), start(&ran)); });
    EXPECT_EQ(context.run(), 1u);
    EXPECT_EQ(ran, 1);
  }
}

}  // namespace
}  // namespace pellix::runtime
