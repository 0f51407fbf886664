#pragma once

// The engine client's operations, taking turns in the order they were queued. A read changes
// nothing in the engine, so reads queued one right after another run beside each other (a few at
// most); any other turn runs alone: it begins once every turn queued before it has ended, and
// every turn queued after it begins only once it has ended. So what a caller can see of the
// order stays that of the queueing: a read sees every write queued before it and none queued
// after it. Only the moment a read's answer comes may change, against reads of other things.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <QFuture>
#include <QThreadPool>

#include "bridge/pool_task.h"

namespace pellix::bridge {

class OrderedTurns {
 public:
  using Task = std::move_only_function<void()>;

  // At most `readers` reads run at once (at least one).
  explicit OrderedTurns(int readers);
  // Every turn queued, also one queued by a turn meanwhile, has run by then.
  ~OrderedTurns();
  OrderedTurns(const OrderedTurns&) = delete;
  OrderedTurns& operator=(const OrderedTurns&) = delete;

  // A turn alone, as every operation is that does not say it only reads.
  void alone(Task task);
  // A read of `what` (a name that lives as long as the turns): two reads of the same thing never
  // run beside each other, so that they answer in the order they were asked, the later one
  // never with an older state than the earlier one's.
  void read(std::string_view what, Task task);

  // Blocks until every turn queued has ended.
  void wait_for_done();

 private:
  struct Turn {
    Task task;
    std::optional<std::string_view> read;  // none: alone
  };

  void queue(Turn turn);
  void ended(std::optional<std::string_view> read);
  // The turns at the head of the queue that may begin now, marked running.
  std::vector<Turn> take_ready();
  void launch(std::vector<Turn> turns);

  const std::size_t readers_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Turn> waiting_;               // guarded by mutex_
  std::vector<std::string_view> reading_;  // the reads running; guarded by mutex_
  bool alone_running_ = false;             // guarded by mutex_
  // Last: gone first, once its threads have left the turns' ends, which touch the fields above.
  QThreadPool pool_;
};

// A task, and the work whose result is the future's, queued as a turn alone.
template <class Task>
void start_on(OrderedTurns& turns, Task task) {
  turns.alone(std::move(task));
}
template <class Work>
auto run_on(OrderedTurns& turns, Work work) -> QFuture<std::invoke_result_t<Work&>> {
  auto [future, task] = promised(std::move(work));
  turns.alone(std::move(task));
  return future;
}
// The same, queued as a read of `what`.
template <class Work>
auto read_on(OrderedTurns& turns, std::string_view what, Work work)
    -> QFuture<std::invoke_result_t<Work&>> {
  auto [future, task] = promised(std::move(work));
  turns.read(what, std::move(task));
  return future;
}

}  // namespace pellix::bridge
