#include "ffi/handle_table.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace pellix::ffi {
namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kMaxChunks = 1024;  // four million live objects
constexpr std::uint64_t kRefMask = 0xFFFF'FFFFu;

struct Slot {
  // (generation << 32) | references. A reference may be taken only while it is non-zero and of
  // the handle's generation; the last release moves the generation on in the same step.
  std::atomic<std::uint64_t> word{1ull << 32};
  // Written only while the slot has no references (by insert and by the last release).
  std::shared_ptr<Object> object;
};
using Chunk = std::array<Slot, kChunkSize>;

class Table {
 public:
  std::uint64_t insert(std::shared_ptr<Object> object) {
    std::uint32_t index = 0;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
      } else {
        if (next_ >= kChunkSize * kMaxChunks) {
          std::fputs("pellix-ffi: handle table is full\n", stderr);
          std::abort();
        }
        index = next_++;
        const std::size_t chunk = index / kChunkSize;
        if (chunks_[chunk].load(std::memory_order_relaxed) == nullptr) {
          chunks_[chunk].store(new Chunk(), std::memory_order_release);
        }
      }
    }
    Slot& slot = at(index);
    slot.object = std::move(object);
    const std::uint64_t generation = slot.word.load(std::memory_order_relaxed) >> 32;
    slot.word.store((generation << 32) | 1, std::memory_order_release);
    return (generation << 32) | (static_cast<std::uint64_t>(index) << 1);
  }

  // Takes one reference; the slot, or null.
  Slot* acquire(std::uint64_t handle, ObjectKind kind) {
    Slot* slot = find(handle);
    if (slot == nullptr) return nullptr;
    const std::uint64_t generation = handle >> 32;
    std::uint64_t word = slot->word.load(std::memory_order_acquire);
    for (;;) {
      if ((word >> 32) != generation || (word & kRefMask) == 0) return nullptr;
      if ((word & kRefMask) == kRefMask) {
        std::fputs("pellix-ffi: object reference count overflow\n", stderr);
        std::abort();
      }
      if (slot->word.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel)) break;
    }
    if (slot->object->kind() != kind) {
      release(handle, slot);
      return nullptr;
    }
    return slot;
  }

  // Gives back `count` references at once, or every one left when fewer are (a caller that
  // freed what it handed over): the same as `count` releases in a row.
  bool release(std::uint64_t handle, Slot* slot, std::uint64_t count = 1) {
    const std::uint64_t generation = handle >> 32;
    std::uint64_t word = slot->word.load(std::memory_order_acquire);
    for (;;) {
      if ((word >> 32) != generation || (word & kRefMask) == 0) return false;
      std::uint64_t next = word - count;
      if ((word & kRefMask) <= count) {
        std::uint64_t following = (generation + 1) & kRefMask;
        if (following == 0) following = 1;
        next = following << 32;
      }
      if (slot->word.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
        if ((word & kRefMask) <= count) {
          // No one can take a reference any more: the slot is ours to empty.
          std::shared_ptr<Object> gone = std::move(slot->object);
          std::lock_guard lock(mutex_);
          free_.push_back(static_cast<std::uint32_t>((handle & kRefMask) >> 1));
          ++released_;
        }
        return true;
      }
    }
  }

  Slot* find(std::uint64_t handle) {
    if (handle == 0 || (handle & 1) != 0) return nullptr;
    const std::uint64_t index = (handle & kRefMask) >> 1;
    if (index >= kChunkSize * kMaxChunks) return nullptr;
    Chunk* chunk = chunks_[index / kChunkSize].load(std::memory_order_acquire);
    if (chunk == nullptr) return nullptr;
    return &(*chunk)[index % kChunkSize];
  }

  std::size_t live() {
    std::lock_guard lock(mutex_);
    return next_ - free_.size();
  }

 private:
  Slot& at(std::uint32_t index) {
    return (*chunks_[index / kChunkSize].load(std::memory_order_acquire))[index % kChunkSize];
  }

  std::mutex mutex_;
  std::vector<std::uint32_t> free_;  // guarded by mutex_
  std::uint32_t next_ = 0;           // guarded by mutex_
  std::uint64_t released_ = 0;       // guarded by mutex_
  std::array<std::atomic<Chunk*>, kMaxChunks> chunks_{};
};

Table& table() {
  // Never destroyed: handles may still arrive while the process exits.
  static auto* t = new Table();
  return *t;
}

}  // namespace

std::uint64_t insert_object(std::shared_ptr<Object> object) {
  return table().insert(std::move(object));
}

std::shared_ptr<Object> borrow_object(std::uint64_t handle, ObjectKind kind) {
  Slot* slot = table().acquire(handle, kind);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<Object> object = slot->object;
  table().release(handle, slot);
  return object;
}

bool clone_object(std::uint64_t handle, ObjectKind kind) {
  return table().acquire(handle, kind) != nullptr;
}

bool release_object(std::uint64_t handle, ObjectKind kind) {
  Slot* slot = table().acquire(handle, kind);
  if (slot == nullptr) return false;
  table().release(handle, slot);
  return table().release(handle, slot);
}

std::shared_ptr<Object> consume_object(std::uint64_t handle, ObjectKind kind) {
  Slot* slot = table().acquire(handle, kind);
  if (slot == nullptr) return nullptr;
  std::shared_ptr<Object> object = slot->object;
  table().release(handle, slot);
  table().release(handle, slot);
  return object;
}

ConsumedObject::ConsumedObject(std::uint64_t handle, ObjectKind kind) : handle_(handle) {
  Slot* slot = table().acquire(handle, kind);
  if (slot == nullptr) return;
  slot_ = slot;
  object_ = slot->object.get();
}

ConsumedObject::~ConsumedObject() {
  if (slot_ != nullptr) table().release(handle_, static_cast<Slot*>(slot_), 2);
}

std::size_t live_object_count() { return table().live(); }

}  // namespace pellix::ffi
