#pragma once

// The binding layer's own failures, and the error of every call into the engine: either the
// method's declared error (ApiError, FfiCodecError, FfiAnalysisError) or a BindingInternalError.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "pellix/wire/records.h"

namespace pellix::bindings {

using wire::ApiError;
using wire::FfiAnalysisError;
using wire::FfiCodecError;

struct BindingInternalError {
  enum class Kind : std::uint8_t {
    kEnginePanic,
    kBufferOverflow,
    kIncompleteData,
    kUnexpectedOptionalTag,
    kUnexpectedEnumCase,
    kUnexpectedNullPointer,
    kUnexpectedCallStatusCode,
    kUnexpectedCallError,
    kUnexpectedStaleHandle,
  };
  Kind kind = Kind::kEnginePanic;
  std::string message;  // the engine's text, for kEnginePanic

  std::string description() const;
  static BindingInternalError from(const wire::ReadError& error);
  bool operator==(const BindingInternalError&) const = default;
};

inline constexpr std::string_view kDefaultPanicText = "The engine failed without saying why";

// The failure of a call whose declared error is E.
template <class E>
struct CallFailure {
  std::variant<E, BindingInternalError> error;

  const E* declared() const { return std::get_if<E>(&error); }
  const BindingInternalError* internal() const { return std::get_if<BindingInternalError>(&error); }
  std::string text() const {
    if (const E* e = declared()) {
      if constexpr (requires { e->text(); }) {
        return e->text();
      } else {
        return {};
      }
    }
    return std::get<BindingInternalError>(error).description();
  }
};

template <class T>
using ApiResult = std::expected<T, CallFailure<ApiError>>;
template <class T>
using CodecResult = std::expected<T, CallFailure<FfiCodecError>>;
template <class T>
using AnalysisResult = std::expected<T, CallFailure<FfiAnalysisError>>;

}  // namespace pellix::bindings
