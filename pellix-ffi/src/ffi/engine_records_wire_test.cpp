// The engine's recording snapshot encoded where it lies must be byte for byte what the UI side
// would get from the snapshot converted to its binding record first; and a result encoded
// straight into its buffer must fill it exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ffi/call_frame.h"
#include "ffi/dto_convert.h"
#include "ffi/engine_records_wire.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

wire::Bytes buffer_bytes(EngineBuffer buffer) {
  wire::Bytes bytes(buffer.data, buffer.data + buffer.len);
  EngineCallStatus status{};
  engine_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 0);
  return bytes;
}

records::RecordingSnapshot full_snapshot(records::RecordingState state) {
  records::RecordingSnapshot s;
  s.id = "rec:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  s.title = std::string(1024, 'T') + "会議";
  s.started_at_ms = 1'700'000'000'123;
  s.state = state;
  s.duration_frames = 48'000ull * 3600;
  s.sources = {{records::AudioSource::Microphone, true, true, 3, "alsa:mic", "Built-in"},
               {records::AudioSource::SystemAudio, false, true, 4, "", "モニター"}};
  s.changes = {{0, s.sources[0]}, {96'000, s.sources[1]}};
  s.used_sources = {records::AudioSource::SystemAudio, records::AudioSource::Microphone};
  s.tracks = {{records::TrackKind::Microphone, "/d/m.m4a", 10, 20},
              {records::TrackKind::SystemAudio, "/d/s.m4a", 11, 21},
              {records::TrackKind::Mix, "/d/x.m4a", 12, 22}};
  s.error = "ディスクがいっぱいです";
  s.recovered = true;
  s.revision = 42;
  return s;
}

TEST(EngineRecordsWire, TheSnapshotEncodesAsItsBindingRecordDoes) {
  std::vector<records::RecordingSnapshot> cases = {records::RecordingSnapshot{}};
  for (const auto state :
       {records::RecordingState::Recording, records::RecordingState::Finalizing,
        records::RecordingState::Ready, records::RecordingState::NeedsRecovery,
        records::RecordingState::Failed}) {
    cases.push_back(full_snapshot(state));
  }
  cases.back().error.reset();
  for (const auto& snapshot : cases) {
    SCOPED_TRACE(static_cast<int>(snapshot.state));
    const wire::Bytes expected = wire::write_value(to_wire(snapshot));
    EXPECT_EQ(wire::write_value(snapshot), expected);
    EXPECT_EQ(buffer_bytes(lower(snapshot)), expected);
  }
  const wire::Bytes listed = wire::write_value([&] {
    std::vector<wire::FfiRecordingSnapshot> out;
    for (const auto& s : cases) out.push_back(to_wire(s));
    return out;
  }());
  EXPECT_EQ(buffer_bytes(lower(cases)), listed);
  // The list written from where the snapshots lie, none of them copied, as the list of copies.
  std::vector<const records::RecordingSnapshot*> where;
  for (const auto& s : cases) where.push_back(&s);
  EXPECT_EQ(buffer_bytes(lower_each(std::span<const records::RecordingSnapshot* const>(where))),
            listed);
  std::size_t measured = 0;
  for (const auto& s : cases) measured += wire::encoded_size(s);
  EXPECT_EQ(
      buffer_bytes(lower_each(std::span<const records::RecordingSnapshot* const>(where), measured)),
      listed);
  EXPECT_THROW(lower_each(std::span<const records::RecordingSnapshot* const>(where), measured + 1),
               std::logic_error);
  EXPECT_EQ(buffer_bytes(lower_each(std::span<const records::RecordingSnapshot* const>())),
            wire::write_value(std::vector<wire::FfiRecordingSnapshot>{}));
}

TEST(EngineRecordsWire, AWriterNeverWritesPastItsMemory) {
  const wire::FfiMediaLease lease{"lease:1", "/d/m.m4a"};
  const std::size_t size = wire::encoded_size(lease);
  wire::Bytes memory(size + 4, 0xEE);
  // Too short by one: refused, and nothing written past the end it was given.
  EXPECT_FALSE(wire::write_exactly(lease, memory.data(), size - 1));
  EXPECT_EQ(memory[size - 1], 0xEE);
  // Longer than the value: not filled exactly.
  EXPECT_FALSE(wire::write_exactly(lease, memory.data(), size + 4));
  EXPECT_TRUE(wire::write_exactly(lease, memory.data(), size));
  memory.resize(size);
  EXPECT_EQ(memory, wire::write_value(lease));
  // A result that does not fill what it measured is a failure of the call, not a short buffer.
  auto unsteady = [calls = 0](auto& w) mutable {
    w.write_uint(std::uint32_t{7});
    if (++calls == 1) w.write_uint(std::uint32_t{8});
  };
  EXPECT_THROW(lower_with(unsteady), std::logic_error);
}

}  // namespace
}  // namespace pellix::ffi
