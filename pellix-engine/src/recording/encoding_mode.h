#pragma once

namespace pellix::encoding {

// How a recording's encoding work runs: beside its live ingest, or from what is on disk to save
// it again. The recording operations name it when they hand a save to the encoding job.
enum class EncodingMode { kLive, kFinalize };

}  // namespace pellix::encoding
