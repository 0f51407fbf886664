#pragma once

// Saved AAC tracks as the recorder writes them, and the same tracks with packets broken, for the
// tests of every reader of saved audio.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/audio_test_support.h"
#include "platform/media/native_media_codec.h"

namespace pellix::platform::media::testing {

// Encodes interleaved little-endian float PCM of `channels` channels at 48 kHz into `path` as the
// recorder saves a track.
inline void write_aac_track(const std::filesystem::path& path, std::vector<std::uint8_t> pcm,
                            std::uint32_t channels = 2) {
  NativeMediaCodec codec;
  const std::string id = "track";
  ASSERT_TRUE(await<void>([&](auto done) {
    codec.start_stream({.request_id = id,
                        .kind = bridge::TrackKind::system_audio,
                        .sample_rate = 48000,
                        .channels = static_cast<std::uint16_t>(channels),
                        .bitrate = 128000},
                       std::move(done));
  }));
  ASSERT_TRUE(await<void>([&](auto done) { codec.append(id, std::move(pcm), std::move(done)); }));
  auto fragments =
      await<std::vector<EncodedFragment>>([&](auto done) { codec.finish(id, std::move(done)); });
  ASSERT_TRUE(fragments);
  std::vector<std::uint8_t> file;
  for (const auto& fragment : *fragments) {
    file.insert(file.end(), fragment.bytes.begin(), fragment.bytes.end());
  }
  write_file(path, file);
}

// Where each audio packet of a file lies: its byte offset and size.
inline std::vector<std::pair<std::int64_t, int>> audio_packet_spans(
    const std::filesystem::path& path) {
  std::vector<std::pair<std::int64_t, int>> spans;
  auto input = open_input_file(path.string());
  if (!input) return spans;
  const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  PacketPtr packet(av_packet_alloc());
  while (av_read_frame(input->get(), packet.get()) >= 0) {
    if (packet->stream_index == index) spans.emplace_back(packet->pos, packet->size);
    av_packet_unref(packet.get());
  }
  return spans;
}

// Breaks the audio packet in the middle of the file, or every one, so that the AAC decoder
// refuses it; returns how many packets the file holds.
inline std::size_t damage_audio_packets(const std::filesystem::path& path, bool every_packet) {
  const auto spans = audio_packet_spans(path);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!every_packet && i != spans.size() / 2) continue;
    // A few bytes at the head of the packet, where the decoder reads its element type.
    file.seekp(spans[i].first);
    for (int b = 0; b < std::min(spans[i].second, 4); ++b) file.put(static_cast<char>(0xB6));
  }
  return spans.size();
}

}  // namespace pellix::platform::media::testing
