#include "runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::runtime {
namespace {

TEST(CancellationToken, CancelReachesDescendantsOnly) {
  struct Case {
    const char* name;
    int cancel;  // 0 root, 1 child, 2 grandchild
    bool root, child, grandchild, sibling;
  };
  const Case kCases[] = {
      {"root", 0, true, true, true, true},
      {"child", 1, false, true, true, false},
      {"grandchild", 2, false, false, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();
    const CancellationToken* tokens[] = {&root, &child, &grandchild};
    tokens[c.cancel]->cancel();
    EXPECT_EQ(root.is_cancelled(), c.root);
    EXPECT_EQ(child.is_cancelled(), c.child);
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
    EXPECT_EQ(sibling.is_cancelled(), c.sibling);
  }
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(cancelled.child().is_cancelled());
  auto copy = cancelled;
  EXPECT_TRUE(copy == cancelled);
}

// Many waiters on many tokens, cancelled from several threads while the waits are being set up:
// every waiter returns, none is lost to the race between registering and cancelling.
TEST(CancellationToken, EveryWaiterWakesWhenCancelRacesTheWait) {
  auto runtime = std::move(*Runtime::create());
  constexpr int kTokens = 400;
  constexpr int kWaitersPerToken = 5;
  std::vector<CancellationToken> roots(kTokens);
  std::atomic<int> woken{0};
  std::promise<void> all;
  auto future = all.get_future();
  for (auto& root : roots) {
    for (int w = 0; w < kWaitersPerToken; ++w) {
      // Half wait on the token itself, half on a child made inside the task.
      spawn_detached(runtime->executor(),
                     [](CancellationToken token, bool use_child, std::atomic<int>* woken,
                        std::promise<void>* all) -> asio::awaitable<void> {
                       // No conditional operator on class values in a coroutine: g++ 12 destroys its
                       // temporary twice.
                       CancellationToken target = token;
                       if (use_child) target = token.child();
                       co_await target.cancelled();
                       if (++*woken == kTokens * kWaitersPerToken) all->set_value();
                     }(root, w % 2 == 0, &woken, &all));
    }
  }
  std::vector<std::thread> cancellers;
  for (int t = 0; t < 4; ++t) {
    cancellers.emplace_back([&roots, t] {
      for (int i = t; i < kTokens; i += 4) roots[i].cancel();
      for (int i = 0; i < kTokens; ++i) roots[i].cancel();  // repeated cancels are harmless
    });
  }
  for (auto& thread : cancellers) thread.join();
  ASSERT_TRUE(testing::ready_within(future)) << woken.load() << " woke";
}

}  // namespace
}  // namespace pellix::runtime
