// A screen capture that runs until it is killed, for the crash tests: it opens the library,
// starts a capture item, encodes counter frames through the real video codec and commits every
// fragment the codec delivers. After each commit it writes the fragment's sequence and end time
// (two native u64) to file descriptor 3, so the parent knows what must survive a kill.
//
// Usage: pellix_screen_capture_child <library dir> <item id> <width> <height>
// It only returns when something failed (exit status 2).

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_store.h"
#include "capture/screen_media.h"
#include "platform/media/native_video_codec.h"
#include "platform/media/video_test_support.h"
#include "storage/storage.h"

namespace {

using namespace pellix;
using platform::media::ManualVideoClock;
using platform::media::NativeVideoCodec;
using platform::media::NativeVideoCodecOptions;

constexpr int kReportFd = 3;
constexpr std::uint64_t kOrigin = 1'000'000'000;
constexpr std::uint64_t kSlot = platform::media::kVideoSlotNs;
constexpr int kFramesPerTake = 10;

int fail(const std::string& what) {
  std::fprintf(stderr, "screen capture child: %s\n", what.c_str());
  return 2;
}

bool report(std::uint64_t sequence, std::uint64_t end_ns) {
  const std::uint64_t record[2] = {sequence, end_ns};
  return ::write(kReportFd, record, sizeof record) == sizeof record;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: <library dir> <item id> <width> <height>");
  const std::string library = argv[1];
  const std::string id = argv[2];
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));

  auto opened = storage::open(library, records::AppEnvironment::local);
  if (!opened) return fail(opened.error().text());
  storage::Storage& storage = **opened;

  records::CaptureItem item;
  item.id = id;
  item.kind = records::CaptureKind::screen;
  item.title = "crash";
  item.state = records::ScreenState::capturing;
  item.media_retention = records::MediaRetentionState::saved;
  item.revision = 1;
  if (auto inserted = capture::store::insert_item(storage, item); !inserted) {
    return fail(inserted.error().text());
  }

  auto clock = std::make_shared<ManualVideoClock>(kOrigin);
  NativeVideoCodecOptions options;
  options.clock = clock;
  options.run_timer = false;
  options.encoder_threads = 2;
  NativeVideoCodec codec(options);
  using platform::media::video_testing::await_answer;
  if (auto started = await_answer<void>(
          [&](auto done) { codec.start_stream({id, width, height}, std::move(done)); });
      !started) {
    return fail(started.error().text());
  }
  codec.start_clock(id, kOrigin);

  for (std::uint32_t frame = 0;; ++frame) {
    clock->set(kOrigin + std::uint64_t{frame} * kSlot + kSlot / 3);
    codec.submit(platform::media::video_testing::counter_image(width, height, frame), id);
    codec.tick(id);
    if (frame % kFramesPerTake != kFramesPerTake - 1) continue;
    auto taken = await_answer<std::vector<media::VideoFragment>>(
        [&](auto done) { codec.take_fragments(id, std::move(done)); });
    if (!taken) return fail(taken.error().text());
    for (const auto& fragment : *taken) {
      const capture::store::VideoFragment stored{
          fragment.sequence, fragment.initialization, fragment.end_ns,
          std::string(fragment.bytes.begin(), fragment.bytes.end())};
      if (auto appended = capture::store::append_video_fragment(storage, id, stored); !appended) {
        return fail(appended.error().text());
      }
      if (!report(fragment.sequence, fragment.end_ns)) return fail("report pipe closed");
    }
  }
}
