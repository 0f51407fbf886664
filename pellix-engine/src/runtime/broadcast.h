#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/wake_bell.h"
#include "runtime/waker.h"

namespace pellix::runtime {

// What one receive found.
enum class BroadcastStatus {
  kReceived,  // the next value was copied out
  kLagged,    // values were overwritten before this receiver read them; it skipped to the oldest
  kClosed,    // every sender is gone and nothing is left to read
  kEmpty,     // nothing new yet
};

// What a channel carries: copied word by word while a sender may overwrite it, so it must be a
// plain value.
template <class T>
concept BroadcastValue = std::default_initializable<T> && std::is_trivially_copyable_v<T>;

// A blocked reader's turn to wait (BroadcastReceiver::park_blocking).
struct BlockingPark {
  std::uint32_t bell = 0;
  bool ready = false;
};

namespace detail {

// A task parked until something changes for its receiver; fired at most once, never under a
// lock of the channel.
struct ParkedReceiver {
  std::uint64_t receiver = 0;
  std::weak_ptr<Waker> waker;

  void fire() const { wake_if_alive(waker); }
};

// One value of the ring, kept as atomic words under a sequence number so that readers copy it
// without a lock while a sender may be overwriting it: a copy is good only when the sequence
// read before and after it names the position the reader asked for.
//
// A slot starts a cache line of its own: readers copying one value do not contend with the
// sender writing the next.
template <class T>
class alignas(64) BroadcastSlot {
 public:
  // Sender only (senders take turns).
  void store(std::uint64_t position, const T& value) {
    std::array<std::uint64_t, kWords> words{};
    std::memcpy(words.data(), &value, sizeof(T));
    sequence().store(2 * position + 1, std::memory_order_relaxed);
    // Orders the odd sequence before any word of the new value.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) word(i).store(words[i], std::memory_order_relaxed);
    sequence().store(2 * position + 2, std::memory_order_release);
  }

  // False when the slot no longer (or not yet) holds the value of `position`.
  bool load(std::uint64_t position, T& out) const {
    const std::uint64_t complete = 2 * position + 2;
    if (sequence().load(std::memory_order_acquire) != complete) return false;
    std::array<std::uint64_t, kWords> words{};
    for (std::size_t i = 0; i < kWords; ++i) words[i] = word(i).load(std::memory_order_relaxed);
    // Orders the copy before the second look at the sequence.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence().load(std::memory_order_relaxed) != complete) return false;
    std::memcpy(static_cast<void*>(&out), words.data(), sizeof(T));
    return true;
  }

 private:
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
  using Word = std::atomic_ref<std::uint64_t>;
  static_assert(Word::required_alignment <= alignof(std::uint64_t));
  Word sequence() const { return Word(sequence_); }
  Word word(std::size_t i) const { return Word(words_[i]); }

  // Plain words, reached only through atomic_ref: a slot is then an implicit-lifetime type, all
  // zeros when empty, so the ring can live in zeroed memory no one writes (BroadcastRing).
  // 2 * position + 2 once the value of `position` is complete, odd while one is written.
  mutable std::uint64_t sequence_;
  mutable std::array<std::uint64_t, kWords> words_;
};

// The ring's slots in zeroed memory that is not written before a send reaches it. The kernel
// hands out a large block as fresh zero pages, each faulted in when first touched: a ring of
// thousands of slots (the engine's change feed holds 32,768, 2 MiB) made at every open would
// otherwise fault in all of its pages at once, about a millisecond, for slots a start never uses.
template <class T>
class BroadcastRing {
 public:
  using Slot = BroadcastSlot<T>;
  static_assert(std::is_trivially_default_constructible_v<Slot> &&
                std::is_trivially_destructible_v<Slot>);

  explicit BroadcastRing(std::size_t size)
      : size_(size), block_(std::calloc(size * sizeof(Slot) + alignof(Slot), 1)) {
    if (!block_) throw std::bad_alloc();
    void* first = block_.get();
    std::size_t room = size * sizeof(Slot) + alignof(Slot);
    slots_ = static_cast<Slot*>(std::align(alignof(Slot), size * sizeof(Slot), first, room));
  }

  Slot& operator[](std::size_t i) { return slots_[i]; }
  const Slot& operator[](std::size_t i) const { return slots_[i]; }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(void* block) const { std::free(block); }
  };
  std::size_t size_;
  std::unique_ptr<void, Free> block_;
  Slot* slots_ = nullptr;
};

// The ring every sender writes and every receiver reads with its own cursor. A receiver is only
// a cursor, so one that never reads costs nothing but its own few bytes; the sender
// overwrites the oldest slot whatever the receivers have read and never waits for them.
//
// Senders take turns under their own mutex; receivers take no lock at all to read, so a burst of
// sends is not slowed by its readers, nor readers by each other. Parked receivers sit behind a
// second mutex that a send takes only when someone is parked.
template <BroadcastValue T>
class BroadcastState {
 public:
  explicit BroadcastState(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1)) {}

  // `make(T& value)` fills a fresh value while the sender holds its turn, so whatever it numbers
  // is received in that order. It runs even while no receiver exists (a receiver starts after
  // everything sent before it, so the value is then lost to all).
  template <class Make>
  void send_with(Make&& make) {
    {
      std::lock_guard lock(send_mutex_);
      const std::uint64_t position = tail_.load(std::memory_order_relaxed);
      T value{};
      make(value);
      ring_[position % ring_.size()].store(position, value);
      // Sequentially consistent with the look at `parked_` below and with park(): either this
      // send sees the parked receiver, or the receiver sees this send.
      tail_.store(position + 1, std::memory_order_seq_cst);
    }
    if (parked_.load(std::memory_order_seq_cst)) wake_tasks();
    // Sequentially consistent with park_blocking(), as above. One system call wakes every
    // blocked reader: waking them one by one let the first woken take the publisher's core
    // before the others were told, and each later one waited behind it. The flag is taken, so a
    // burst rings once for the readers that parked before it: sends that follow, while the woken
    // readers wait for a core, make no system call at all.
    if (sleeping_.load(std::memory_order_seq_cst) &&
        sleeping_.exchange(false, std::memory_order_seq_cst)) {
      bell_.ring();
    }
  }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    // The last sender's drop comes after every send of every sender (the count orders them), so
    // a receiver that sees `closed_` also sees everything sent.
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    closed_.store(true, std::memory_order_seq_cst);
    wake_all();
  }

  // A new receiver: starts after everything sent so far.
  std::pair<std::uint64_t, std::uint64_t> add_receiver() {
    const std::uint64_t id = next_receiver_id_.fetch_add(1, std::memory_order_relaxed);
    return {id, tail_.load(std::memory_order_acquire)};
  }
  void drop_receiver(std::uint64_t id) {
    std::vector<ParkedReceiver> dropped;
    {
      std::lock_guard lock(park_mutex_);
      take_waiters_of(id, dropped);
    }
    // Destroyed outside the lock: a handler's destructor may do anything.
    dropped.clear();
  }

  BroadcastStatus try_recv(std::uint64_t& cursor, T& out, std::uint64_t* missed) {
    std::size_t count = 0;
    return try_recv_many(cursor, std::span<T>(&out, 1), count, missed);
  }

  // Copies up to `out.size()` values; `count` says how many. Reports kLagged (copying nothing)
  // when the receiver fell behind.
  BroadcastStatus try_recv_many(std::uint64_t& cursor, std::span<T> out, std::size_t& count,
                                std::uint64_t* missed) {
    count = 0;
    // Read before the tail: a closed channel has nothing beyond the tail read after it.
    const bool closed = closed_.load(std::memory_order_acquire);
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    const std::uint64_t capacity = ring_.size();
    const std::uint64_t oldest = tail > capacity ? tail - capacity : 0;
    if (cursor < oldest) return skip(cursor, oldest, missed);
    while (cursor < tail && count < out.size()) {
      if (!ring_[cursor % capacity].load(cursor, out[count])) {
        if (count > 0) return BroadcastStatus::kReceived;  // the loss is told on the next call
        // A sender is overwriting this value already; the slot of the value it writes is the
        // only one beyond the tail that may be torn.
        const std::uint64_t now = tail_.load(std::memory_order_acquire);
        return skip(cursor, std::max(cursor + 1, now + 1 - std::min(now + 1, capacity)), missed);
      }
      ++count;
      ++cursor;
    }
    if (count > 0) return BroadcastStatus::kReceived;
    return closed ? BroadcastStatus::kClosed : BroadcastStatus::kEmpty;
  }

  // Parks the waiter unless the receiver at `cursor` already has something to see; in that case
  // fires it at once.
  void park(std::uint64_t cursor, ParkedReceiver waiter) {
    {
      std::lock_guard lock(park_mutex_);
      parked_.store(true, std::memory_order_seq_cst);
      if (tail_.load(std::memory_order_seq_cst) <= cursor &&
          !closed_.load(std::memory_order_seq_cst)) {
        waiters_.push_back(std::move(waiter));
        return;
      }
    }
    waiter.fire();
  }
  // A blocked thread's turn to wait: the bell's count is what it waits to see move, read before
  // it says it sleeps; the next send rings. `ready` when the receiver at `cursor` already has
  // something to see.
  BlockingPark park_blocking(std::uint64_t cursor) {
    BlockingPark park{.bell = bell_.count(), .ready = false};
    sleeping_.store(true, std::memory_order_seq_cst);
    park.ready =
        tail_.load(std::memory_order_seq_cst) > cursor || closed_.load(std::memory_order_seq_cst);
    return park;
  }
  // Waits out a park_blocking() turn; false on the deadline.
  bool wait_blocking(const BlockingPark& park, std::chrono::steady_clock::time_point deadline) {
    return park.ready || bell_.wait_until(park.bell, deadline);
  }
  // Fires every parked waiter and every blocked thread (the channel's end, or its owner ending
  // all reads).
  void wake_all() {
    wake_tasks();
    bell_.ring();
  }
  // Fires every parked task.
  void wake_tasks() {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(park_mutex_);
      woken.swap(waiters_);
      parked_.store(false, std::memory_order_relaxed);
    }
    for (auto& waiter : woken) waiter.fire();
  }
  // Fires every parked waiter of one receiver: its reader looks again (used to end a wait early).
  // Blocked threads share one bell, so those of other receivers wake too and look again.
  void wake_receiver(std::uint64_t id) {
    std::vector<ParkedReceiver> woken;
    {
      std::lock_guard lock(park_mutex_);
      take_waiters_of(id, woken);
    }
    for (auto& waiter : woken) waiter.fire();
    bell_.ring();
  }

  // Values sent that the receiver at `cursor` has not read, lost ones included.
  std::uint64_t backlog(std::uint64_t cursor) const {
    return tail_.load(std::memory_order_acquire) - cursor;
  }
  // Moves the receiver at `cursor` past all but the newest `keep` values sent; true when it
  // skipped any.
  bool skip_to_newest(std::uint64_t& cursor, std::uint64_t keep) const {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    if (tail - cursor <= keep) return false;
    cursor = tail - keep;
    return true;
  }

  std::size_t capacity() const { return ring_.size(); }

 private:
  static BroadcastStatus skip(std::uint64_t& cursor, std::uint64_t to, std::uint64_t* missed) {
    if (missed != nullptr) *missed = to - cursor;
    cursor = to;
    return BroadcastStatus::kLagged;
  }

  void take_waiters_of(std::uint64_t id, std::vector<ParkedReceiver>& out) {
    auto moved = std::stable_partition(waiters_.begin(), waiters_.end(),
                                       [&](const ParkedReceiver& p) { return p.receiver != id; });
    std::move(moved, waiters_.end(), std::back_inserter(out));
    waiters_.erase(moved, waiters_.end());
  }

  // Each line below is written by different parties: the senders' turn, the tail every read
  // looks at, the flags a send looks at, and the parked receivers.
  BroadcastRing<T> ring_;
  alignas(64) std::mutex send_mutex_;            // senders take turns
  alignas(64) std::atomic<std::uint64_t> tail_{0};  // values sent; written under send_mutex_
  alignas(64) std::atomic<bool> closed_{false};
  // Set whenever `waiters_` may be non-empty, so a send skips park_mutex_ while nobody waits.
  std::atomic<bool> parked_{false};
  std::atomic<std::size_t> senders_{0};
  std::atomic<std::uint64_t> next_receiver_id_{0};
  alignas(64) std::mutex park_mutex_;
  std::vector<ParkedReceiver> waiters_;  // guarded by park_mutex_
  // Blocked threads: whether one parked since the last ring, and what they wait on.
  alignas(64) std::atomic<bool> sleeping_{false};
  WakeBell bell_;
};

}  // namespace detail

// The receiving side: reads every value sent after it subscribed, in order, unless it falls more
// than the capacity behind; then its next receive reports kLagged once and it continues with the
// oldest value still held. One reader at a time; receivers of one channel are independent.
template <BroadcastValue T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::tie(id_, cursor_) = state_->add_receiver();
  }
  ~BroadcastReceiver() {
    if (state_) state_->drop_receiver(id_);
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), id_(other.id_), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // Never waits. On kLagged, `missed` (when given) holds how many values were skipped.
  BroadcastStatus try_recv(T& out, std::uint64_t* missed = nullptr) {
    return state_->try_recv(cursor_, out, missed);
  }

  // try_recv for up to out.size() values at once, `count` of them copied on kReceived.
  BroadcastStatus try_recv_many(std::span<T> out, std::size_t& count,
                                std::uint64_t* missed = nullptr) {
    return state_->try_recv_many(cursor_, out, count, missed);
  }

  // How many values were sent that this receiver has not read yet (lost ones included).
  std::uint64_t backlog() const { return state_->backlog(cursor_); }
  // Drops all but the newest `keep` of the values not read yet; true when it dropped any. The
  // receiver's own lag policy, for a reader that may not catch up from further back.
  bool skip_to_newest(std::uint64_t keep) { return state_->skip_to_newest(cursor_, keep); }

  // Wakes `waker` once a try_recv may find something other than kEmpty (at once when it
  // already may), or when wake() is called. Wake-ups may be spurious: callers loop over try_recv.
  void add_waker(const std::shared_ptr<Waker>& waker) {
    state_->park(cursor_, detail::ParkedReceiver{.receiver = id_, .waker = waker});
  }

  // Blocks until a try_recv may find something, wake() is called or the deadline passes;
  // false on the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    return wait_parked(park_blocking(), deadline);
  }
  // wait_until in two steps, for a caller that guards the cursor with a lock of its own: park
  // under that lock, wait after releasing it. wait_parked does not touch the cursor.
  // A park_blocking() left without its wait_parked() costs one needless ring of the next send.
  BlockingPark park_blocking() { return state_->park_blocking(cursor_); }
  bool wait_parked(const BlockingPark& park, std::chrono::steady_clock::time_point deadline) {
    return state_->wait_blocking(park, deadline);
  }

  // Ends every wait of this receiver in progress (from any thread). A wait that starts later is
  // not affected, so the caller sets its own stop condition before calling this.
  void wake() { state_->wake_receiver(id_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t id_ = 0;
  std::uint64_t cursor_ = 0;
};

// The sending side; copies share the channel, which closes when the last copy is gone. send
// never blocks and never fails; values sent while no receiver exists are lost.
template <BroadcastValue T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->add_sender();
  }
  ~BroadcastSender() {
    if (state_) state_->drop_sender();
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { state_->add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }

  void send(T value) {
    state_->send_with([&](T& slot) { slot = std::move(value); });
  }
  // Fills the value during the sender's turn: values numbered inside `make` reach every
  // receiver in the order of their numbers.
  template <class Make>
  void send_with(Make&& make) {
    state_->send_with(std::forward<Make>(make));
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  // Ends every wait in progress on any receiver of the channel; each reader looks again.
  void wake_all_receivers() const { state_->wake_all(); }
  std::size_t capacity() const { return state_->capacity(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace pellix::runtime
