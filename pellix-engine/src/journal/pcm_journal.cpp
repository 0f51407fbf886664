#include "journal/pcm_journal.h"

#include "media/checksum.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <fstream>
#include <iterator>

namespace pellix::journal {
namespace {

using engine::EngineError;

std::unexpected<EngineError> failure(std::string_view text) {
  return std::unexpected<EngineError>(EngineError::Storage{std::string(text)});
}

template <class T>
T load_le(const char* data) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  return value;
}

template <class T>
void store_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

float load_sample(const char* data) { return std::bit_cast<float>(load_le<std::uint32_t>(data)); }

}  // namespace

PcmBlock PcmBlock::from_frame(std::uint64_t position) const {
  const std::uint64_t skip = position - start_frame;
  PcmBlock cut;
  cut.microphone.assign(microphone.begin() + static_cast<std::ptrdiff_t>(skip), microphone.end());
  cut.system.assign(system.begin() + static_cast<std::ptrdiff_t>(2 * skip), system.end());
  cut.start_frame = position;
  return cut;
}

std::string block_file_name(std::uint64_t start_frame) {
  return "pcm-" + std::to_string(start_frame) + ".bin";
}

std::expected<std::string, EngineError> encode_pcm_journal(const PcmBlock& block) {
  const std::uint64_t frames = block.frame_count();
  if (block.system.size() != 2 * frames) {
    return std::unexpected(EngineError::InvalidInput{std::string(kUnevenChannelsText)});
  }
  if (frames > kMaxFrames) {
    return std::unexpected(EngineError::InvalidInput{std::string(kTooManyFramesText)});
  }
  // Frames interleave microphone, system left, system right, each a little-endian f32.
  std::string payload(kBytesPerFrame * frames, '\0');
  char* out = payload.data();
  auto put = [&out](float sample) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((bits >> (8 * i)) & 0xFF);
  };
  for (std::uint64_t k = 0; k < frames; ++k) {
    put(block.microphone[k]);
    put(block.system[2 * k]);
    put(block.system[2 * k + 1]);
  }
  std::string file(kMagic);
  file.reserve(kHeaderBytes + payload.size());
  store_le(file, block.start_frame);
  store_le(file, frames);
  store_le(file, media::crc32_of(payload));
  file += payload;
  return file;
}

std::expected<PcmBlock, EngineError> read_pcm_journal(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(engine::storage_failure_from_errno(errno));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return failure(kTooLargeText);

  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(engine::storage_failure_from_errno(errno != 0 ? errno : EIO));
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::unexpected(engine::storage_failure_from_errno(EIO));
  return decode_pcm_journal(bytes, path.filename().string());
}

std::expected<PcmBlock, EngineError> decode_pcm_journal(std::string_view bytes,
                                                        std::string_view file_name) {
  // The caller's size check bounds what was read, unless the file grew in between.
  if (bytes.size() > kMaxFileBytes) return failure(kTooLargeText);

  if (bytes.size() < kHeaderBytes || !bytes.starts_with(kMagic)) {
    return failure(kHeaderDamagedText);
  }
  const auto start = load_le<std::uint64_t>(bytes.data() + 8);
  const auto count = load_le<std::uint64_t>(bytes.data() + 16);
  const auto checksum = load_le<std::uint32_t>(bytes.data() + 24);
  if (file_name != block_file_name(start) || start + count < start) {
    return failure(kPositionDamagedText);
  }
  if (count > kMaxFrames || bytes.size() != kHeaderBytes + kBytesPerFrame * count ||
      media::crc32_of(bytes.substr(kHeaderBytes)) != checksum) {
    return failure(kChecksumFailedText);
  }

  PcmBlock block;
  block.start_frame = start;
  block.microphone.reserve(count);
  block.system.reserve(2 * count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const char* frame = bytes.data() + kHeaderBytes + kBytesPerFrame * k;
    block.microphone.push_back(load_sample(frame));
    block.system.push_back(load_sample(frame + 4));
    block.system.push_back(load_sample(frame + 8));
  }
  return block;
}

}  // namespace pellix::journal
