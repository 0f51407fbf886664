#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace pellix::records {

// The failure of a record read. Text reads always carry a position; reads from an already
// parsed JSON value never do (line 0).
struct ReadError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // The message, followed by " at line L column C" when a position is known. Stores and the
  // binding surface pass exactly this text on.
  std::string text() const;

  bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

}  // namespace pellix::records
