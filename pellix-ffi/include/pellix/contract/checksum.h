#pragma once

// The 16-bit checksums of the interface check. Both sides derive them here, from the signature
// texts of pellix_ffi_contract.def, so they agree exactly when both were built from the same
// description.

#include <cstdint>
#include <string_view>

#include "pellix_ffi.h"

namespace pellix::contract {

inline constexpr std::uint32_t kContractVersion = PELLIX_FFI_CONTRACT_VERSION;

inline constexpr std::string_view kConstructorSignature =
    "new(config: FfiEngineConfig, codec: ForeignAudioCodec, transcriber: "
    "optional<ForeignTranscriber>, summarizer: optional<ForeignSummarizer>) -> EngineHandle "
    "throws ApiError";

// FNV-1a over "object.method:signature", folded to 16 bits.
constexpr std::uint16_t checksum(std::string_view object, std::string_view method,
                                 std::string_view signature) {
  std::uint32_t hash = 2166136261u;
  const auto mix = [&hash](std::string_view text) {
    for (const char c : text) {
      hash ^= static_cast<std::uint8_t>(c);
      hash *= 16777619u;
    }
  };
  mix(object);
  mix(".");
  mix(method);
  mix(":");
  mix(signature);
  return static_cast<std::uint16_t>(hash ^ (hash >> 16));
}

}  // namespace pellix::contract
