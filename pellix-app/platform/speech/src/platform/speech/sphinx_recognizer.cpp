#include "platform/speech/sphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace pellix::platform::speech {
namespace {

// The decoder works in frames of 10 ms.
constexpr std::uint64_t kSamplesPerFrame = 160;
// Speech the voice detector keeps before it declares speech (its default of 20 frames).
constexpr std::uint64_t kPrespeechSamples = 20 * kSamplesPerFrame;
// The pause, in frames, that ends an utterance. Fluent speech pauses for the decoder's default of
// half a second only where the speaker stops, so a talk ran on as one utterance for minutes: one
// line of the transcript, a draft until the speaker fell silent, its stamp minutes away from most
// of its words, and every word decoded without the sentence ends the language model was built
// on, which cost it words. A pause of 0.3 s comes between sentences.
constexpr const char* kUtteranceEndFrames = "30";
// The most HMMs the search keeps alive in one frame. The library's default (30,000) leaves the
// beams alone, and on fluent speech they hold so many that decoding took about a core for every
// second of audio: a recording's live transcript fell behind the speaker on any machine that
// had other work, and was given up. The best few thousand carry the words that win.
constexpr const char* kMostHmmsPerFrame = "3000";

// Loading a model and the library's logging switch touch process-wide state.
std::mutex& init_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

SpeechModel SpeechModel::english() {
  const std::string dir = std::string(PELLIX_SPEECH_MODEL_DIR) + "/en-us";
  return SpeechModel{dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
}

bool SpeechModel::installed() const {
  std::error_code error;
  return std::filesystem::is_directory(acoustic_model, error) &&
         std::filesystem::is_regular_file(language_model, error) &&
         std::filesystem::is_regular_file(dictionary, error);
}

std::expected<std::unique_ptr<SphinxRecognizer>, std::string> SphinxRecognizer::create(
    const SpeechModel& model, std::uint64_t partial_every) {
  if (!model.installed()) return std::unexpected(std::string("The speech model is not installed"));
  std::lock_guard lock(init_mutex());
  // The library logs every step of loading to standard error; nothing of it is for users.
  err_set_logfp(nullptr);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic_model.c_str(),
                                 "-lm", model.language_model.c_str(), "-dict",
                                 model.dictionary.c_str(), "-vad_postspeech",
                                 kUtteranceEndFrames, "-maxhmmpf", kMostHmmsPerFrame, nullptr);
  if (config == nullptr) return std::unexpected(std::string("Invalid speech model settings"));
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (decoder == nullptr) return std::unexpected(std::string("Cannot load the speech model"));
  if (ps_start_utt(decoder) < 0) {
    ps_free(decoder);
    return std::unexpected(std::string("Cannot start speech recognition"));
  }
  return std::unique_ptr<SphinxRecognizer>(new SphinxRecognizer(decoder, partial_every));
}

SphinxRecognizer::~SphinxRecognizer() {
  if (decoder_ != nullptr) {
    if (!finished_) ps_end_utt(decoder_);
    ps_free(decoder_);
  }
}

std::expected<void, std::string> SphinxRecognizer::feed(std::span<const std::int16_t> samples,
                                                        const UtteranceSink& sink) {
  if (finished_) return std::unexpected(std::string("Speech recognition has ended"));
  while (!samples.empty()) {
    if (pending_.empty() && samples.size() >= kBlockSamples) {
      if (auto done = decode_block(samples.first(kBlockSamples), sink); !done) return done;
      samples = samples.subspan(kBlockSamples);
      continue;
    }
    const std::size_t take = std::min(samples.size(), kBlockSamples - pending_.size());
    pending_.insert(pending_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_.size() == kBlockSamples) {
      if (auto done = decode_block(pending_, sink); !done) return done;
      pending_.clear();
    }
  }
  return {};
}

std::expected<void, std::string> SphinxRecognizer::finish(const UtteranceSink& sink) {
  if (finished_) return {};
  if (!pending_.empty()) {
    if (auto done = decode_block(pending_, sink); !done) return done;
    pending_.clear();
  }
  finished_ = true;
  return close_utterance(sink, false);
}

std::expected<void, std::string> SphinxRecognizer::decode_block(
    std::span<const std::int16_t> block, const UtteranceSink& sink) {
  if (ps_process_raw(decoder_, block.data(), block.size(), FALSE, FALSE) < 0) {
    return std::unexpected(std::string("Speech decoding failed"));
  }
  decoded_ += block.size();
  const bool in_speech = ps_get_in_speech(decoder_) != 0;
  if (in_speech && !in_utterance_) {
    in_utterance_ = true;
    const std::uint64_t heard = decoded_ - std::min<std::uint64_t>(decoded_, block.size());
    utterance_start_ = std::max(last_end_, heard - std::min(heard, kPrespeechSamples));
    last_partial_ = decoded_;
  } else if (in_speech && partial_every_ != 0 && decoded_ - last_partial_ >= partial_every_) {
    last_partial_ = decoded_;
    if (Utterance partial = current(false); !partial.text.empty()) sink(std::move(partial));
  }
  if (!in_speech && in_utterance_) return close_utterance(sink, true);
  return {};
}

Utterance SphinxRecognizer::current(bool is_final) const {
  Utterance utterance;
  utterance.is_final = is_final;
  utterance.start_sample = utterance_start_;
  std::int32_t score = 0;
  if (const char* hyp = ps_get_hyp(decoder_, &score); hyp != nullptr) utterance.text = hyp;
  // The words' own frames give the utterance's length; the voice detector has dropped the
  // silence around it, so they count from the utterance's start.
  int last_frame = -1;
  for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
    int start = 0;
    int end = 0;
    ps_seg_frames(seg, &start, &end);
    last_frame = std::max(last_frame, end);
  }
  const std::uint64_t length =
      last_frame < 0 ? 0 : static_cast<std::uint64_t>(last_frame + 1) * kSamplesPerFrame;
  utterance.end_sample = std::clamp(utterance_start_ + length, utterance_start_,
                                    std::max(decoded_, utterance_start_));
  return utterance;
}

std::expected<void, std::string> SphinxRecognizer::close_utterance(const UtteranceSink& sink,
                                                                   bool restart) {
  if (ps_end_utt(decoder_) < 0) return std::unexpected(std::string("Speech decoding failed"));
  if (in_utterance_) {
    Utterance utterance = current(true);
    last_end_ = utterance.end_sample;
    in_utterance_ = false;
    if (!utterance.text.empty()) sink(std::move(utterance));
  }
  if (restart && ps_start_utt(decoder_) < 0) {
    return std::unexpected(std::string("Cannot start speech recognition"));
  }
  return {};
}

}  // namespace pellix::platform::speech
