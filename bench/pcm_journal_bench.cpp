// The PCM journal under load.
//
// BM_JournalAppend600OneSecondBlocks: ten minutes of recording, 600 one-second blocks (48,000
// frames of microphone plus stereo system audio each) appended through the journal store with
// its full durability. Every block is also written beside it with the raw pattern on the same
// disk (write, sync the data, rename, sync the folder, then a row appended to an index file and
// its data synced, as the store's synced index commit must), block by block in turn, so both see
// the same disk. `vs_raw` is the store's time over the raw time from bytes encoded beforehand
// (aim: within 1.2); `vs_raw_encoding` the same with the raw side encoding each block too.
//
// BM_JournalReadBack10800Blocks: a three-hour recording (10,800 one-second blocks) read back
// from its first frame to its last, block by block, as the encoder does after a crash. The
// blocks are sparse files of silence, so the library needs little disk; the time is the store's
// reads alone. Its anchor does the store's work by hand, block by block in turn with the store:
// the block found in the same index with one prepared SQLite statement, its file opened, read
// whole with pread into one reused buffer and closed, its CRC-32 taken and its interleaved
// samples split into the two float vectors; `vs_raw` is the store's time over the anchor's.
// Aim: within 2.
//
// BM_JournalIndex600Files: rebuilding the rows of 600 block files after a crash.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/scratch_directory.h"
#include "journal/pcm_journal.h"
#include "media/checksum.h"
#include "records/recording_records.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/storage.h"

namespace {

using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFramesPerBlock = 48000;
constexpr char kRecordingId[] = "0b7c6f5e-3a1d-4c55-9f0e-000000000001";

journal::PcmBlock one_second(std::uint64_t start) {
  journal::PcmBlock block;
  block.start_frame = start;
  block.microphone.resize(kFramesPerBlock);
  block.system.resize(2 * kFramesPerBlock);
  for (std::uint64_t k = 0; k < kFramesPerBlock; ++k) {
    const float t = static_cast<float>(start + k) / 48000.0f;
    block.microphone[k] = 0.25f * t;
    block.system[2 * k] = -0.5f * t;
    block.system[2 * k + 1] = 0.5f * t;
  }
  return block;
}

void require(bool ok) {
  if (!ok) std::abort();
}

// A library with one recording and its work folder.
std::shared_ptr<storage::Storage> library_with_recording(const database::ScratchDirectory& dir) {
  auto storage = storage::open(dir.path() / "library", records::AppEnvironment::local);
  require(storage.has_value());
  records::RecordingSnapshot snapshot;
  snapshot.id = kRecordingId;
  snapshot.sources = {{records::AudioSource::Microphone, true, true, 0, "", ""},
                      {records::AudioSource::SystemAudio, true, true, 0, "", ""}};
  require(storage::upsert_recording(**storage, snapshot).has_value());
  return *storage;
}

void sync_fd(int fd) { require(::fdatasync(fd) == 0); }

// The least a durable block write takes: write, sync the data, rename, sync the folder, and the
// block's row in the index, appended and synced.
void raw_pattern(const std::filesystem::path& dir, int index, std::uint64_t start,
                 const std::string& bytes) {
  const auto staging = dir / ("pcm-" + std::to_string(start) + ".partial");
  const auto target = dir / ("pcm-" + std::to_string(start) + ".bin");
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  sync_fd(fd);
  ::close(fd);
  require(::rename(staging.c_str(), target.c_str()) == 0);
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(folder >= 0);
  require(::fsync(folder) == 0);
  ::close(folder);
  const std::string row = std::string(kRecordingId) + " " + std::to_string(start) + " " +
                          std::to_string(start + kFramesPerBlock) + " " + target.string() + "\n";
  require(::write(index, row.data(), row.size()) == static_cast<ssize_t>(row.size()));
  sync_fd(index);
}

void BM_JournalAppend600OneSecondBlocks(benchmark::State& state) {
  const int blocks_per_run = static_cast<int>(state.range(0));
  double append_seconds = 0;
  double raw_seconds = 0;
  double encoding_seconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    database::ScratchDirectory scratch;
    auto storage = library_with_recording(scratch);
    const auto raw_dir = scratch.path() / "raw";
    std::filesystem::create_directories(raw_dir);
    const int index =
        ::open((raw_dir / "index").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    require(index >= 0);
    std::vector<journal::PcmBlock> blocks;
    std::vector<std::string> encoded;
    for (int i = 0; i < blocks_per_run; ++i) {
      blocks.push_back(one_second(i * kFramesPerBlock));
      encoded.push_back(*journal::encode_pcm_journal(blocks.back()));
    }
    std::string scratch_bytes;
    state.ResumeTiming();

    for (int i = 0; i < blocks_per_run; ++i) {
      const auto encoding_start = Clock::now();
      require(journal::encode_pcm_journal_into(blocks[i], scratch_bytes).has_value());
      const auto raw_start = Clock::now();
      raw_pattern(raw_dir, index, blocks[i].start_frame, encoded[i]);
      const auto append_start = Clock::now();
      require(storage::append_journal(*storage, kRecordingId, blocks[i]).has_value());
      const auto done = Clock::now();
      encoding_seconds += std::chrono::duration<double>(raw_start - encoding_start).count();
      raw_seconds += std::chrono::duration<double>(append_start - raw_start).count();
      append_seconds += std::chrono::duration<double>(done - append_start).count();
    }
    ::close(index);
    bytes += blocks_per_run * journal::kMaxFileBytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["append_ms_per_block"] = 1e3 * append_seconds / (n * blocks_per_run);
  state.counters["raw_ms_per_block"] = 1e3 * raw_seconds / (n * blocks_per_run);
  state.counters["encode_ms_per_block"] = 1e3 * encoding_seconds / (n * blocks_per_run);
  state.counters["vs_raw"] = append_seconds / raw_seconds;
  state.counters["vs_raw_encoding"] = append_seconds / (raw_seconds + encoding_seconds);
  state.counters["x_realtime"] = blocks_per_run * n / append_seconds;
}
BENCHMARK(BM_JournalAppend600OneSecondBlocks)
    ->Arg(600)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// A block of silence at `start` as a sparse file: header, then a hole the size of the payload.
void write_silent_block(const std::filesystem::path& dir, std::uint64_t start,
                        const std::string& header_template) {
  std::string header = header_template;
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<char>((start >> (8 * i)) & 0xFF);
  const auto path = dir / journal::block_file_name(start);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0);
  require(::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()));
  require(::ftruncate(fd, static_cast<off_t>(journal::kMaxFileBytes)) == 0);
  ::close(fd);
}

void BM_JournalReadBack10800Blocks(benchmark::State& state) {
  const auto blocks = static_cast<std::uint64_t>(state.range(0));
  database::ScratchDirectory scratch;
  auto storage = library_with_recording(scratch);
  const auto work = scratch.path() / "library" / "recordings" / kRecordingId / "work";
  journal::PcmBlock silence;
  silence.microphone.assign(kFramesPerBlock, 0.0f);
  silence.system.assign(2 * kFramesPerBlock, 0.0f);
  const std::string header = journal::encode_pcm_journal(silence)->substr(0, journal::kHeaderBytes);
  auto indexed = storage->with_connection(
      [&](database::Connection& conn) -> std::expected<void, engine::EngineError> {
        require(conn.execute_batch("BEGIN").has_value());
        for (std::uint64_t i = 0; i < blocks; ++i) {
          const std::uint64_t start = i * kFramesPerBlock;
          write_silent_block(work, start, header);
          require(conn.execute("INSERT INTO journal(recording_id,start,end,path) VALUES(?1,?2,?3,?4)",
                               {kRecordingId, start, start + kFramesPerBlock,
                                (work / journal::block_file_name(start)).string()})
                      .has_value());
        }
        require(conn.execute_batch("COMMIT").has_value());
        return {};
      });
  require(indexed.has_value());
  std::vector<std::filesystem::path> paths;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    paths.push_back(work / journal::block_file_name(i * kFramesPerBlock));
  }
  double store_seconds = 0;
  double raw_seconds = 0;
  journal::PcmBlock block;
  std::string buffer;
  // Each file read whole into the reused buffer.
  auto read_file = [&](const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    require(fd >= 0);
    buffer.resize_and_overwrite(journal::kMaxFileBytes, [&](char* data, std::size_t n) {
      require(::pread(fd, data, n, 0) == static_cast<ssize_t>(n));
      return n;
    });
    ::close(fd);
  };
  // The anchor's index: its own connection to the library's database, the lookup prepared once.
  sqlite3* index = nullptr;
  const auto database = scratch.path() / "library" / std::string(storage::kDatabaseFileName);
  require(sqlite3_open_v2(database.c_str(), &index, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  sqlite3_stmt* lookup = nullptr;
  require(sqlite3_prepare_v3(index,
                             "SELECT path FROM journal WHERE recording_id=?1 AND start>?3 AND "
                             "end>?2 ORDER BY start LIMIT 1",
                             -1, SQLITE_PREPARE_PERSISTENT, &lookup, nullptr) == SQLITE_OK);
  std::vector<float> microphone;
  std::vector<float> system;
  // The anchor: the store's lookup, read, check and split, by hand.
  auto read_raw = [&](std::uint64_t position) {
    sqlite3_bind_text(lookup, 1, kRecordingId, -1, SQLITE_STATIC);
    sqlite3_bind_int64(lookup, 2, static_cast<sqlite3_int64>(position));
    sqlite3_bind_int64(lookup, 3,
                       static_cast<sqlite3_int64>(position) -
                           static_cast<sqlite3_int64>(journal::kMaxFrames));
    require(sqlite3_step(lookup) == SQLITE_ROW);
    read_file(reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0)));
    sqlite3_reset(lookup);
    const std::string_view payload = std::string_view(buffer).substr(journal::kHeaderBytes);
    const std::uint32_t checksum = media::crc32_of(payload);
    const std::size_t frames = payload.size() / journal::kBytesPerFrame;
    microphone.resize(frames);
    system.resize(2 * frames);
    const char* frame = payload.data();
    for (std::size_t k = 0; k < frames; ++k, frame += journal::kBytesPerFrame) {
      std::memcpy(&microphone[k], frame, 4);
      std::memcpy(&system[2 * k], frame + 4, 8);
    }
    benchmark::DoNotOptimize(microphone.data());
    benchmark::DoNotOptimize(system.data());
    return checksum;
  };
  for (auto _ : state) {
    std::uint64_t position = 0;
    std::uint32_t checksums = 0;
    double iteration_seconds = 0;
    for (const auto& path : paths) {
      // Each file is read once untimed first, so that both timed reads find it in the page
      // cache: the first read of a sparse file's hole pays for zeroing the pages, which neither
      // side should be charged for.
      read_file(path.c_str());
      const auto start = Clock::now();
      auto found = storage::read_journal_from(*storage, kRecordingId, position, block);
      const auto stored = Clock::now();
      checksums ^= read_raw(position);
      const auto done = Clock::now();
      require(found.has_value() && *found);
      position += block.frame_count();
      iteration_seconds += std::chrono::duration<double>(stored - start).count();
      raw_seconds += std::chrono::duration<double>(done - stored).count();
    }
    require(position == blocks * kFramesPerBlock);
    auto end = storage::read_journal_from(*storage, kRecordingId, position, block);
    require(end.has_value() && !*end);
    benchmark::DoNotOptimize(checksums);
    store_seconds += iteration_seconds;
    state.SetIterationTime(iteration_seconds);
  }
  sqlite3_finalize(lookup);
  sqlite3_close(index);
  const double reads = static_cast<double>(state.iterations()) * static_cast<double>(blocks);
  state.counters["ms_per_block"] = 1e3 * store_seconds / reads;
  state.counters["raw_ms_per_block"] = 1e3 * raw_seconds / reads;
  state.counters["vs_raw"] = store_seconds / raw_seconds;
}
BENCHMARK(BM_JournalReadBack10800Blocks)
    ->Arg(10'800)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_JournalIndex600Files(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  database::ScratchDirectory scratch;
  auto storage = library_with_recording(scratch);
  const auto work = scratch.path() / "library" / "recordings" / kRecordingId / "work";
  for (std::uint64_t i = 0; i < files; ++i) {
    journal::PcmBlock block;
    block.start_frame = i * 100;
    block.microphone.assign(100, 0.5f);
    block.system.assign(200, -0.5f);
    const std::string bytes = *journal::encode_pcm_journal(block);
    const auto path = work / journal::block_file_name(block.start_frame);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  for (auto _ : state) {
    state.PauseTiming();
    require(storage
                ->with_connection(
                    [](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
                      return conn.execute("DELETE FROM journal").has_value();
                    })
                .value_or(false));
    state.ResumeTiming();
    require(storage::index_journal(*storage, kRecordingId).has_value());
  }
}
BENCHMARK(BM_JournalIndex600Files)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
