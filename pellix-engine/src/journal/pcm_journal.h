#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "core/domain/frame_rate.h"
#include "media/file_system.h"

// The PCM journal: raw audio written to disk before it is encoded, so that a crash loses
// nothing that was accepted. One block file holds at most 48,000 frames (one second) of one
// recording, little-endian:
//
//   offset 0   8 bytes         "PELPCM01"
//   offset 8   u64             start frame of the block in the recording
//   offset 16  u64             frame count, at most 48,000
//   offset 24  u32             CRC-32 (zlib's) of everything from offset 28 on
//   offset 28  12 × count      per frame: microphone, system left, system right (f32 bits)
//
// The file is named after its start frame, "pcm-<start in decimal>.bin", and the reader checks
// that name, so a block moved under another start is refused rather than played at the wrong
// place.
namespace pellix::journal {

inline constexpr std::string_view kMagic = "PELPCM01";
inline constexpr std::uint64_t kHeaderBytes = 28;
inline constexpr std::uint64_t kBytesPerFrame = 12;
// One second of audio at the recording rate.
inline constexpr std::uint64_t kMaxFrames = domain::kFrameRate;
inline constexpr std::uint64_t kMaxFileBytes = kHeaderBytes + kBytesPerFrame * kMaxFrames;

inline constexpr std::string_view kTooLargeText = "PCM journal is too large";
inline constexpr std::string_view kHeaderDamagedText = "PCM journal header is damaged";
inline constexpr std::string_view kPositionDamagedText = "PCM journal position is damaged";
inline constexpr std::string_view kChecksumFailedText = "PCM journal checksum failed";
// Refused by the writer: the reader would never accept such a block back.
inline constexpr std::string_view kUnevenChannelsText =
    "PCM block needs two system samples per microphone sample";
inline constexpr std::string_view kTooManyFramesText = "PCM block holds more than 48000 frames";

// One block of journaled audio.
struct PcmBlock {
  std::vector<float> microphone;  // one sample per frame; its length is the frame count
  std::vector<float> system;      // two per frame, left and right interleaved
  std::uint64_t start_frame = 0;

  std::uint64_t frame_count() const { return microphone.size(); }
  // The block from `position` on (a frame inside the block); this block is not changed.
  PcmBlock from_frame(std::uint64_t position) const;
  // The same in place: the frames before `position` (a frame inside the block) are dropped.
  void drop_before(std::uint64_t position);

  bool operator==(const PcmBlock&) const = default;
};

// "pcm-<start>.bin", the only name under which a block with that start is read back.
std::string block_file_name(std::uint64_t start_frame);

// The whole file for a block: header with checksum, then the payload.
std::expected<std::string, engine::EngineError> encode_pcm_journal(const PcmBlock& block);
// The same into `out`, whose storage is reused: a writer that keeps one buffer encodes every
// block in one pass without allocating.
std::expected<void, engine::EngineError> encode_pcm_journal_into(const PcmBlock& block,
                                                                 std::string& out);

// Checks the bytes of the block file named `file_name`; the first failing check decides the
// error.
std::expected<PcmBlock, engine::EngineError> decode_pcm_journal(std::string_view bytes,
                                                                std::string_view file_name);
// The same into `block`, whose storage is reused; on a failure `block` holds nothing useful.
std::expected<void, engine::EngineError> decode_pcm_journal_into(std::string_view bytes,
                                                                 std::string_view file_name,
                                                                 PcmBlock& block);

// Reads and checks one block file; the first failing check decides the error. A file longer
// than any block is refused unread. Never changes the file.
std::expected<PcmBlock, engine::EngineError> read_pcm_journal(media::FileSystem& fs,
                                                              const std::filesystem::path& path);
// The same into `block`, with `bytes` holding the file meanwhile; both keep their storage, so a
// reader walking a journal block by block allocates and clears nothing once they have grown.
std::expected<void, engine::EngineError> read_pcm_journal_into(media::FileSystem& fs,
                                                               const std::filesystem::path& path,
                                                               std::string& bytes,
                                                               PcmBlock& block);

}  // namespace pellix::journal
