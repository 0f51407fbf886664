#pragma once

// A library as the previous build left it after `count` saved recordings: the recording rows,
// each recording's folder with its one-minute saved mix track (a stand-in file), and no capture
// items, which the engine's first open adds.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "records/codec.h"
#include "records/recording_records.h"
#include "storage/storage.h"

namespace pellix::bench {

inline std::string recording_uuid(int i) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
  return text;
}

inline bool fill_library(const std::filesystem::path& dir, int count,
                         records::AppEnvironment environment) {
  auto storage = storage::open(dir, environment);
  if (!storage) return false;
  auto done = (*storage)->with_connection([&](database::Connection& conn)
                                              -> std::expected<bool, engine::EngineError> {
    if (!conn.execute_batch("BEGIN")) return false;
    for (int i = 0; i < count; ++i) {
      records::RecordingSnapshot snapshot;
      snapshot.id = recording_uuid(i);
      snapshot.title = "Meeting " + std::to_string(i);
      snapshot.started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
      snapshot.state = records::RecordingState::Ready;
      snapshot.duration_frames = 48'000 * 60;
      const auto folder = dir / "recordings" / snapshot.id;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "mix.m4a") << "track";
      snapshot.tracks = {{records::TrackKind::Mix, (folder / "mix.m4a").string(), 48'000 * 60, 5}};
      snapshot.revision = 3;
      if (!conn.execute("INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,0)",
                        {snapshot.id, records::write_json(snapshot), snapshot.revision})) {
        return false;
      }
    }
    return conn.execute_batch("COMMIT").has_value();
  });
  storage::close(**storage);
  return done.value_or(false);
}

}  // namespace pellix::bench
