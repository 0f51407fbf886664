#pragma once

// The UI side's one handle table: odd handles 1, 3, 5, ... never reused within the process, each
// holding one reference to its value. The lock is held for the table access alone, never while
// calling out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace pellix::bindings {

template <class V>
class CallbackHandleMap {
 public:
  std::uint64_t insert(V value) {
    std::lock_guard lock(mutex_);
    return insert_locked(std::move(value));
  }
  std::optional<V> get(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> clone(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(handle);
    if (it == map_.end()) return std::nullopt;
    V copy = it->second;
    return insert_locked(std::move(copy));
  }
  std::optional<V> remove(std::uint64_t handle) {
    std::optional<V> value;
    {
      std::lock_guard lock(mutex_);
      auto it = map_.find(handle);
      if (it == map_.end()) return std::nullopt;
      value = std::move(it->second);
      map_.erase(it);
    }
    return value;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  std::uint64_t insert_locked(V value) {
    if (current_ >= ~std::uint64_t{0} - 1) {
      std::fputs("pellix-bindings: fatal: a handle map ran out of handles\n", stderr);
      std::abort();
    }
    const std::uint64_t handle = current_;
    current_ += 2;
    map_.emplace(handle, std::move(value));
    return handle;
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, V> map_;  // guarded by mutex_
  std::uint64_t current_ = 1;                 // guarded by mutex_
};

}  // namespace pellix::bindings
