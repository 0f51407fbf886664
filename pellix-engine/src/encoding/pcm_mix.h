#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "base/engine_error.h"
#include "journal/pcm_journal.h"
#include "records/capture_enums.h"

namespace pellix::encoding {

// The PCM of one journal block for one track, as the codec and the transcriber take it:
// interleaved 32-bit floats, little-endian. Microphone: its n samples (4n bytes). SystemAudio:
// the first 2n system samples (8n bytes). Mix: per frame, m × 0.5 + l × 0.5 and m × 0.5 + r × 0.5
// in 32-bit float (8n bytes), with no clipping below full scale: the plain average stays within
// [-1, 1] whenever both inputs do. Samples beyond the largest magnitude a chunk may carry are
// clipped to it and non-finite ones become silence, so the encoder is never handed what it
// refuses. n is the microphone's sample count; a block with fewer than 2n system samples is
// refused rather than read past its end.
std::expected<std::vector<std::uint8_t>, engine::EngineError> mix_pcm(
    const journal::PcmBlock& block, records::TrackKind kind);

}  // namespace pellix::encoding
