#pragma once

// The one failure of every engine client operation: an engine error keeps its kind and its
// message unchanged; anything else (a reply that does not decode, a failure of the binding or of
// the UI layer's own code) is `failed` with its description.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "bindings/binding_error.h"

namespace pellix::bridge {

enum class EngineFailureKind : std::uint8_t {
  closed,
  not_found,
  invalid_input,
  invalid_state,
  input_interrupted,
  storage,
  codec,
  analysis,
};

class EngineFailure {
 public:
  static EngineFailure failed(std::string message) { return EngineFailure(std::nullopt, std::move(message)); }
  static EngineFailure classified(EngineFailureKind kind, std::string message) {
    return EngineFailure(kind, std::move(message));
  }
  static EngineFailure from(const bindings::CallFailure<bindings::ApiError>& failure);

  bool is_classified() const { return kind_.has_value(); }
  // The kind of a classified failure.
  std::optional<EngineFailureKind> kind() const { return kind_; }
  // The text of either case; for a classified failure the message alone, without its kind.
  const std::string& message() const { return message_; }
  bool operator==(const EngineFailure&) const = default;

 private:
  EngineFailure(std::optional<EngineFailureKind> kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  std::optional<EngineFailureKind> kind_;
  std::string message_;
};

inline constexpr std::string_view kEngineClosedText = "Engine is closed";

template <class T>
using EngineResult = std::expected<T, EngineFailure>;

// An engine call's result with its failure mapped.
template <class T>
EngineResult<T> mapped(bindings::ApiResult<T> result) {
  if (!result) return std::unexpected(EngineFailure::from(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The audio codec's own failure, as the application's codec reports it.
class CodecFailure {
 public:
  static constexpr std::string_view kCancelledText = "Operation cancelled";
  static CodecFailure failed(std::string message) { return CodecFailure(false, std::move(message)); }
  static CodecFailure cancelled() { return CodecFailure(true, {}); }
  bool is_cancelled() const { return cancelled_; }
  std::string message() const { return cancelled_ ? std::string(kCancelledText) : message_; }

 private:
  CodecFailure(bool cancelled, std::string message)
      : cancelled_(cancelled), message_(std::move(message)) {}
  bool cancelled_;
  std::string message_;
};

}  // namespace pellix::bridge
