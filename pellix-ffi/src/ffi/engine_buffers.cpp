#include "ffi/engine_buffers.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <atomic>
#include <mutex>
#include <thread>
#include <new>
#include <vector>

namespace pellix::ffi {
namespace {

constexpr std::string_view kNullWithLengthText =
    "Invalid buffer: a null data pointer requires capacity and len of 0";
constexpr std::string_view kLenOverCapacityText = "Invalid buffer: len exceeds capacity";
constexpr std::string_view kUnknownBufferText =
    "Invalid buffer: not made by the engine, or already freed";

// A set of addresses with open addressing: a buffer made or taken costs no allocation of its
// own, only a probe under its shard's lock.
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

// A lock held only for one probe of a shard: a spin is cheaper than a mutex here, and the
// sharding keeps threads from meeting on it.
class ShardLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
      while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_;
};

// The live buffers, sharded by address so that calls on many threads rarely meet on one lock.
class LiveBuffers {
 public:
  void add(const void* p) {
    Shard& s = shard(p);
    std::lock_guard lock(s.mutex);
    s.live.insert(reinterpret_cast<std::uintptr_t>(p));
  }
  bool remove(const void* p) {
    Shard& s = shard(p);
    std::lock_guard lock(s.mutex);
    return s.live.erase(reinterpret_cast<std::uintptr_t>(p));
  }
  std::size_t count() {
    std::size_t n = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mutex);
      n += s.live.size();
    }
    return n;
  }

 private:
  struct Shard {
    ShardLock mutex;
    AddressSet live;  // guarded by mutex
  };
  Shard& shard(const void* p) {
    const auto bits = reinterpret_cast<std::uintptr_t>(p);
    return shards_[(bits >> 4) % shards_.size()];
  }
  std::array<Shard, 32> shards_;
};

LiveBuffers& live() {
  // Never destroyed: buffers may still come back while the process exits.
  static auto* buffers = new LiveBuffers();
  return *buffers;
}

std::uint8_t* allocate(std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (p == nullptr) throw std::bad_alloc();
  live().add(p);
  return p;
}

std::expected<void, std::string> check(const EngineBuffer& buffer) {
  if (buffer.data == nullptr && (buffer.capacity != 0 || buffer.len != 0)) {
    return std::unexpected(std::string(kNullWithLengthText));
  }
  if (buffer.len > buffer.capacity) return std::unexpected(std::string(kLenOverCapacityText));
  return {};
}

}  // namespace

EngineBuffer make_buffer(std::span<const std::uint8_t> bytes) {
  std::uint8_t* p = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return EngineBuffer{bytes.size(), bytes.size(), p};
}

EngineBuffer make_zeroed_buffer(std::size_t size) {
  std::uint8_t* p = allocate(size);
  std::memset(p, 0, size == 0 ? 1 : size);
  return EngineBuffer{size, size, p};
}

OwnedBytes& OwnedBytes::operator=(OwnedBytes&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

// Taken bytes are off the live list already; they go straight back to the allocator.
OwnedBytes::~OwnedBytes() { std::free(data_); }

EngineBuffer OwnedBytes::release_as_buffer(std::uint64_t capacity) {
  std::uint8_t* p = std::exchange(data_, nullptr);
  const std::size_t len = std::exchange(len_, 0);
  if (p == nullptr) return make_buffer(std::span<const std::uint8_t>());
  live().add(p);
  return EngineBuffer{capacity, len, p};
}

std::expected<OwnedBytes, std::string> take_buffer(const EngineBuffer& buffer) {
  if (auto ok = check(buffer); !ok) return std::unexpected(ok.error());
  if (buffer.data == nullptr) return OwnedBytes();
  if (!live().remove(buffer.data)) return std::unexpected(std::string(kUnknownBufferText));
  return OwnedBytes(buffer.data, static_cast<std::size_t>(buffer.len));
}

std::expected<void, std::string> free_buffer(const EngineBuffer& buffer) {
  if (auto taken = take_buffer(buffer); !taken) return std::unexpected(taken.error());
  return {};
}

std::expected<EngineBuffer, std::string> reserve_buffer(const EngineBuffer& buffer,
                                                        std::uint64_t additional) {
  if (auto ok = check(buffer); !ok) return std::unexpected(ok.error());
  if (additional > std::numeric_limits<std::int64_t>::max() - buffer.len) {
    return std::unexpected(std::string("Invalid buffer: len + additional overflows"));
  }
  const std::uint64_t wanted = buffer.len + additional;
  if (buffer.data != nullptr && !live().remove(buffer.data)) {
    return std::unexpected(std::string(kUnknownBufferText));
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
