#pragma once

// A large library for the benchmarks and the tests that measure the application over one: as
// the previous build left it after `count` saved recordings (the recording rows, each
// recording's folder with its one-minute saved mix track, a stand-in file, and no capture items,
// which the engine's first open adds), with screenshots and manual inputs added on request.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "records/capture_records.h"
#include "records/codec.h"
#include "records/manual_records.h"
#include "records/recording_records.h"
#include "storage/capture_store.h"
#include "storage/storage.h"

namespace pellix::sample_library {

inline std::string recording_uuid(int i) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
  return text;
}

// Runs `fill` (connection -> whether it wrote all) on the library in `dir` as one transaction.
template <class Fill>
bool fill_in_one_transaction(const std::filesystem::path& dir, records::AppEnvironment environment,
                             Fill fill) {
  auto storage = storage::open(dir, environment);
  if (!storage) return false;
  auto done = (*storage)->with_connection(
      [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
        if (!conn.execute_batch("BEGIN") || !fill(conn)) return false;
        return conn.execute_batch("COMMIT").has_value();
      });
  storage::close(**storage);
  return done.value_or(false);
}

inline bool fill_library(const std::filesystem::path& dir, int count,
                         records::AppEnvironment environment) {
  return fill_in_one_transaction(dir, environment, [&](database::Connection& conn) {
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
    return true;
  });
}

// Adds `screenshots` saved screenshots (each with its image file) and `inputs` manual inputs to
// a library `fill_library` made, as the previous build left them.
inline bool add_captures_and_inputs(const std::filesystem::path& dir, int screenshots, int inputs,
                                    records::AppEnvironment environment) {
  return fill_in_one_transaction(dir, environment, [&](database::Connection& conn) {
    for (int i = 0; i < screenshots; ++i) {
      auto item = capture::new_capture_item(
          recording_uuid(1'000'000 + i), records::CaptureKind::snapshot,
          "Screen " + std::to_string(i), records::SaveBehavior::save);
      item.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
      item.state = records::ScreenState::ready;
      item.media_retention = records::MediaRetentionState::saved;
      const auto folder = dir / "captures" / item.id;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "image.png") << "png";
      item.image_path = (folder / "image.png").string();
      if (!conn.execute("INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,0)",
                        {item.id, records::write_json(item)})) {
        return false;
      }
    }
    for (int i = 0; i < inputs; ++i) {
      records::ManualInput input;
      input.id = recording_uuid(2'000'000 + i);
      input.title = "Notes " + std::to_string(i);
      input.revision = 1;
      input.created_at_ms = input.updated_at_ms =
          1'700'000'000'000 + static_cast<std::uint64_t>(i);
      if (!conn.execute("INSERT INTO manual_inputs(id,body) VALUES(?1,?2)",
                        {input.id, records::write_json(input)})) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace pellix::sample_library
