/*
 * Holds a codec failure as a kind plus a message and turns it into display text on request. Values
 * are made through the two factories, which keeps a message from being attached to a cancellation.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellix::core {

// A failure of the audio codec callback, as the engine carries it to the binding interface.
class CodecError {
 public:
  enum class Kind : std::uint8_t { Failed, Cancelled };

  static constexpr std::string_view kFailedPrefix = "Audio codec failed: ";
  static constexpr std::string_view kCancelledText = "Audio codec cancelled";

  static CodecError failed(std::string message) {
    return CodecError(Kind::Failed, std::move(message));
  }
  static CodecError cancelled() { return CodecError(Kind::Cancelled); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  std::string text() const {
    return kind_ == Kind::Failed ? std::string(kFailedPrefix) + message_
                                 : std::string(kCancelledText);
  }

  // Compares the message as well, so two failures with different messages are not equal.
  bool operator==(const CodecError&) const = default;

 private:
  // Private, so that callers must go through failed() or cancelled().
  explicit CodecError(Kind kind, std::string message = {})
      : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace pellix::core
