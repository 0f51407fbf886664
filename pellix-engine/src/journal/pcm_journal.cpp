/*
 * Turns a block of audio into the bytes of a journal file and back, refusing what does not fit the
 * format. The `_into` functions do the work on the caller's buffers, and the others wrap them with
 * fresh ones. Encoding checks the block's shape, writes the header and samples, then returns to
 * fill in the checksum. Decoding finishes its checks before it touches the block, and reading from
 * disk ends in that same decoding.
 */
#include "journal/pcm_journal.h"

#include <bit>
#include <cstring>

#include "media/checksum.h"

namespace pellix::journal {
namespace {

using engine::EngineError;

std::unexpected<EngineError> failure(std::string_view text) {
  return std::unexpected<EngineError>(EngineError::Storage{std::string(text)});
}

// Builds the value byte by byte, so the host's byte order does not matter. The bytes 2C 01 00 00
// give 44 + (1 << 8) = 300. The cast through unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the higher bytes.
template <class T>
T load_le(const char* data) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  return value;
}

// Returns the position just past the last byte written, so that consecutive fields can be chained.
template <class T>
char* store_le(char* out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    *out++ = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

float load_sample(const char* data) {
  if constexpr (std::endian::native == std::endian::little) {
    float sample;
    // Copied rather than read through a float pointer, since bytes inside a string carry no
    // promise of float alignment.
    std::memcpy(&sample, data, sizeof sample);
    return sample;
  } else {
    return std::bit_cast<float>(load_le<std::uint32_t>(data));
  }
}

// A sample is stored as it lies in memory where that is already little-endian: one four-byte
// copy rather than four shifted byte stores, 144,000 times a block.
char* store_sample(char* out, float sample) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &sample, sizeof sample);
    return out + sizeof sample;
  } else {
    return store_le(out, std::bit_cast<std::uint32_t>(sample));
  }
}

}  // namespace

PcmBlock PcmBlock::from_frame(std::uint64_t position) const {
  PcmBlock cut = *this;
  cut.drop_before(position);
  return cut;
}

// `position` must lie between the block's start and its end, because the unsigned subtraction
// wraps for anything earlier. With a start of 1000 and a position of 1010, ten microphone and
// twenty system samples go and the start becomes 1010, so the remaining samples keep their place
// in the recording.
void PcmBlock::drop_before(std::uint64_t position) {
  const std::uint64_t skip = position - start_frame;
  microphone.erase(microphone.begin(), microphone.begin() + static_cast<std::ptrdiff_t>(skip));
  system.erase(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(2 * skip));
  start_frame = position;
}

std::string block_file_name(std::uint64_t start_frame) {
  return "pcm-" + std::to_string(start_frame) + ".bin";
}

// Both checks come before `out` is touched, so a refused block leaves the old contents there. An
// empty block is accepted and gives a file of the 28 header bytes alone.
std::expected<void, EngineError> encode_pcm_journal_into(const PcmBlock& block, std::string& out) {
  const std::uint64_t frames = block.frame_count();
  if (block.system.size() != 2 * frames) {
    return std::unexpected(EngineError::InvalidInput{std::string(kUnevenChannelsText)});
  }
  if (frames > kMaxFrames) {
    return std::unexpected(EngineError::InvalidInput{std::string(kTooManyFramesText)});
  }
  // For 100 frames this is 28 + 12 × 100 = 1228 bytes, the exact length the decoder will demand.
  const auto size = static_cast<std::size_t>(kHeaderBytes + kBytesPerFrame * frames);
  // Every byte is written below, so the buffer is never cleared first.
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    char* at = data;
    for (char c : kMagic) *at++ = c;
    at = store_le(at, block.start_frame);
    at = store_le(at, frames);
    at += 4;  // the checksum, once the payload is there
    // Frames interleave microphone, system left, system right, each a little-endian f32.
    const float* microphone = block.microphone.data();
    const float* system = block.system.data();
    for (std::uint64_t k = 0; k < frames; ++k) {
      at = store_sample(at, microphone[k]);
      at = store_sample(at, system[2 * k]);
      at = store_sample(at, system[2 * k + 1]);
    }
    // Has to follow the loop, as it reads the finished payload. The header is not covered by the
    // checksum; the decoder checks the start against the file name and the count against the file
    // size instead.
    store_le(data + 24,
             media::crc32_of(std::string_view(data + kHeaderBytes, size - kHeaderBytes)));
    return size;
  });
  return {};
}

std::expected<std::string, EngineError> encode_pcm_journal(const PcmBlock& block) {
  std::string file;
  if (auto encoded = encode_pcm_journal_into(block, file); !encoded) {
    return std::unexpected(std::move(encoded.error()));
  }
  return file;
}

std::expected<void, EngineError> decode_pcm_journal_into(std::string_view bytes,
                                                         std::string_view file_name,
                                                         PcmBlock& block) {
  if (bytes.size() > kMaxFileBytes) return failure(kTooLargeText);
  // The length test also guards the three loads below, which read up to offset 28.
  if (bytes.size() < kHeaderBytes || !bytes.starts_with(kMagic)) {
    return failure(kHeaderDamagedText);
  }
  const auto start = load_le<std::uint64_t>(bytes.data() + 8);
  const auto count = load_le<std::uint64_t>(bytes.data() + 16);
  const auto checksum = load_le<std::uint32_t>(bytes.data() + 24);
  // The name is rebuilt from the stored start and compared whole, so "pcm-007.bin" is refused for
  // start 7. The sum catches a block whose end would pass the 64-bit range: a start of 2^64 - 10
  // with a count of 20 wraps to 10.
  if (file_name != block_file_name(start) || start + count < start) {
    return failure(kPositionDamagedText);
  }
  // The order matters: bounding the count first keeps 12 × count from wrapping, so the size
  // comparison can be relied on. The checksum, which has to walk the whole payload, is computed
  // last.
  if (count > kMaxFrames || bytes.size() != kHeaderBytes + kBytesPerFrame * count ||
      media::crc32_of(bytes.substr(kHeaderBytes)) != checksum) {
    return failure(kChecksumFailedText);
  }

  // The block changes only from here on. After a failed check it still holds whatever it held
  // before, so a caller reusing one block must look at the result before the samples.
  block.start_frame = start;
  // Sized, not cleared: every sample is written below, and a block of the size the vectors had
  // already keeps their storage.
  block.microphone.resize(count);
  block.system.resize(2 * count);
  const char* frame = bytes.data() + kHeaderBytes;
  float* microphone = block.microphone.data();
  float* system = block.system.data();
  for (std::uint64_t k = 0; k < count; ++k, frame += kBytesPerFrame) {
    microphone[k] = load_sample(frame);
    system[2 * k] = load_sample(frame + 4);
    system[2 * k + 1] = load_sample(frame + 8);
  }
  return {};
}

std::expected<PcmBlock, EngineError> decode_pcm_journal(std::string_view bytes,
                                                        std::string_view file_name) {
  PcmBlock block;
  if (auto decoded = decode_pcm_journal_into(bytes, file_name, block); !decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  return block;
}

std::expected<void, EngineError> read_pcm_journal_into(media::FileSystem& fs,
                                                       const std::filesystem::path& path,
                                                       std::string& bytes, PcmBlock& block) {
  auto read = fs.read_file_into(path, kMaxFileBytes, bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // A read can succeed and still report false, for a file over the limit, so the two outcomes are
  // tested separately.
  if (!*read) return failure(kTooLargeText);
  // Just the last path component is passed on; the directory plays no part in the position check.
  return decode_pcm_journal_into(bytes, path.filename().string(), block);
}

std::expected<PcmBlock, EngineError> read_pcm_journal(media::FileSystem& fs,
                                                      const std::filesystem::path& path) {
  std::string bytes;
  PcmBlock block;
  if (auto read = read_pcm_journal_into(fs, path, bytes, block); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return block;
}

}  // namespace pellix::journal
