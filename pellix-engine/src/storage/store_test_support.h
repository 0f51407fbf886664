#pragma once

// A real library in a scratch directory for the store tests: opened through storage::open, so
// every test runs on the migrated schema, the real media registry and real files.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "database/scratch_directory.h"
#include "journal/pcm_journal.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/recording_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::storage {

inline void PrintTo(const DamagedRow& row, std::ostream* out) {
  *out << "{" << row.table << ", " << row.id << ", " << row.reason << "}";
}

}  // namespace pellix::storage

namespace pellix::storage::testing {

template <class T>
std::string failure_of(const std::expected<T, engine::EngineError>& result) {
  return result ? std::string("<success>") : result.error().text();
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A block whose samples tell where they came from: frame f has microphone f, system -f, f+0.5.
inline journal::PcmBlock block_at(std::uint64_t start, std::uint64_t frames) {
  journal::PcmBlock block;
  block.start_frame = start;
  for (std::uint64_t k = 0; k < frames; ++k) {
    const auto f = static_cast<float>(start + k);
    block.microphone.push_back(f);
    block.system.push_back(-f);
    block.system.push_back(f + 0.5f);
  }
  return block;
}

inline records::RecordingSnapshot recording_snapshot(std::string id, std::uint64_t revision = 0) {
  records::RecordingSnapshot snapshot;
  snapshot.id = std::move(id);
  snapshot.title = "Meeting";
  snapshot.started_at_ms = 1'700'000'000'000;
  snapshot.state = records::RecordingState::Recording;
  snapshot.sources = {
      records::SourceState{records::AudioSource::Microphone, true, true, 0, "mic", "Mic"},
      records::SourceState{records::AudioSource::SystemAudio, false, false, 0, "", ""}};
  snapshot.revision = revision;
  return snapshot;
}

inline records::CaptureItem capture_item(std::string id, records::MediaRetentionState retention,
                                         std::optional<std::string> parent_id = std::nullopt) {
  records::CaptureItem item;
  item.id = std::move(id);
  item.kind = records::CaptureKind::audio;
  item.title = "Capture " + item.id;
  item.media_retention = retention;
  item.state = records::ScreenState::capturing;
  item.parent_id = std::move(parent_id);
  item.revision = 3;
  return item;
}

// A whole PNG file: a grey picture of `width` x `height` whose shade is `shade`, compressed and
// checksummed as an image writer would make it.
inline std::string png_file(std::uint32_t width = 4, std::uint32_t height = 3,
                            std::uint8_t shade = 128) {
  const auto big_endian = [](std::uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  const auto chunk = [&](std::string_view type, const std::string& data) {
    std::string typed = std::string(type) + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                           static_cast<uInt>(typed.size()));
    return big_endian(static_cast<std::uint32_t>(data.size())) + typed +
           big_endian(static_cast<std::uint32_t>(crc));
  };
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    rows.append(width, static_cast<char>(shade));
  }
  std::string packed(compressBound(static_cast<uLong>(rows.size())), '\0');
  auto packed_size = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()));
  packed.resize(packed_size);
  // 8-bit greyscale, deflate, no filter method beyond the default, no interlace.
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\0\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// Raw database work for arranging or checking a test, under the connection mutex; `fn` returns
// a database result.
template <class F>
auto with_db(Storage& storage, F&& fn) {
  return storage.with_connection([&](database::Connection& conn) { return stored(fn(conn)); });
}

// Whether no transaction was left open.
inline bool is_autocommit(Storage& storage) {
  return storage
      .with_connection(
          [](database::Connection& conn) -> StoreResult<bool> { return conn.is_autocommit(); })
      .value_or(false);
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open(dir_.path() / "library", records::AppEnvironment::local);
    ASSERT_TRUE(opened) << opened.error().text();
    storage_ = std::move(*opened);
  }

  // Drops the library and starts over in an empty one (for tables of cases).
  void fresh_library() {
    storage_.reset();
    std::filesystem::remove_all(dir_.path() / "library");
    SetUp();
  }

  Storage& storage() { return *storage_; }
  const std::filesystem::path& data_dir() const { return storage_->data_dir(); }

  // Raw SQL for arranging a test; a failure fails the test.
  void sql(std::string_view batch) {
    auto done =
        with_db(*storage_, [&](database::Connection& conn) { return conn.execute_batch(batch); });
    ASSERT_TRUE(done) << done.error().text() << " in " << batch;
  }
  template <class T>
  T value(std::string_view query, database::Params params = {}) {
    auto read = with_db(
        *storage_, [&](database::Connection& conn) { return conn.query_value<T>(query, params); });
    EXPECT_TRUE(read) << read.error().text() << " in " << query;
    return read ? *read : T{};
  }

  void put_capture_item(const records::CaptureItem& item, bool deleted = false) {
    auto done = with_db(*storage_, [&](database::Connection& conn) {
      return conn.execute("INSERT OR REPLACE INTO capture_items(id,body,deleted) VALUES(?1,?2,?3)",
                          {item.id, records::write_json(item), deleted ? 1 : 0});
    });
    ASSERT_TRUE(done) << done.error().text();
  }
  void put_recording_row(const records::RecordingSnapshot& snapshot, bool deleted = false) {
    auto done = with_db(*storage_, [&](database::Connection& conn) {
      return conn.execute(
          "INSERT OR REPLACE INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,?3,?4)",
          {snapshot.id, records::write_json(snapshot), snapshot.revision, deleted ? 1 : 0});
    });
    ASSERT_TRUE(done) << done.error().text();
  }

  database::ScratchDirectory dir_;
  std::shared_ptr<Storage> storage_;
};

}  // namespace pellix::storage::testing
