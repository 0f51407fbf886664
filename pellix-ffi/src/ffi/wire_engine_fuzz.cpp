// libFuzzer target: the engine side's reading of every value the UI side hands it. The first
// byte picks the type; a value that reads must write back to exactly the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "pellix/wire/records.h"

namespace {

using namespace pellix::wire;

// Reads as the engine side because only a strict reading can promise the same bytes back. The UI
// side takes any non-zero bool byte as true, so a 2 read there would be written as 1.
template <class T>
void round_trip(const std::uint8_t* data, std::size_t size) {
  ReadError error;
  auto value = read_value<T>(data, size, Side::kEngine, &error);
  // Refusing the input is a correct outcome and ends the run; only an accepted value owes its
  // bytes back.
  if (!value) return;
  const auto written = write_value(*value);
  // The sizes are compared first because std::equal takes its length from written and would
  // otherwise run past the end of data.
  if (written.size() != size || !std::equal(written.begin(), written.end(), data)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  // The remainder spreads all 256 selector values over the 18 types: 0, 18 and 36 pick the audio
  // chunk, while 17 and 35 reach default. The selector is already stripped, so a one-byte input
  // tests a read of zero bytes.
  switch (pick % 18) {
    case 0: round_trip<FfiAudioChunk>(data, size); break;
    case 1: round_trip<FfiSourceState>(data, size); break;
    case 2: round_trip<FfiEngineConfig>(data, size); break;
    case 3: round_trip<FfiTrackKind>(data, size); break;
    case 4: round_trip<std::vector<FfiEncodedFragment>>(data, size); break;
    case 5: round_trip<std::vector<FfiVideoFragment>>(data, size); break;
    case 6: round_trip<FfiCodecError>(data, size); break;
    case 7: round_trip<FfiAnalysisError>(data, size); break;
    case 8: round_trip<std::optional<CallbackHandle>>(data, size); break;
    case 9: round_trip<FfiAssemblyRequest>(data, size); break;
    case 10: round_trip<FfiVideoAssembly>(data, size); break;
    case 11: round_trip<FfiAnalysisSettings>(data, size); break;
    case 12: round_trip<FfiApiKeyProvider>(data, size); break;
    case 13: round_trip<FfiRecognitionUpdate>(data, size); break;
    case 14: round_trip<FfiTranscriptionRequest>(data, size); break;
    case 15: round_trip<FfiRecognitionAudio>(data, size); break;
    case 16: round_trip<FfiSummaryRequest>(data, size); break;
    default: round_trip<std::optional<std::string>>(data, size); break;
  }
  return 0;
}
