#pragma once

// One PocketSphinx decoder over a stream of 16 kHz samples, cut into utterances where its voice
// detector hears silence. The stream is fed to the decoder in fixed blocks, so a stream gives the
// same utterances however its samples are split between calls.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;

namespace pellix::platform::speech {

// The files of one language's model.
struct SpeechModel {
  std::string acoustic_model;
  std::string language_model;
  std::string dictionary;

  // US English from the Debian package.
  static SpeechModel english();
  bool installed() const;
};

// A piece of recognized speech, in samples of the 16 kHz stream.
struct Utterance {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::string text;
  // A partial result is replaced by a later one over the same samples.
  bool is_final = true;
};

using UtteranceSink = std::function<void(Utterance)>;

class SphinxRecognizer {
 public:
  // Samples handed to the decoder at once.
  static constexpr std::size_t kBlockSamples = 2048;

  // `partial_every`: while speech goes on, report the hypothesis so far after this many samples
  // of it; 0 reports only finished utterances.
  static std::expected<std::unique_ptr<SphinxRecognizer>, std::string> create(
      const SpeechModel& model, std::uint64_t partial_every = 0);
  ~SphinxRecognizer();
  SphinxRecognizer(const SphinxRecognizer&) = delete;
  SphinxRecognizer& operator=(const SphinxRecognizer&) = delete;

  std::expected<void, std::string> feed(std::span<const std::int16_t> samples,
                                        const UtteranceSink& sink);
  // Decodes what is buffered and closes the open utterance. Nothing may be fed afterwards.
  std::expected<void, std::string> finish(const UtteranceSink& sink);

  // Samples the decoder has consumed.
  std::uint64_t samples_decoded() const { return decoded_; }

 private:
  SphinxRecognizer(ps_decoder_s* decoder, std::uint64_t partial_every)
      : decoder_(decoder), partial_every_(partial_every) {}
  std::expected<void, std::string> decode_block(std::span<const std::int16_t> block,
                                                const UtteranceSink& sink);
  std::expected<void, std::string> close_utterance(const UtteranceSink& sink, bool restart);
  Utterance current(bool is_final) const;

  ps_decoder_s* decoder_ = nullptr;
  std::uint64_t partial_every_ = 0;
  std::vector<std::int16_t> pending_;
  std::uint64_t decoded_ = 0;
  bool in_utterance_ = false;
  std::uint64_t utterance_start_ = 0;
  std::uint64_t last_end_ = 0;
  std::uint64_t last_partial_ = 0;
  bool finished_ = false;
};

}  // namespace pellix::platform::speech
