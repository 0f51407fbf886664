#include "ffi/engine_buffers.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <malloc.h>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pellix::ffi {
namespace {

constexpr std::string_view kNullWithLengthText =
    "Invalid buffer: a null data pointer requires capacity and len of 0";
constexpr std::string_view kNegativeBytesText = "bytes length negative or overflowed";
constexpr std::string_view kNullBytesWithLengthText =
    "Borrowed bytes were null but had a non-zero length";
constexpr std::string_view kLenOverCapacityText = "Invalid buffer: len exceeds capacity";
constexpr std::string_view kUnknownBufferText =
    "Invalid buffer: not made by the engine, or already freed";
constexpr std::string_view kCapacityOverAllocationText =
    "Invalid buffer: capacity exceeds what the engine allocated";

// A set of addresses with open addressing, so that an entry costs no allocation of its own.
class AddressSet {
 public:
  void insert(std::uintptr_t key) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = index(key);
    while (slots_[i] > kTombstone) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i] == kEmpty) ++used_;
    slots_[i] = key;
    ++size_;
  }
  bool erase(std::uintptr_t key) {
    if (slots_.empty()) return false;
    for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == kEmpty) return false;
      if (slots_[i] == key) {
        slots_[i] = kTombstone;
        --size_;
        return true;
      }
    }
  }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kTombstone = 1;

  std::size_t index(std::uintptr_t key) const {
    return static_cast<std::size_t>((key >> 4) * 0x9E3779B97F4A7C15ull >> 20) &
           (slots_.size() - 1);
  }
  // Rehashes into a table twice the live count (at least 64 slots), dropping tombstones.
  void grow() {
    std::vector<std::uintptr_t> old;
    old.swap(slots_);
    std::size_t capacity = 64;
    while (capacity < (size_ + 1) * 4) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    used_ = 0;
    size_ = 0;
    for (const std::uintptr_t key : old) {
      if (key > kTombstone) insert(key);
    }
  }

  std::vector<std::uintptr_t> slots_;
  std::size_t used_ = 0;  // slots not empty (live or tombstone)
  std::size_t size_ = 0;  // live keys
};

// The live buffers, keyed by address in a fixed table of cache-line buckets. A take scans one
// bucket and claims the entry with one compare-and-swap, so two threads freeing one buffer
// cannot both win, and a bucket needs no tombstones. Recording needs no atomic read-modify-
// write at all: each of the first threads to make buffers owns one slot of every bucket (its
// lane) and is the only writer of an address into it; a take only ever clears a slot. Threads
// beyond the lanes share the last slots by compare-and-swap, and a bucket with no room sends
// the buffer to a locked overflow set, which only thousands of live buffers reach.
constexpr int kUnassignedLane = -2;
[[gnu::tls_model("initial-exec")]] thread_local int t_lane = kUnassignedLane;

class LiveBuffers {
 public:
  void add(const void* p) {
    const auto key = reinterpret_cast<std::uintptr_t>(p);
    Bucket& b = bucket(key);
    const int lane = thread_lane();
    if (lane >= 0) {
      std::atomic<std::uintptr_t>& own = b.slots[static_cast<std::size_t>(lane)];
      if (own.load(std::memory_order_relaxed) == kEmpty) {
        own.store(key, std::memory_order_release);
        return;
      }
    }
    for (std::size_t i = kLanes; i < kSlots; ++i) {
      std::uintptr_t expected = kEmpty;
      if (b.slots[i].load(std::memory_order_relaxed) == kEmpty &&
          b.slots[i].compare_exchange_strong(expected, key, std::memory_order_release,
                                             std::memory_order_relaxed)) {
        return;
      }
    }
    overflow().add(key);
  }
  bool remove(const void* p) {
    const auto key = reinterpret_cast<std::uintptr_t>(p);
    if (key == kEmpty) return false;
    for (std::atomic<std::uintptr_t>& slot : bucket(key).slots) {
      std::uintptr_t expected = key;
      if (slot.load(std::memory_order_relaxed) == key &&
          slot.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return overflow().remove(key);
  }
  std::size_t count() {
    std::size_t n = 0;
    for (const Bucket& b : buckets_) {
      for (const std::atomic<std::uintptr_t>& slot : b.slots) {
        if (slot.load(std::memory_order_acquire) != kEmpty) ++n;
      }
    }
    return n + overflow().count();
  }

 private:
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr unsigned kBucketBits = 10;
  static constexpr std::size_t kSlots = 8;  // one cache line of addresses
  static constexpr int kLanes = 6;          // slots owned by one thread each; the rest shared

  struct alignas(64) Bucket {
    std::array<std::atomic<std::uintptr_t>, kSlots> slots{};
  };

  // The addresses no bucket had room for. A buffer handed over from another thread arrives
  // after it was recorded, so a non-zero size is visible to its take whenever it is in here.
  class Overflow {
   public:
    void add(std::uintptr_t key) {
      std::lock_guard lock(mutex_);
      set_.insert(key);
      size_.store(set_.size(), std::memory_order_release);
    }
    bool remove(std::uintptr_t key) {
      if (size_.load(std::memory_order_acquire) == 0) return false;
      std::lock_guard lock(mutex_);
      const bool erased = set_.erase(key);
      size_.store(set_.size(), std::memory_order_release);
      return erased;
    }
    std::size_t count() { return size_.load(std::memory_order_acquire); }

   private:
    std::mutex mutex_;
    AddressSet set_;  // guarded by mutex_
    std::atomic<std::size_t> size_{0};
  };

  // This thread's lane, taken on its first buffer and given back when it ends; -1 when all
  // lanes are taken.
  int thread_lane() {
    if (t_lane != kUnassignedLane) [[likely]] return t_lane;
    struct Holder {
      LiveBuffers* owner = nullptr;
      ~Holder() {
        // A thread-local destructor that runs later and makes a buffer shares the slots.
        const int lane = std::exchange(t_lane, -1);
        if (owner != nullptr && lane >= 0) {
          owner->lanes_taken_.fetch_and(~(1u << lane), std::memory_order_release);
        }
      }
    };
    static thread_local Holder holder;
    holder.owner = this;
    t_lane = -1;
    std::uint32_t taken = lanes_taken_.load(std::memory_order_relaxed);
    for (int i = 0; i < kLanes;) {
      if ((taken & (1u << i)) != 0) {
        ++i;
      } else if (lanes_taken_.compare_exchange_weak(taken, taken | (1u << i),
                                                    std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
        t_lane = i;
        break;
      }
      // else: `taken` now holds the lanes as they are; look at lane i again.
    }
    return t_lane;
  }

  Overflow& overflow() {
    // Never destroyed, like the table itself.
    static Overflow* set = new Overflow();
    return *set;
  }

  Bucket& bucket(std::uintptr_t key) {
    return buckets_[(key >> 4) * 0x9E3779B97F4A7C15ull >> (64 - kBucketBits)];
  }

  std::array<Bucket, std::size_t{1} << kBucketBits> buckets_{};
  std::atomic<std::uint32_t> lanes_taken_{0};
};

// Nothing to destroy (its overflow set is never freed), so buffers may still come back while
// the process exits.
constinit LiveBuffers g_live;
static_assert(std::is_trivially_destructible_v<LiveBuffers>);

LiveBuffers& live() { return g_live; }

// One block of a buffer that came back, kept by the thread that freed it for its next buffer of
// about that size. The allocator keeps small blocks per thread itself, but a result of a
// kilobyte or more (a snapshot with its title) goes through its shared bins, merging and
// splitting on each call; a call answered on the thread that freed the last answer reuses its
// block instead. Beyond kRecycledMost nothing is kept, so a thread holds little when idle.
constexpr std::size_t kRecycledLeast = 1024;
constexpr std::size_t kRecycledMost = 64 * 1024;
struct RecycledBlock {
  std::uint8_t* block = nullptr;
  std::size_t usable = 0;
  bool closed = false;  // the thread is ending: what comes back now goes to the allocator
};
[[gnu::tls_model("initial-exec")]] thread_local RecycledBlock t_recycled;

// Gives the thread's kept block back to the allocator when the thread ends.
void keep_recycled_until_thread_end() {
  struct Holder {
    ~Holder() {
      t_recycled.closed = true;
      std::free(std::exchange(t_recycled.block, nullptr));
    }
  };
  static thread_local Holder holder;
  (void)holder;
}

// Memory for a buffer, recorded only once it is filled: until then no guess of its address
// can take it from under the copy.
std::uint8_t* allocate(std::size_t size) {
  RecycledBlock& kept = t_recycled;
  // A kept block serves a buffer that fills at least half of it, so a small buffer held for
  // long never pins a large block.
  if (kept.block != nullptr && size <= kept.usable && size * 2 >= kept.usable) {
    kept.usable = 0;
    return std::exchange(kept.block, nullptr);
  }
  auto* p = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The memory of a buffer no one holds any more (off the live list, or never on it).
void release(std::uint8_t* p) {
  if (p == nullptr) return;
  RecycledBlock& kept = t_recycled;
  const std::size_t usable = ::malloc_usable_size(p);
  if (usable < kRecycledLeast || usable > kRecycledMost || kept.closed) {
    std::free(p);
    return;
  }
  if (kept.block == nullptr) {
    keep_recycled_until_thread_end();
    if (kept.closed) {
      std::free(p);
      return;
    }
  }
  std::free(std::exchange(kept.block, p));
  kept.usable = usable;
}

// The buffer rule `buffer` breaks, or an empty text.
std::string_view broken_rule(const EngineBuffer& buffer) {
  if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.len != 0)) {
    return kNullWithLengthText;
  }
  if (buffer.len > buffer.capacity) return kLenOverCapacityText;
  return {};
}

// Takes a buffer handed over by the UI side off the live list: refused (and left live) unless
// the engine made it and it claims no more room than its allocation has, as a real address with
// a forged capacity would let a later read or write run past the allocation.
std::string_view claim(const EngineBuffer& buffer) {
  if (!live().remove(buffer.data)) return kUnknownBufferText;
  if (buffer.capacity > ::malloc_usable_size(buffer.data)) {
    live().add(buffer.data);
    return kCapacityOverAllocationText;
  }
  return {};
}

}  // namespace

EngineBuffer make_buffer(std::span<const std::uint8_t> bytes) {
  std::uint8_t* p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  live().add(p);
  return EngineBuffer{bytes.size(), bytes.size(), p};
}

EngineBuffer make_zeroed_buffer(std::size_t size) {
  std::uint8_t* p = allocate(size);
  std::memset(p, 0, size == 0 ? 1 : size);
  live().add(p);
  return EngineBuffer{size, size, p};
}

std::uint8_t* allocate_buffer_memory(std::size_t size) { return allocate(size); }

EngineBuffer adopt_buffer(std::uint8_t* memory, std::size_t size) {
  live().add(memory);
  return EngineBuffer{size, size, memory};
}

void discard_buffer_memory(std::uint8_t* memory) { release(memory); }

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& other) noexcept {
  if (this != &other) {
    release(data_);
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

// Taken bytes are off the live list already; they go straight back to the allocator.
OwnedBytes::~OwnedBytes() { release(data_); }

EngineBuffer OwnedBytes::release_as_buffer(std::uint64_t capacity) {
  std::uint8_t* p = std::exchange(data_, nullptr);
  const std::size_t len = std::exchange(len_, 0);
  if (p == nullptr) return make_buffer(std::span<const std::uint8_t>());
  live().add(p);
  return EngineBuffer{capacity, len, p};
}

std::expected<OwnedBytes, std::string> take_buffer(const EngineBuffer& buffer) {
  if (const auto rule = broken_rule(buffer); !rule.empty()) {
    return std::unexpected(std::string(rule));
  }
  if (buffer.data == nullptr) return OwnedBytes();
  if (const auto refused = claim(buffer); !refused.empty()) {
    return std::unexpected(std::string(refused));
  }
  return OwnedBytes(buffer.data, static_cast<std::size_t>(buffer.len));
}

std::expected<std::span<const std::uint8_t>, std::string> borrowed_bytes(const EngineBytes& bytes) {
  if (bytes.len < 0) return std::unexpected(std::string(kNegativeBytesText));
  if (bytes.data == nullptr && bytes.len != 0) {
    return std::unexpected(std::string(kNullBytesWithLengthText));
  }
  return std::span<const std::uint8_t>(bytes.data, static_cast<std::size_t>(bytes.len));
}

std::expected<void, std::string> free_buffer(const EngineBuffer& buffer) {
  if (const auto rule = broken_rule(buffer); !rule.empty()) {
    return std::unexpected(std::string(rule));
  }
  if (buffer.data == nullptr) return {};
  if (const auto refused = claim(buffer); !refused.empty()) {
    return std::unexpected(std::string(refused));
  }
  release(buffer.data);
  return {};
}

std::expected<EngineBuffer, std::string> reserve_buffer(const EngineBuffer& buffer,
                                                        std::uint64_t additional) {
  if (const auto rule = broken_rule(buffer); !rule.empty()) {
    return std::unexpected(std::string(rule));
  }
  if (additional > std::numeric_limits<std::int64_t>::max() - buffer.len) {
    return std::unexpected(std::string("Invalid buffer: len + additional overflows"));
  }
  const std::uint64_t wanted = buffer.len + additional;
  if (buffer.data != nullptr) {
    if (const auto refused = claim(buffer); !refused.empty()) {
      return std::unexpected(std::string(refused));
    }
  }
  if (wanted <= buffer.capacity && buffer.data != nullptr) {
    live().add(buffer.data);
    return buffer;
  }
  auto* p = static_cast<std::uint8_t*>(std::realloc(buffer.data, wanted == 0 ? 1 : wanted));
  if (p == nullptr) {
    if (buffer.data != nullptr) live().add(buffer.data);
    throw std::bad_alloc();
  }
  live().add(p);
  return EngineBuffer{wanted, buffer.len, p};
}

std::size_t live_buffer_count() { return live().count(); }

}  // namespace pellix::ffi
