// A screen capture that runs until it is killed, for the crash tests: it opens the engine on a
// library with the real video codec, starts a screen capture through the engine, feeds the
// codec counter frames and checkpoints the capture every few frames. On file descriptor 3 it
// writes the item id (its length as a native u64, then its bytes) and then, after each
// checkpoint, the sequence and end time (two native u64) of every fragment the library now holds,
// so the parent knows what must survive a kill.
//
// Usage: pellix_screen_capture_child <library dir> <width> <height> [finish-after <n>]
// With finish-after, once n media fragments are committed it writes the record {UINT64_MAX,
// UINT64_MAX}, stops the capture through the engine and, when that has returned, writes
// {UINT64_MAX - 1, 0} and waits to be killed. It only returns when something failed (status 2).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_test_support.h"
#include "storage/store_test_support.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::pellix_screen_capture_child {

namespace {

using namespace pellix;
using platform::media::ManualVideoClock;
using platform::media::NativeVideoCodec;
using platform::media::NativeVideoCodecOptions;

constexpr int kReportFd = 3;
constexpr std::uint64_t kOrigin = 1'000'000'000;
constexpr std::uint64_t kSlot = platform::media::kVideoSlotNs;
constexpr int kFramesPerCheckpoint = 10;

int fail(const std::string& what) {
  std::fprintf(stderr, "screen capture child: %s\n", what.c_str());
  return 2;
}

bool report(const void* data, std::size_t size) {
  return ::write(kReportFd, data, size) == static_cast<ssize_t>(size);
}

struct Committed {
  std::uint64_t sequence = 0;
  std::uint64_t end_ns = 0;
};

// The fragments stored from `first` on, in sequence order.
auto stored_from(storage::Storage& storage, const std::string& id, std::uint64_t first) {
  return storage::testing::with_db(storage, [&](database::Connection& conn) {
    return conn.query_map(
        "SELECT sequence,end_ns FROM video_fragments WHERE item_id=?1 AND sequence>=?2 "
        "ORDER BY sequence",
        {id, static_cast<std::int64_t>(first)},
        [](const database::Row& row) -> database::DbResult<Committed> {
          auto sequence = row.get<std::uint64_t>(0);
          if (!sequence) return std::unexpected(std::move(sequence.error()));
          auto end_ns = row.get<std::uint64_t>(1);
          if (!end_ns) return std::unexpected(std::move(end_ns.error()));
          return Committed{*sequence, *end_ns};
        });
  });
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 4 && argc != 6)
    return fail("usage: <library dir> <width> <height> [finish-after <n>]");
  const std::uint64_t finish_after = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : UINT64_MAX;
  const std::string library = argv[1];
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));

  auto opened = engine::Engine::open(engine::testing::config_for(library),
                                     platform::media::testing::engine_audio_codec());
  if (!opened) return fail(opened.error().text());
  engine::Engine& engine = *opened;

  auto clock = std::make_shared<ManualVideoClock>(kOrigin);
  NativeVideoCodecOptions options;
  options.clock = clock;
  options.run_timer = false;
  options.encoder_threads = 2;
  auto codec = std::make_shared<NativeVideoCodec>(options);
  if (auto installed = engine.install_visual_providers(
          std::make_shared<platform::media::testing::VideoCodecAdapter>(codec));
      !installed) {
    return fail(installed.error().text());
  }

  records::ScreenStart start;
  start.target.kind = records::ScreenTargetKind::display;
  start.target.rect = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  start.target.title = "crash";
  start.width = width;
  start.height = height;
  auto started = engine.start_screen(start);
  if (!started) return fail(started.error().text());
  const std::string id = started->id;
  const std::uint64_t id_size = id.size();
  if (!report(&id_size, sizeof id_size) || !report(id.data(), id.size())) {
    return fail("report pipe closed");
  }
  codec->start_clock(id, kOrigin);

  std::uint64_t reported = 0;  // fragments reported so far
  for (std::uint32_t frame = 0;; ++frame) {
    clock->set(kOrigin + std::uint64_t{frame} * kSlot + kSlot / 3);
    codec->submit(platform::media::video_testing::counter_image(width, height, frame), id);
    codec->tick(id);
    if (frame % kFramesPerCheckpoint != kFramesPerCheckpoint - 1) continue;
    if (auto checkpoint = engine.checkpoint_screen(id, (frame + 1) * kSlot); !checkpoint) {
      return fail(checkpoint.error().text());
    }
    auto rows = stored_from(*engine.state()->storage(), id, reported);
    if (!rows) return fail(rows.error().text());
    for (const Committed& row : *rows) {
      const std::uint64_t record[2] = {row.sequence, row.end_ns};
      if (!report(record, sizeof record)) return fail("report pipe closed");
      ++reported;
    }
    if (reported > finish_after) {  // the initialization fragment and n media fragments
      const std::uint64_t finishing[2] = {UINT64_MAX, UINT64_MAX};
      if (!report(finishing, sizeof finishing)) return fail("report pipe closed");
      codec->stop_clock(id);
      auto finished = engine.finish_screen(id, (frame + 1) * kSlot);
      if (!finished) return fail(finished.error().text());
      const std::uint64_t done[2] = {UINT64_MAX - 1, 0};
      if (!report(done, sizeof done)) return fail("report pipe closed");
      ::pause();
    }
  }
}

}  // namespace pellix::child_programs::pellix_screen_capture_child

PELLIX_CHILD_PROGRAM(pellix_screen_capture_child)
