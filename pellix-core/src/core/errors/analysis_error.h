#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellix::core {

// A failure of AI work: a provider, a model or a generation. The display texts carry the stable
// snake_case codes that the UI layer matches, so they are part of the interface.
class AnalysisError {
 public:
  // Declaration order is fixed; stored and compared values rely on it.
  enum class Kind : std::uint8_t {
    AuthenticationRequired,
    ModelUnavailable,
    ServiceTierUnavailable,
    RateLimited,
    OutcomeUnknown,
    Unavailable,
    Failed,
    ContextLimit,
    Cancelled,
  };

  static constexpr std::string_view kAuthenticationRequiredText =
      "provider_authentication_required";
  static constexpr std::string_view kModelUnavailableText = "provider_model_unavailable";
  static constexpr std::string_view kServiceTierUnavailableText =
      "provider_service_tier_unavailable";
  static constexpr std::string_view kRateLimitedText = "provider_rate_limited";
  static constexpr std::string_view kOutcomeUnknownText = "provider_outcome_unknown";
  static constexpr std::string_view kUnavailablePrefix = "AI unavailable: ";
  static constexpr std::string_view kFailedPrefix = "AI failed: ";
  static constexpr std::string_view kContextLimitText = "Model context limit exceeded";
  static constexpr std::string_view kCancelledText = "AI cancelled";

  static AnalysisError authentication_required() {
    return AnalysisError(Kind::AuthenticationRequired);
  }
  static AnalysisError model_unavailable() { return AnalysisError(Kind::ModelUnavailable); }
  static AnalysisError service_tier_unavailable() {
    return AnalysisError(Kind::ServiceTierUnavailable);
  }
  // `retry_at_ms`: when the provider said the request may be repeated (milliseconds since the
  // epoch); none when it did not say.
  static AnalysisError rate_limited(std::optional<std::uint64_t> retry_at_ms = std::nullopt) {
    AnalysisError error(Kind::RateLimited);
    error.retry_at_ms_ = retry_at_ms;
    return error;
  }
  static AnalysisError outcome_unknown() { return AnalysisError(Kind::OutcomeUnknown); }
  static AnalysisError unavailable(std::string message) {
    return AnalysisError(Kind::Unavailable, std::move(message));
  }
  static AnalysisError failed(std::string message) {
    return AnalysisError(Kind::Failed, std::move(message));
  }
  static AnalysisError context_limit() { return AnalysisError(Kind::ContextLimit); }
  static AnalysisError cancelled() { return AnalysisError(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  // Only Unavailable and Failed carry a message; every other kind has an empty one.
  const std::string& message() const { return message_; }
  // Only RateLimited carries a retry time; it is not part of the display text.
  const std::optional<std::uint64_t>& retry_at_ms() const { return retry_at_ms_; }
  bool is(Kind kind) const { return kind_ == kind; }

  // The fixed display text ("AI failed: " + message, "provider_rate_limited", ...).
  std::string text() const;

  bool operator==(const AnalysisError&) const = default;

 private:
  explicit AnalysisError(Kind kind, std::string message = {})
      : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::uint64_t> retry_at_ms_;
};

}  // namespace pellix::core
