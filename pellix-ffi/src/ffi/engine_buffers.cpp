#include "ffi/engine_buffers.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

namespace pellix::ffi {
namespace {

constexpr std::string_view kNullWithLengthText =
    "Invalid buffer: a null data pointer requires capacity and len of 0";
constexpr std::string_view kLenOverCapacityText = "Invalid buffer: len exceeds capacity";
constexpr std::string_view kUnknownBufferText =
    "Invalid buffer: not made by the engine, or already freed";

// The live buffers, sharded by address so that calls on many threads rarely meet on one lock.
class LiveBuffers {
 public:
  void add(const void* p) {
    Shard& s = shard(p);
    std::lock_guard lock(s.mutex);
    s.live.insert(p);
  }
  bool remove(const void* p) {
    Shard& s = shard(p);
    std::lock_guard lock(s.mutex);
    return s.live.erase(p) == 1;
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
    std::mutex mutex;
    std::unordered_set<const void*> live;  // guarded by mutex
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
