// The engine client's whole reads of a large library (10,000 recordings, 2,000 screenshots, 500
// manual inputs) asked for one right after another, as the window's start asks for them, each
// iteration until every answer is in:
//   BM_ClientReadsInARow/0  the recordings, then the capture list
//   BM_ClientReadsInARow/1  those, then the save behaviour, the manual inputs, the AI overview,
//                           the job activity and the inference targets
//   BM_ClientReadsInARow/2  the recordings alone
//
// These reads once took their turns one after another on the client's one thread, the capture
// list's walk behind the recordings and the small reads behind both. Run beside each other, at
// most three at once, a write still waiting for them and a read behind a write for it (pinned to
// cores 4-7 of a shared machine, load 3 to 6, five runs alternating with the build before, medians
// of the runs): /0 59.5 -> 53.6 ms, /1 66.1 -> 52.3 ms. The recordings' list then encoded from the
// engine's table where it lies instead of from a copy of every snapshot: /2 14.5 -> 10.4 ms, /0
// 59.9 -> 55.3 ms, /1 58.0 -> 51.8 ms against the build before both (five runs alternating again).
// The sidebar's settled start (app_startup_bench BM_SidebarFirstScreen, cores 4-7, twelve runs
// each way alternating with that build, load 4 to 6 with builds and tests beside it): settled
// large 127.8 -> 120.0 ms, empty 40.8 -> 42.7 ms (medians), the settled ratio 3.03 -> 2.69
// (median of the runs' ratios), each pair's large start 0.90 of the build before's (median).
// What is left of the start's reads is the capture list's walk, which the recordings' read now
// runs beside.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bridge/engine_client.h"
#include "database/scratch_directory.h"
#include "pellix_testing/recording_library.h"
#include "platform/media/native_codecs.h"

namespace {

using namespace pellix;

// The large library, filled and opened by the engine client for one benchmark; the engine is
// shut down and the folder removed with it, so that no run leaves a library behind.
struct ClientReadsLibrary {
  ClientReadsLibrary() {
    const auto library = dir.path() / "library";
    constexpr auto kEnvironment = records::AppEnvironment::dev;
    if (!sample_library::fill_library(library, 10'000, kEnvironment) ||
        !sample_library::add_captures_and_inputs(library, 2'000, 500, kEnvironment)) {
      return;
    }
    auto created = bridge::EngineClient::create(library, platform::media::make_native_audio_codec(),
                                                bridge::AppEnvironment::dev);
    if (created) client = std::move(*created);
  }
  ~ClientReadsLibrary() {
    if (client) client->shutdown().waitForFinished();
  }

  database::ScratchDirectory dir;
  std::unique_ptr<bridge::EngineClient> client;
};

void BM_ClientReadsInARow(benchmark::State& state) {
  ClientReadsLibrary library;
  if (!library.client) {
    state.SkipWithError("could not open the library");
    return;
  }
  bridge::EngineClient& client = *library.client;
  const bool all = state.range(0) == 1;
  const bool alone = state.range(0) == 2;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto recordings = client.recordings();
    if (alone) {
      listed = recordings.result().size();
      continue;
    }
    auto items = client.capture_items();
    if (all) {
      auto behavior = client.save_behavior();
      auto inputs = client.manual_inputs();
      auto overview = client.ai_overview();
      auto activity = client.job_activity();
      auto targets = client.inference_targets();
      if (!behavior.result() || !inputs.result() || !overview.result() || !activity.result() ||
          !targets.result()) {
        state.SkipWithError("a small read failed");
        return;
      }
    }
    listed = recordings.result().size();
    if (!items.result()) {
      state.SkipWithError("the capture list failed");
      return;
    }
  }
  state.counters["recordings"] = static_cast<double>(listed);
}
BENCHMARK(BM_ClientReadsInARow)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

}  // namespace
