// libFuzzer target over the decoding of PCM journal block files, the audio read back from disk
// after a crash. Byte 0 sets how the rest is presented:
//   bit 0  the checksum field is recomputed over the payload first, so mutations reach the
//          checks and the decoding behind it;
//   bit 1  the file carries the name its header's start frame asks for, else "pcm-0.bin".
// Besides "no crash, leak or overflow": a decoded block is consistent (two system samples per
// frame, at most one second), encodes back to exactly the bytes it came from, and cuts at any
// frame inside it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/pcm_journal.h"
#include "media/checksum.h"

namespace {

namespace journal = pellix::journal;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::uint64_t load_u64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) != 0 && bytes.size() >= journal::kHeaderBytes) {
    const std::uint32_t crc =
        pellix::media::crc32_of(std::string_view(bytes).substr(journal::kHeaderBytes));
    for (std::size_t i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  }
  std::string name = "pcm-0.bin";
  if ((data[0] & 2) != 0 && bytes.size() >= 16) name = journal::block_file_name(load_u64(bytes, 8));

  const auto block = journal::decode_pcm_journal(bytes, name);
  if (!block) return 0;
  const std::uint64_t frames = block->frame_count();
  if (block->system.size() != 2 * frames) fail("system samples do not pair with frames");
  if (frames > journal::kMaxFrames) fail("a block longer than one second");
  const auto encoded = journal::encode_pcm_journal(*block);
  if (!encoded) fail("a decoded block cannot be encoded");
  if (*encoded != bytes) fail("a decoded block encodes to other bytes");
  if (frames > 0) {
    const std::uint64_t at = block->start_frame + size % frames;
    const journal::PcmBlock cut = block->from_frame(at);
    if (cut.frame_count() != block->start_frame + frames - at || cut.start_frame != at) {
      fail("a cut block has the wrong length");
    }
  }
  return 0;
}
