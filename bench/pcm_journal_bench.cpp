// Journaling ten minutes of recording: 600 one-second blocks (48,000 frames of microphone plus
// stereo system audio each) appended through the journal store with its full durability: every
// block written under a staging name, synced, renamed, its folder synced, then indexed. The
// counters give the throughput and how many times faster than real time the journal keeps up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "database/scratch_directory.h"
#include "journal/pcm_journal.h"
#include "records/recording_records.h"
#include "storage/pcm_journal_store.h"
#include "storage/recording_store.h"
#include "storage/storage.h"

namespace {

using namespace pellix;

constexpr int kBlocks = 600;
constexpr std::uint64_t kFramesPerBlock = 48000;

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

void BM_JournalAppend600OneSecondBlocks(benchmark::State& state) {
  double seconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    database::ScratchDirectory scratch;
    auto storage = *storage::open(scratch.path() / "library", records::AppEnvironment::local);
    records::RecordingSnapshot snapshot;
    snapshot.id = "0b7c6f5e-3a1d-4c55-9f0e-000000000001";
    snapshot.sources = {{records::AudioSource::Microphone, true, true, 0, "", ""},
                        {records::AudioSource::SystemAudio, true, true, 0, "", ""}};
    if (!storage::upsert_recording(*storage, snapshot)) std::abort();
    std::vector<journal::PcmBlock> blocks;
    for (int i = 0; i < kBlocks; ++i) blocks.push_back(one_second(i * kFramesPerBlock));
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    for (const auto& block : blocks) {
      if (!storage::append_journal(*storage, snapshot.id, block)) std::abort();
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += kBlocks * journal::kMaxFileBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["x_realtime"] = kBlocks * n / seconds;
}
BENCHMARK(BM_JournalAppend600OneSecondBlocks)
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
