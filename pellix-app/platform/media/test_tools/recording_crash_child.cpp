// The process the crash tests kill: records into a library and reports on standard output, one
// line each, what has become durable, so that the killer knows what must survive:
//   id <recording id>          the recording exists
//   journaled <frames>         the stored duration reached <frames> (journal blocks written)
//   ready | failed <text>      the save ended
// Then it waits to be killed. Usage: recording_crash_child <library dir> <seconds>
// With "recover" in place of the seconds it saves what an earlier kill left pending instead, and
// reports "recovered" or "failed <text>".

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/media/engine_codec_test_support.h"
#include "platform/media/recording_road_test_support.h"
#include "test_main/child_program.h"

namespace pellix::child_programs::recording_crash_child {

namespace road = pellix::platform::media::road;

namespace {

// Unbuffered, one write per line, so that a kill never leaves half a report behind a later one.
void report(const std::string& line) {
  const std::string text = line + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(3);
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3) return 2;
  pellix::engine::EngineConfig config;
  config.data_directory = argv[1];
  config.environment = pellix::records::AppEnvironment::local;
  auto engine =
      pellix::engine::Engine::open(config, pellix::platform::media::testing::engine_audio_codec());
  if (!engine) {
    report("failed " + engine.error().text());
    return 1;
  }
  if (std::string_view(argv[2]) == "recover") {
    auto recovered = road::await_engine(*engine, pellix::engine::recover_pending(engine->state()),
                                        road::kRoadLimit);
    report(!recovered   ? "failed recovery hung"
           : *recovered ? "recovered"
                        : "failed " + recovered->error().text());
    for (;;) pause();
  }
  road::RoadRecorder recorder(*engine);
  auto feed = recorder.start("Crash", {road::kMicrophoneTone, road::kSystemTone});
  if (!feed) {
    report("failed " + feed.error().text());
    return 1;
  }
  report("id " + recorder.id());
  auto fed = recorder.feed(*feed, std::stoull(argv[2]), [](std::uint64_t frames) {
    report("journaled " + std::to_string(frames));
  });
  if (!fed) {
    report("failed " + fed.error().text());
    return 1;
  }
  auto saved = recorder.finish(feed->elapsed_ns());
  if (saved) report("journaled " + std::to_string(saved->duration_frames));
  if (!saved || saved->state != pellix::records::RecordingState::Ready) {
    report("failed " + (saved ? saved->error.value_or("not ready") : saved.error().text()));
    return 1;
  }
  report("ready");
  for (;;) pause();
}

}  // namespace pellix::child_programs::recording_crash_child

PELLIX_CHILD_PROGRAM(recording_crash_child)
