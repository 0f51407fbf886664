#pragma once

// A text grown in place with the C allocator and handed over as that very allocation. A reply of
// megabytes written into a std::string is copied at each doubling (every copy into fresh pages the
// kernel must fault in) and once more into the buffer that carries it out; realloc grows a large
// block where it lies (a mapped block is remapped, its pages kept), and the block itself can be
// given away.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace pellix::base {

class GrownText {
 public:
  GrownText() = default;
  GrownText(GrownText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrownText& operator=(GrownText&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  GrownText(const GrownText&) = delete;
  GrownText& operator=(const GrownText&) = delete;
  ~GrownText() { std::free(data_); }

  void reserve(std::size_t capacity) {
    if (capacity > capacity_) regrow(capacity);
  }
  void append(std::string_view text) {
    if (text.empty()) return;
    if (text.size() > capacity_ - size_) grow_for(text.size());
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void push_back(char c) {
    if (size_ == capacity_) grow_for(1);
    data_[size_++] = c;
  }

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // The block (from malloc or realloc: free() takes it) and the text's length; the text is left
  // empty. The block is never null, also for an empty text.
  std::pair<char*, std::size_t> release() {
    if (data_ == nullptr) regrow(1);
    capacity_ = 0;
    return {std::exchange(data_, nullptr), std::exchange(size_, 0)};
  }

 private:
  void grow_for(std::size_t more) {
    if (more > kMostBytes - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + more;
    std::size_t next = capacity_ < kLeastBytes ? kLeastBytes : capacity_;
    while (next < needed) next = next > kMostBytes / 2 ? kMostBytes : next * 2;
    regrow(next);
  }
  void regrow(std::size_t capacity) {
    auto* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }

  static constexpr std::size_t kLeastBytes = 256;
  static constexpr std::size_t kMostBytes = static_cast<std::size_t>(-1) / 2;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace pellix::base
