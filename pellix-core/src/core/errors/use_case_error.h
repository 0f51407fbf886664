#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "records/read_error.h"

namespace pellix::core {

// Every failure of the core rules. The engine maps the kinds onto its own errors: InvalidInput
// and InvalidState keep their message, Ai keeps the AnalysisError, Json becomes a storage error.
class UseCaseError {
 public:
  // Declaration order is fixed.
  enum class Kind : std::uint8_t { InvalidInput, InvalidState, Ai, Json };

  static constexpr std::string_view kInvalidInputPrefix = "Invalid input: ";
  static constexpr std::string_view kInvalidStatePrefix = "Invalid state: ";

  static UseCaseError invalid_input(std::string message) {
    return UseCaseError(Kind::InvalidInput, std::move(message));
  }
  static UseCaseError invalid_state(std::string message) {
    return UseCaseError(Kind::InvalidState, std::move(message));
  }
  // Implicit on purpose: an AnalysisError returned where a UseCaseError is expected is always
  // the Ai kind, never a re-wording of it.
  UseCaseError(AnalysisError error) : kind_(Kind::Ai), ai_(std::move(error)) {}  // NOLINT
  static UseCaseError ai(AnalysisError error) { return UseCaseError(std::move(error)); }
  static UseCaseError json(records::ReadError error) {
    UseCaseError e(Kind::Json, {});
    e.json_ = std::move(error);
    return e;
  }

  Kind kind() const { return kind_; }
  bool is(Kind kind) const { return kind_ == kind; }
  // The message of InvalidInput and InvalidState; empty for the other kinds.
  const std::string& message() const { return message_; }
  // Meaningful only for the Ai kind.
  const AnalysisError& analysis() const { return ai_; }
  // The carried JSON error (the error's source); meaningful only for the Json kind.
  const records::ReadError& json_error() const { return json_; }

  // True for the Ai kind carrying exactly this AnalysisError kind.
  bool is_ai(AnalysisError::Kind kind) const { return kind_ == Kind::Ai && ai_.is(kind); }

  // The display text: prefixed message, the AnalysisError's own text unchanged, or the JSON
  // error's description with " at line L column C" when it carries a position.
  std::string text() const;

  bool operator==(const UseCaseError&) const = default;

 private:
  UseCaseError(Kind kind, std::string message)
      : kind_(kind), message_(std::move(message)), ai_(AnalysisError::cancelled()) {}

  Kind kind_;
  std::string message_;
  AnalysisError ai_ = AnalysisError::cancelled();
  records::ReadError json_;
};

template <class T>
using UseCaseResult = std::expected<T, UseCaseError>;

}  // namespace pellix::core
