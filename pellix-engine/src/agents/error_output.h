#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix::agents {

// How much of a child's standard error is kept: its last bytes, whatever it writes.
inline constexpr std::size_t kErrorOutputBytes = 4096;

// What stands in for a secret in an agent's words.
inline constexpr std::string_view kRedactedText = "[redacted]";

// The end of what a child wrote on its standard error. It never holds more than
// kErrorOutputBytes, so a child that floods the stream costs no memory.
class ErrorOutput {
 public:
  void append(std::string_view bytes);
  // The kept bytes fit to show (shown_error_output); empty when the child said nothing.
  std::string shown() const;

 private:
  std::string kept_;
  // Bytes before the kept ones were dropped: the first kept line may be only the end of one.
  bool cut_ = false;
};

// A child's error output fit to show the user and to travel with a failure: whole lines only (the
// cut-off start of a line is dropped, unless that line is all there is, which then starts with an
// ellipsis), a carriage return ending a line as a line feed does, terminal escape sequences and
// every other control or direction-changing character taken out, bytes that are not UTF-8 shown
// as one U+FFFD a run, blank lines dropped, and whatever looks like a secret (the value of a
// token, key, password or cookie field, a bearer or basic credential, a key-, token- or
// JWT-shaped word) replaced by kRedactedText. The lines are joined by line feeds.
std::string shown_error_output(std::string_view bytes, bool cut);

// One line with whatever looks like a secret replaced by kRedactedText.
std::string redact_secrets(std::string_view line);

}  // namespace pellix::agents
