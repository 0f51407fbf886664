#pragma once

#include <string>
#include <variant>

namespace pellix::progress {

// What a provider reports about one running attempt. Text updates carry the whole text so far,
// never a delta.
struct ProgressUpdate {
  struct Ready {};  // the provider is ready
  struct Sent {};   // the request went out
  struct Text {
    std::string text;
  };
  struct Summary {
    std::string text;
  };
  struct Translation {
    std::string block_id;
    std::string text;
  };
  std::variant<Ready, Sent, Text, Summary, Translation> value;
};

}  // namespace pellix::progress
