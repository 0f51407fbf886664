// libFuzzer target: the UI side's reading of every value the engine hands it (bool bytes read
// leniently, ill-formed UTF-8 repaired). A value that reads must read again, unchanged, from
// what it writes; a failure must map to one of the binding's internal errors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bindings/binding_error.h"
#include "pellix/wire/records.h"

namespace {

using namespace pellix::wire;

template <class T>
void read_twice(const std::uint8_t* data, std::size_t size) {
  ReadError error;
  auto value = read_value<T>(data, size, Side::kUi, &error);
  if (!value) {
    (void)pellix::bindings::BindingInternalError::from(error).description();
    return;
  }
  const auto written = write_value(*value);
  auto again = read_value<T>(written.data(), written.size(), Side::kUi, nullptr);
  if (!again || write_value(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  ++data;
  --size;
  switch (pick % 16) {
    case 0: read_twice<FfiRecordingSnapshot>(data, size); break;
    case 1: read_twice<std::vector<FfiRecordingSnapshot>>(data, size); break;
    case 2: read_twice<std::optional<FfiEngineEvent>>(data, size); break;
    case 3: read_twice<FfiMediaLease>(data, size); break;
    case 4: read_twice<ApiError>(data, size); break;
    case 5: read_twice<FfiEncoderConfig>(data, size); break;
    case 6: read_twice<FfiAssemblyRequest>(data, size); break;
    case 7: read_twice<FfiVideoConfiguration>(data, size); break;
    case 8: read_twice<FfiAnalysisSnapshot>(data, size); break;
    case 9: read_twice<FfiTranscriptPage>(data, size); break;
    case 10: read_twice<std::vector<FfiSummaryTemplate>>(data, size); break;
    case 11: read_twice<FfiTranscriptionRequest>(data, size); break;
    case 12: read_twice<FfiRecognitionAudio>(data, size); break;
    case 13: read_twice<FfiSummaryRequest>(data, size); break;
    case 14: read_twice<FfiRecognitionUpdate>(data, size); break;
    default: read_twice<std::string>(data, size); break;
  }
  return 0;
}
