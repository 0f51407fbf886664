// Server-sent event framing of a 10 MB streamed answer, against a plain memchr line splitter over
// the same bytes in the same chunks that hands back each line as its own string (the floor any
// framer that returns owned events pays). The framer also validates UTF-8, strips CRs, drops
// other fields and joins "data:" payloads into events.
// Aim: framing within 1.5x of the splitter.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "inference/sse_decoder.h"
#include "inference/stream_answer.h"

namespace {

constexpr std::size_t kStreamBytes = 10 << 20;
constexpr std::size_t kChunkBytes = 16 << 10;

// Chat-completion chunks of a few words each, with Japanese text mixed in, as services send.
const std::string& stream() {
  static const std::string text = [] {
    std::string out;
    int i = 0;
    while (out.size() < kStreamBytes) {
      out += "data: {\"id\":\"c-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
             "\"delta\":{\"content\":\"word ";
      out += std::to_string(i++);
      out += " \xe3\x81\x82\xe3\x81\x84 \"},\"finish_reason\":null}]}\n\n";
    }
    return out;
  }();
  return text;
}

void BM_MemchrLines(benchmark::State& state) {
  const std::string_view all = stream();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::string carry;
    for (std::size_t at = 0; at < all.size(); at += kChunkBytes) {
      std::string_view chunk = all.substr(at, kChunkBytes);
      std::vector<std::string> out;
      while (const void* found = std::memchr(chunk.data(), '\n', chunk.size())) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
        if (carry.empty()) {
          if (end > 0) out.emplace_back(chunk.substr(0, end));
        } else {
          carry.append(chunk.substr(0, end));
          out.push_back(std::move(carry));
          carry.clear();
        }
        chunk.remove_prefix(end + 1);
      }
      carry.append(chunk);
      lines += out.size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_MemchrLines);

void BM_SseFraming(benchmark::State& state) {
  const std::string_view all = stream();
  for (auto _ : state) {
    pellix::inference::wire::Sse sse;
    std::size_t events = 0;
    for (std::size_t at = 0; at < all.size(); at += kChunkBytes) {
      auto out = sse.push(all.substr(at, kChunkBytes));
      if (!out) state.SkipWithError("framing failed");
      events += out->size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_SseFraming);

// Framing and decoding of a whole answer at its text limit (128,000 bytes of text).
void BM_SseAnswer(benchmark::State& state) {
  std::string answer_stream;
  const std::string piece =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"abcdefghij \"}}]}\n\n";
  for (int i = 0; i < 11000; ++i) answer_stream += piece;
  answer_stream +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
      "data: [DONE]\n\n";
  for (auto _ : state) {
    pellix::inference::wire::Sse sse;
    pellix::inference::wire::Answer answer(pellix::records::Protocol::chat, false);
    for (std::size_t at = 0; at < answer_stream.size(); at += kChunkBytes) {
      auto events = sse.push(std::string_view(answer_stream).substr(at, kChunkBytes));
      for (const auto& event : *events) {
        if (!answer.observe(event)) state.SkipWithError("decoding failed");
      }
    }
    benchmark::DoNotOptimize(answer.done());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_stream.size()));
}
BENCHMARK(BM_SseAnswer);

}  // namespace
