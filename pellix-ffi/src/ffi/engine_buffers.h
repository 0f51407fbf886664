#pragma once

// The engine's byte buffers. Every buffer the engine hands out is recorded until it comes back
// to be freed or taken as an argument, so a buffer freed twice, one the engine never made, or one
// whose fields break the buffer rules is refused with a text instead of reaching the allocator.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix_ffi.h"

namespace pellix::ffi {

// A new engine buffer holding a copy of `bytes`; its data is never null, also when empty.
EngineBuffer make_buffer(std::span<const std::uint8_t> bytes);
inline EngineBuffer make_buffer(std::string_view text) {
  return make_buffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
EngineBuffer make_zeroed_buffer(std::size_t size);

// Memory for a buffer of `size` bytes (never null), not yet a buffer: nothing can take or free
// it until adopt_buffer makes it one, so no guess of its address can reach it while it is filled.
std::uint8_t* allocate_buffer_memory(std::size_t size);
// A new engine buffer of `size` bytes owning memory from allocate_buffer_memory, or any block of
// the C allocator (malloc, realloc) of at least `size` bytes.
EngineBuffer adopt_buffer(std::uint8_t* memory, std::size_t size);
// Memory that never became a buffer.
void discard_buffer_memory(std::uint8_t* memory);

// Bytes taken over from an EngineBuffer: freed with this value. Reading them does not copy.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  OwnedBytes(std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}
  OwnedBytes(OwnedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  OwnedBytes& operator=(OwnedBytes&& other) noexcept;
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;
  ~OwnedBytes();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return len_; }
  std::span<const std::uint8_t> span() const { return {data_, len_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  // Hands the allocation back as a buffer (ownership moves with it).
  EngineBuffer release_as_buffer(std::uint64_t capacity);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// Takes a buffer handed over by the UI side. Refused (with the text of the broken rule, and
// nothing freed) when its fields break the buffer rules or the engine has no record of it.
std::expected<OwnedBytes, std::string> take_buffer(const EngineBuffer& buffer);

// Bytes the UI side lends for the length of one call. Refused (with the text of the broken rule)
// when the length is negative or the pointer is null under a non-zero length.
std::expected<std::span<const std::uint8_t>, std::string> borrowed_bytes(const EngineBytes& bytes);

// Frees a buffer handed back by the UI side, with the same checks.
std::expected<void, std::string> free_buffer(const EngineBuffer& buffer);

// Grows a buffer handed back by the UI side to room for `additional` more bytes.
std::expected<EngineBuffer, std::string> reserve_buffer(const EngineBuffer& buffer,
                                                        std::uint64_t additional);

// Buffers made and not yet taken back; for leak tests.
std::size_t live_buffer_count();

inline constexpr EngineBuffer kEmptyBuffer{0, 0, nullptr};

}  // namespace pellix::ffi
