// libFuzzer target over streamed answers: the event framer and the decoder of the three wire
// protocols, fed bytes an outside service chose. Byte 0 picks the protocol (bits 0-1) and
// structured mode (bit 2); byte 1 seeds the chunk sizes the rest is cut into.
// Besides "no crash, leak or overflow": framing does not depend on where the chunks end (the
// stream cut into pieces gives the same events and the same failure as in one piece), and the
// decoder's text never passes its limit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inference/sse_decoder.h"
#include "inference/stream_answer.h"

namespace {

namespace wire = pellix::inference::wire;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Framed {
  std::vector<std::string> events;
  std::string failure;
  bool operator==(const Framed&) const = default;
};

Framed frame(std::string_view stream, std::uint8_t seed) {
  wire::Sse sse;
  Framed out;
  std::size_t at = 0;
  std::uint32_t state = seed + 1u;
  while (at < stream.size()) {
    std::size_t size = stream.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      size = std::min<std::size_t>(size, 1 + (state >> 16) % 64);
    }
    auto events = sse.push(stream.substr(at, size));
    if (!events) {
      out.failure = events.error().message();
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
    at += size;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto protocol = static_cast<pellix::records::Protocol>(data[0] % 3);
  const bool structured = (data[0] & 4) != 0;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  const Framed whole = frame(stream, 0);
  const Framed pieces = frame(stream, data[1]);
  // A failure ends framing at the chunk it is found in, so only the events before a failure
  // depend on where chunks end; without failures the two must agree exactly.
  if (whole.failure.empty() != pieces.failure.empty()) fail("framing depends on chunk ends");
  if (whole.failure.empty() && whole.events != pieces.events) fail("events depend on chunk ends");

  wire::Answer answer(protocol, structured);
  for (const auto& event : pieces.events) {
    const auto result = answer.observe(event);
    if (answer.text().size() > wire::kMaxOutputBytes && result) fail("text past its limit accepted");
    if (!result) break;
  }
  return 0;
}
