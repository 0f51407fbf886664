/*
 * Checks the PCM journal format from both ends. Blocks are encoded, written to a scratch directory
 * and read back, while damaged bytes go both to the file reader and to the in-memory decoder,
 * which must fail alike. The fixture owns the directory and the file system that its two write
 * helpers share. Failures are compared by their full text, so a change to the wording, or to which
 * check fails first, breaks these tests.
 */
#include "journal/pcm_journal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "database/scratch_directory.h"
#include "media/media_files.h"

namespace pellix::journal {
namespace {

namespace fs = std::filesystem;

// Samples are derived from the frame index, so swapped or shifted streams show up: frame 3 holds
// 0.75 for the microphone and the pair -3.0, 3.5 for the system. All of these are exact as floats,
// which lets the tests compare with ==.
PcmBlock block_of(std::uint64_t start, std::uint64_t frames) {
  PcmBlock block;
  block.start_frame = start;
  for (std::uint64_t k = 0; k < frames; ++k) {
    block.microphone.push_back(static_cast<float>(k) * 0.25f);
    block.system.push_back(-static_cast<float>(k));
    block.system.push_back(static_cast<float>(k) + 0.5f);
  }
  return block;
}

// A success gives a marker text, because error() must not be called on an expected that holds a
// value.
std::string failure_of(const std::expected<PcmBlock, engine::EngineError>& result) {
  return result ? std::string("<success>") : result.error().text();
}

class PcmJournalTest : public ::testing::Test {
 protected:
  // The name defaults to the one derived from the start frame, since the reader refuses a file
  // whose name disagrees with its header.
  fs::path write(const PcmBlock& block, std::string name = "") {
    if (name.empty()) name = block_file_name(block.start_frame);
    auto bytes = encode_pcm_journal(block);
    EXPECT_TRUE(bytes);
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(media_files::write_durably(*files_, path, *bytes));
    return path;
  }
  // Goes round the encoder, so bytes it would refuse or never produce can still reach the reader.
  fs::path write_raw(std::string_view name, const std::string& bytes) {
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(media_files::write_durably(*files_, path, bytes));
    return path;
  }
  database::ScratchDirectory dir_;
  std::shared_ptr<media::FileSystem> files_ = media::posix_file_system(dir_.path());
};

TEST_F(PcmJournalTest, BlocksRoundTripBitForBit) {
  PcmBlock block = block_of(96000, 3);
  // Equality cannot check these two values: NaN differs from itself and -0.0 equals 0.0. Hence the
  // isnan and signbit checks after the read.
  block.microphone[1] = std::numeric_limits<float>::quiet_NaN();
  block.system[5] = -0.0f;
  const fs::path path = write(block);
  EXPECT_EQ(path.filename(), "pcm-96000.bin");
  // 28 header bytes, then 3 frames of 3 floats at 4 bytes each.
  EXPECT_EQ(fs::file_size(path), 28u + 36u);
  auto read = read_pcm_journal(*files_, path);
  ASSERT_TRUE(read) << failure_of(read);
  EXPECT_EQ(read->start_frame, 96000u);
  ASSERT_EQ(read->microphone.size(), 3u);
  EXPECT_TRUE(std::isnan(read->microphone[1]));
  EXPECT_TRUE(std::signbit(read->system[5]));
  EXPECT_EQ(read->system, block.system);

  // An empty block is a bare header.
  const fs::path empty = write(block_of(7, 0));
  EXPECT_EQ(fs::file_size(empty), 28u);
  EXPECT_EQ(read_pcm_journal(*files_, empty).value(), block_of(7, 0));
}

TEST_F(PcmJournalTest, LargestBlockIsReadAndOneByteMoreIsRefused) {
  const fs::path full = write(block_of(0, kMaxFrames));
  // 48000 frames of 12 bytes plus the 28 byte header.
  EXPECT_EQ(fs::file_size(full), 576028u);
  EXPECT_EQ(read_pcm_journal(*files_, full).value().frame_count(), kMaxFrames);
  std::string longer = encode_pcm_journal(block_of(0, kMaxFrames)).value() + "x";
  EXPECT_EQ(failure_of(read_pcm_journal(*files_, write_raw("pcm-0.bin", longer))),
            "Storage failed: PCM journal is too large");
}

TEST_F(PcmJournalTest, DamagedFilesAreRefusedWithTheFirstFailingCheck) {
  const std::string good = encode_pcm_journal(block_of(5, 4)).value();
  auto with = [&](std::function<void(std::string&)> change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  struct Case {
    std::string_view name;
    std::string file_name;
    std::string bytes;
    std::string_view failure;
  };
  std::string huge_start = good;
  // Bytes 8 to 15 hold the start frame. All ones is the largest 64-bit value and the case's file
  // name matches it, so the name agrees and what fails is adding the 4 frames.
  for (int i = 8; i < 16; ++i) huge_start[static_cast<std::size_t>(i)] = '\xff';
  const Case kCases[] = {
      {"27 bytes", "pcm-5.bin", good.substr(0, 27), "PCM journal header is damaged"},
      {"magic", "pcm-5.bin", with([](std::string& b) { b[7] = '2'; }),
       "PCM journal header is damaged"},
      {"renamed", "pcm-6.bin", good, "PCM journal position is damaged"},
      {"zero padded name", "pcm-00000000000000000005.bin", good, "PCM journal position is damaged"},
      {"start plus count overflows", "pcm-18446744073709551615.bin", huge_start,
       "PCM journal position is damaged"},
      {"payload byte", "pcm-5.bin", with([](std::string& b) { b[40] ^= 1; }),
       "PCM journal checksum failed"},
      {"count above the limit", "pcm-5.bin", with([](std::string& b) {
         // 48001 is 0xBB81, stored low byte first as 0x81 and 0xBB. The payload still holds only 4
         // frames.
         b[16] = static_cast<char>(48001 & 0xFF);
         b[17] = static_cast<char>(48001 >> 8);
       }),
       "PCM journal checksum failed"},
      {"truncated payload", "pcm-5.bin", good.substr(0, good.size() - 1),
       "PCM journal checksum failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write_raw(c.file_name, c.bytes);
    EXPECT_EQ(failure_of(read_pcm_journal(*files_, path)),
              "Storage failed: " + std::string(c.failure));
    EXPECT_EQ(failure_of(decode_pcm_journal(c.bytes, c.file_name)),
              "Storage failed: " + std::string(c.failure));
    // Several cases share the name pcm-5.bin, so each one leaves the directory empty for the next.
    fs::remove(path);
  }
  EXPECT_EQ(failure_of(read_pcm_journal(*files_, dir_.path() / "pcm-1.bin")),
            "Storage failed: No such file or directory");
}

TEST_F(PcmJournalTest, WriterRefusesBlocksTheReaderCouldNotReturn) {
  PcmBlock uneven = block_of(0, 2);
  // Leaves 2 microphone samples against 3 system samples, where 4 are needed.
  uneven.system.pop_back();
  EXPECT_EQ(encode_pcm_journal(uneven).error().text(),
            "Invalid input: PCM block needs two system samples per microphone sample");
  EXPECT_EQ(encode_pcm_journal(block_of(0, kMaxFrames + 1)).error().text(),
            "Invalid input: PCM block holds more than 48000 frames");
}

TEST(PcmBlock, FromFrameCutsBothStreamsAtThePosition) {
  const PcmBlock block = block_of(100, 4);
  EXPECT_EQ(block.from_frame(100), block);
  const PcmBlock last = block.from_frame(103);
  EXPECT_EQ(last.start_frame, 103u);
  EXPECT_EQ(last.microphone, (std::vector<float>{0.75f}));
  EXPECT_EQ(last.system, (std::vector<float>{-3.0f, 3.5f}));
  PcmBlock in_place = block;
  // Cutting in place must give the same block as the copying from_frame.
  in_place.drop_before(103);
  EXPECT_EQ(in_place, last);
}

}  // namespace
}  // namespace pellix::journal
