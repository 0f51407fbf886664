/*
 * Drives the transcriber through its asynchronous calls, with synthesized speech for what it hears
 * and hand-made chunks, ids and models for what it refuses. Small helpers turn a done callback
 * into a result the test waits for, so that one call is answered before the next is made. The
 * fixture speaks a paragraph into a directory of its own and measures it in 48 kHz frames, the
 * unit of request lengths, event positions and processed counts. Recognized words are compared by
 * distance with some slack, never letter for letter, while frame counts and refusals are compared
 * exactly.
 */
#include "platform/speech/pocketsphinx_transcriber.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>

#include "platform/speech/speech_audio.h"
#include "platform/speech/speech_test_support.h"

namespace pellix::platform::speech {
namespace {

namespace fs = std::filesystem;
using AnalysisError = bridge::AnalysisFailure;
template <class T>
using AnalysisResult = std::expected<T, AnalysisError>;
using bridge::RecognitionAudio;
using bridge::TranscriptionRequest;
using testing::wait_for;

// A temporary directory for the audio and model files of one test, deleted with its contents when
// the object goes. Requests that read from it should be cancelled or destroyed first.
class SpeechDir {
 public:
  SpeechDir() {
    // The process id keeps test programs running at the same time apart, and the counter keeps
    // apart the directories made within one program.
    path_ = fs::temp_directory_path() / ("pellix-speech-" + std::to_string(getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~SpeechDir() {
    // The overload with an error code does not report a failed removal by throwing, which in a
    // destructor would end the whole test program.
    std::error_code error;
    fs::remove_all(path_, error);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Shared by all instances and not atomic, so directories are to be made from one thread.
  static inline int counter_ = 0;
  fs::path path_;
};

// The spoken paragraph at 48 kHz as mono float, the way a recording hands audio over.
std::vector<float> engine_rate_audio(const std::string& wav) {
  auto reader = AudioFileReader::open(wav);
  EXPECT_TRUE(reader) << reader.error();
  std::vector<float> input;
  // An empty block marks the end of the file. Each block is copied out at once, because the reader
  // reuses its buffer on the following call.
  for (;;) {
    auto block = (*reader)->next();
    EXPECT_TRUE(block);
    if (!block || block->empty()) break;
    input.insert(input.end(), block->begin(), block->end());
  }
  // For a file at 22050 Hz the ratio is about 2.177, so one second of input gets room for about
  // 48000 samples. The 64 extra cover rounding and are cut off again below.
  const double ratio = kEngineRate / (*reader)->sample_rate();
  std::vector<float> output(static_cast<std::size_t>(input.size() * ratio) + 64);
  std::size_t produced = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // One channel, since the reader has already mixed the file down to mono. The one-shot call also
  // drains the resampler's tail, and it returns null on success.
  EXPECT_EQ(soxr_oneshot((*reader)->sample_rate(), kEngineRate, 1, input.data(), input.size(),
                         nullptr, output.data(), output.size(), &produced, &io, nullptr, nullptr),
            nullptr);
  output.resize(produced);
  return output;
}

// Copies the floats byte for byte, 4 bytes a sample, because a live chunk carries its PCM as plain
// bytes.
std::vector<std::uint8_t> bytes_of(std::span<const float> samples) {
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The length a file request has to state: the mono samples the reader yields, converted to the
// engine's rate and rounded to the nearest frame. 33075 samples at 22050 Hz are 1.5 s and give
// 72000 frames. Counting through the reader leaves out priming and padding, as the reader does.
std::uint64_t engine_frames_of(const std::string& wav) {
  auto reader = AudioFileReader::open(wav);
  std::uint64_t frames = 0;
  for (;;) {
    auto block = (*reader)->next();
    if (!block || block->empty()) break;
    frames += block->size();
  }
  return static_cast<std::uint64_t>(
      std::llround(static_cast<double>(frames) * kEngineRate / (*reader)->sample_rate()));
}

// Blocks until done is called and returns what it was given. The request is moved out inside the
// lambda, so the lambda must run only once.
AnalysisResult<void> start(bridge::Transcriber& transcriber, TranscriptionRequest request) {
  return wait_for<void>([&](auto done) { transcriber.start(std::move(request), std::move(done)); });
}

AnalysisResult<void> cancel(bridge::Transcriber& transcriber, const std::string& id) {
  return wait_for<void>([&](auto done) { transcriber.cancel(id, std::move(done)); });
}

// A path makes it a file request, and frames is the length at 48 kHz that the file is checked
// against.
TranscriptionRequest file_request(std::string id, std::string path, std::uint64_t frames) {
  return TranscriptionRequest{std::move(id), bridge::AudioSource::microphone,
                              bridge::RecognitionLanguage::english, std::move(path), frames};
}

// Without a path the audio comes from append. The total is 0 because a live request's length is
// not known at its start.
TranscriptionRequest live_request(std::string id) {
  return TranscriptionRequest{std::move(id), bridge::AudioSource::microphone,
                              bridge::RecognitionLanguage::english, std::nullopt, 0};
}

// Checks that events lie in order within the audio without overlapping. Events of 0 to 100 and 100
// to 250 pass, since touching is allowed, while 90 to 250 after the first would fail. Sequence
// numbers have to grow but may skip values.
void expect_ordered(const std::vector<bridge::RecognitionEvent>& events, std::uint64_t total) {
  std::uint64_t previous_end = 0;
  std::uint64_t previous_sequence = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& event = events[i];
    EXPECT_LE(event.start_frame, event.end_frame) << event.text;
    EXPECT_GE(event.start_frame, previous_end) << event.text;
    EXPECT_LE(event.end_frame, total) << event.text;
    // The first event has no predecessor, so its sequence may be anything, 0 included.
    if (i > 0) {
      EXPECT_GT(event.sequence, previous_sequence);
    }
    EXPECT_FALSE(event.text.empty());
    previous_end = event.end_frame;
    previous_sequence = event.sequence;
  }
}

// Gives each test the spoken paragraph, its length and a transcriber. The directory is declared
// first and so destroyed last, after the transcriber's destructor has waited for threads that may
// still be reading the file.
class SpokenParagraph : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = dir_.file("paragraph.wav");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // audio.
    ASSERT_TRUE(testing::speak(testing::kParagraph, wav_)) << "espeak-ng did not run";
    frames_ = engine_frames_of(wav_);
  }
  SpeechDir dir_;
  std::string wav_;
  std::uint64_t frames_ = 0;
  PocketSphinxTranscriber transcriber_;
};

// Runs the file once through the transcriber and once through the command line tool, then measures
// both against the text that was spoken. The tool serves as a yardstick for how hard the
// synthesized voice is to recognize, so no fixed error rate has to be written down.
TEST_F(SpokenParagraph, FileRecognitionHearsWhatTheToolHearsInOrderedSegments) {
  ASSERT_TRUE(start(transcriber_, file_request("file", wav_, frames_)));
  const auto recognized = testing::poll_until_finished(transcriber_, "file");
  ASSERT_FALSE(recognized.error) << recognized.error->message;
  EXPECT_EQ(recognized.processed_frames, frames_);
  ASSERT_FALSE(recognized.finals.empty());
  expect_ordered(recognized.finals, frames_);

  // The tool on the very 16 kHz audio the recognizer heard.
  auto samples = read_speech_file(wav_);
  ASSERT_TRUE(samples) << samples.error();
  const std::string wav16 = dir_.file("paragraph16.wav");
  ASSERT_TRUE(write_speech_wav(wav16, *samples));
  const auto tool = testing::tool_words(wav16);
  ASSERT_TRUE(tool) << "pocketsphinx_continuous did not run";
  const auto ours = testing::words_of(recognized.finals);
  const auto reference = testing::words_of(std::string(testing::kParagraph));
  // The rates are only printed, to help judge a failure; the check below counts words.
  std::cout << "word error rate: ours " << testing::word_error_rate(reference, ours) << ", tool "
            << testing::word_error_rate(reference, *tool) << "\n";
  // Where the two cut utterances apart decides a few words either way, and the tool's own count
  // moves by several words between runs on the same paragraph; ours may not lose more than an
  // eighth of the paragraph beyond what the tool loses.
  std::cout << "words apart from the tool: " << testing::word_distance(ours, *tool) << "\n";
  // The margin is a whole number of words, rounded down: a reference of 40 words allows 5 more
  // errors than the tool made.
  EXPECT_LE(testing::word_distance(reference, ours),
            testing::word_distance(reference, *tool) + reference.size() / 8);
  EXPECT_TRUE(cancel(transcriber_, "file"));
}

// Fluent speech is cut where its sentences end, as a reader takes it: the paragraph's four
// sentences, spoken without a stop, give a line of the transcript each, where the decoder's own
// pause length left three of them in one line of 11 s.
TEST_F(SpokenParagraph, FluentSpeechIsCutWhereItsSentencesEnd) {
  ASSERT_TRUE(start(transcriber_, file_request("file", wav_, frames_)));
  const auto recognized = testing::poll_until_finished(transcriber_, "file");
  ASSERT_FALSE(recognized.error) << recognized.error->message;
  std::string lines;
  for (const auto& event : recognized.finals) {
    // Frames at 48 kHz become seconds, so that a failure prints each line with its duration.
    lines += "\n  " + std::to_string((event.end_frame - event.start_frame) / 48000.0) + " s: " +
             event.text;
  }
  // Three lines for four sentences, so one missed boundary still passes.
  EXPECT_GE(recognized.finals.size(), 3U) << lines;
  // The longest sentence takes about 5 s.
  for (const auto& event : recognized.finals) {
    // 7 s is 336000 frames: enough for the longest sentence with the pause around it, but not for
    // several sentences run together.
    EXPECT_LT(event.end_frame - event.start_frame, 7U * 48000) << lines;
  }
  EXPECT_TRUE(cancel(transcriber_, "file"));
}

// A transcription can be repeated: the same file gives the recognizer the same samples.
TEST_F(SpokenParagraph, TheSameFileIsReadAsTheSameSamplesEveryTime) {
  // Exact equality can be asked for because the resampler is created without dither; random noise
  // would make the two reads differ in their lowest bits.
  const auto first = read_speech_file(wav_);
  const auto second = read_speech_file(wav_);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(*first == *second);
}

// Feeds the same paragraph as a recording would, in chunks, and compares the words with those of a
// file run made first. Both ids stay open on one transcriber until the end, so this also covers a
// second request beside a finished one.
TEST_F(SpokenParagraph, LiveRecognitionLosesNoWordsAgainstTheFileRun) {
  ASSERT_TRUE(start(transcriber_, file_request("file", wav_, frames_)));
  const auto file_run = testing::poll_until_finished(transcriber_, "file");
  ASSERT_FALSE(file_run.error);

  const std::vector<float> audio = engine_rate_audio(wav_);
  ASSERT_TRUE(start(transcriber_, live_request("live")));
  std::vector<bridge::RecognitionEvent> finals;
  // Counts frames, not bytes. Every chunk must start exactly where the accepted audio ends, so it
  // advances by what was sent.
  std::uint64_t at = 0;
  while (at < audio.size()) {
    // 4800 frames are 100 ms. The last chunk is whatever remains and may be shorter.
    const std::size_t frames = std::min<std::size_t>(4800, audio.size() - at);
    const auto pcm = bytes_of(std::span(audio).subspan(at, frames));
    // Waits for each chunk to be taken before sending another, because a chunk that arrives while
    // one is still waiting is refused.
    ASSERT_TRUE(wait_for<void>([&](auto done) {
      transcriber_.append(RecognitionAudio{"live", at, 1, pcm}, std::move(done));
    }));
    at += frames;
  }
  // Tells the request that no chunk follows. It comes after the last append has been answered, so
  // the end cannot overtake audio still waiting.
  ASSERT_TRUE(wait_for<void>([&](auto done) { transcriber_.finish_input("live", std::move(done)); }));
  const auto live_run = testing::poll_until_finished(transcriber_, "live");
  ASSERT_FALSE(live_run.error) << live_run.error->message;
  // The audio is mono, so its sample count is its frame count.
  EXPECT_EQ(live_run.processed_frames, audio.size());
  expect_ordered(live_run.finals, audio.size());
  const auto live_words = testing::words_of(live_run.finals);
  const auto file_words = testing::words_of(file_run.finals);
  const auto reference = testing::words_of(std::string(testing::kParagraph));
  std::cout << "word error rate: live " << testing::word_error_rate(reference, live_words)
            << ", file " << testing::word_error_rate(reference, file_words) << "\n";
  // The live audio passed through one more resampling, so the two runs may hear a few words
  // apart; the live run must not lose more of the paragraph than the file run does.
  EXPECT_LE(testing::word_distance(reference, live_words),
            testing::word_distance(reference, file_words) + 3);
  EXPECT_TRUE(cancel(transcriber_, "live"));
  EXPECT_TRUE(cancel(transcriber_, "file"));
}

// The stated length is two frames under the file's real one.
TEST_F(SpokenParagraph, FileOfAnotherLengthFailsEveryPoll) {
  ASSERT_TRUE(start(transcriber_, file_request("short", wav_, frames_ - 2)));
  const auto recognized = testing::poll_until_finished(transcriber_, "short");
  ASSERT_TRUE(recognized.error);
  EXPECT_EQ(*recognized.error, AnalysisError::failed(std::string(kDurationMismatchText)));
  // A second poll has to fail as well: the failure stays with the request and is not used up by
  // the poll that first reported it.
  const auto again = wait_for<bridge::RecognitionUpdate>(
      [&](auto done) { transcriber_.poll("short", std::move(done)); });
  EXPECT_FALSE(again);
  EXPECT_TRUE(cancel(transcriber_, "short"));
}

// The length is checked before anything is recognized: with a model that cannot even load, a
// file of another length still fails for its length, and one of the right length for the model.
TEST_F(SpokenParagraph, FileOfAnotherLengthFailsBeforeTheRecognizerLoads) {
  // The folder and both files exist, which is all that installed() is expected to ask for here,
  // but they are empty, so loading them has to fail.
  SpeechDir broken;
  fs::create_directories(broken.file("acoustic"));
  std::ofstream(broken.file("language.lm")) << "";
  std::ofstream(broken.file("words.dict")) << "";
  const SpeechModel model{broken.file("acoustic"), broken.file("language.lm"),
                          broken.file("words.dict")};
  // Were this false, start itself would refuse the request and the length check would never be
  // reached.
  ASSERT_TRUE(model.installed());
  PocketSphinxTranscriber transcriber(model);
  struct Case {
    std::string id;
    std::uint64_t total_frames;
    bool length_refused;
  };
  const Case kCases[] = {
      {"long", frames_ + 2, true}, {"short", frames_ - 2, true}, {"right", frames_, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(start(transcriber, file_request(c.id, wav_, c.total_frames)));
    const auto recognized = testing::poll_until_finished(transcriber, c.id);
    // All three cases fail, so only the message tells which check came first.
    ASSERT_TRUE(recognized.error);
    if (c.length_refused) {
      EXPECT_EQ(*recognized.error, AnalysisError::failed(std::string(kDurationMismatchText)));
    } else {
      // The wording of the model's own failure is left open; it just must not be the one about the
      // length.
      EXPECT_NE(*recognized.error, AnalysisError::failed(std::string(kDurationMismatchText)));
    }
    EXPECT_TRUE(cancel(transcriber, c.id));
  }
}

TEST(PocketSphinxTranscriber, RefusesWhatItCannotServe) {
  PocketSphinxTranscriber transcriber;
  auto japanese = live_request("ja");
  // The language alone is changed, so the refusal from start can come from nothing else.
  japanese.language = bridge::RecognitionLanguage::japanese;
  EXPECT_EQ(start(transcriber, japanese).error(),
            AnalysisError::failed(std::string(kUnsupportedLanguageText)));

  // A missing model is reported as unavailable rather than failed, so a caller can tell it from a
  // request that went wrong.
  PocketSphinxTranscriber without_model(SpeechModel{"/nonexistent", "/nonexistent", "/none"});
  EXPECT_EQ(start(without_model, live_request("en")).error(),
            AnalysisError::unavailable(std::string(kModelMissingText)));

  // An id that was never started gets the same answer as a cancelled one from poll, append and
  // finish_input.
  const auto cancelled = AnalysisError::cancelled();
  EXPECT_EQ(wait_for<bridge::RecognitionUpdate>([&](auto done) {
              transcriber.poll("unknown", std::move(done));
            }).error(),
            cancelled);
  EXPECT_EQ(wait_for<void>([&](auto done) {
              transcriber.append(RecognitionAudio{"unknown", 0, 1, {}}, std::move(done));
            }).error(),
            cancelled);
  EXPECT_EQ(wait_for<void>([&](auto done) {
              transcriber.finish_input("unknown", std::move(done));
            }).error(),
            cancelled);
  // Cancelling succeeds for an unknown id, and again when repeated, so callers need not track
  // whether a request still exists.
  EXPECT_TRUE(cancel(transcriber, "unknown"));
  EXPECT_TRUE(cancel(transcriber, "unknown"));
}

// The id belongs to the first request until it is cancelled; afterwards the same id can be started
// anew at once.
TEST(PocketSphinxTranscriber, SecondStartOfAnIdIsRefusedUntilCancelled) {
  PocketSphinxTranscriber transcriber;
  ASSERT_TRUE(start(transcriber, live_request("id")));
  EXPECT_EQ(start(transcriber, live_request("id")).error(),
            AnalysisError::failed(std::string(kDuplicateRequestText)));
  EXPECT_TRUE(cancel(transcriber, "id"));
  EXPECT_TRUE(start(transcriber, live_request("id")));
  EXPECT_TRUE(cancel(transcriber, "id"));
}

// Each case breaks one rule. The accepted chunk ends at frame 4800, so chunks starting there are
// wrong only in shape. A mono frame is 4 bytes and a stereo frame 8: 12 bytes are one and a half
// stereo frames, but exactly one frame of three channels. 192004 bytes mono and 384008 stereo are
// both 48001 frames, one over the limit.
TEST(PocketSphinxTranscriber, RefusesLiveChunksOutOfLineOrShape) {
  struct Case {
    const char* name;
    std::uint64_t start_frame;
    std::uint16_t channels;
    std::size_t bytes;
  };
  const Case kCases[] = {
      {"gap after the accepted frames", 4801, 1, 400},
      {"overlap before them", 4799, 1, 400},
      {"no channels", 4800, 0, 400},
      {"three channels", 4800, 3, 12},
      {"stereo bytes not whole frames", 4800, 2, 12},
      {"more than one second mono", 4800, 1, 192004},
      {"more than one second stereo", 4800, 2, 384008},
  };
  for (const Case& c : kCases) {
    // A new transcriber for each case, so that no refusal can influence the following one.
    PocketSphinxTranscriber transcriber;
    ASSERT_TRUE(start(transcriber, live_request("live")));
    // 4800 mono frames of silence at 4 bytes each.
    std::vector<std::uint8_t> first(4800 * 4);
    ASSERT_TRUE(wait_for<void>([&](auto done) {
      transcriber.append(RecognitionAudio{"live", 0, 1, first}, std::move(done));
    }));
    EXPECT_EQ(wait_for<void>([&](auto done) {
                transcriber.append(RecognitionAudio{"live", c.start_frame, c.channels,
                                                    std::vector<std::uint8_t>(c.bytes)},
                                   std::move(done));
              }).error(),
              AnalysisError::failed(std::string(kInvalidLiveAudioText)))
        << c.name;
    EXPECT_TRUE(cancel(transcriber, "live"));
  }
}

// Both chunks hold exactly 48000 frames: 192000 bytes at 4 a frame, then 384000 at 8. The second
// starts at frame 48000 and switches to stereo, so positions count frames whatever the channels,
// and the total is 96000.
TEST(PocketSphinxTranscriber, TakesTheLargestLiveChunks) {
  PocketSphinxTranscriber transcriber;
  ASSERT_TRUE(start(transcriber, live_request("live")));
  EXPECT_TRUE(wait_for<void>([&](auto done) {
    transcriber.append(RecognitionAudio{"live", 0, 1, std::vector<std::uint8_t>(192000)},
                       std::move(done));
  }));
  EXPECT_TRUE(wait_for<void>([&](auto done) {
    transcriber.append(RecognitionAudio{"live", 48000, 2, std::vector<std::uint8_t>(384000)},
                       std::move(done));
  }));
  ASSERT_TRUE(wait_for<void>([&](auto done) { transcriber.finish_input("live", std::move(done)); }));
  const auto recognized = testing::poll_until_finished(transcriber, "live");
  EXPECT_FALSE(recognized.error);
  EXPECT_EQ(recognized.processed_frames, 96000u);
  EXPECT_TRUE(cancel(transcriber, "live"));
}

// Nothing takes chunks for a file request, so its first chunk stays in the queue and shows how a
// full queue and a cancel behave.
TEST(PocketSphinxTranscriber, ChunkForAFileRequestWaitsUntilCancelled) {
  PocketSphinxTranscriber transcriber;
  SpeechDir dir;
  const std::string wav = dir.file("silence.wav");
  ASSERT_TRUE(write_speech_wav(wav, std::vector<std::int16_t>(16000 * 30)));
  // The WAV is written at 16 kHz but the length is stated at 48 kHz: 480000 samples are 1440000
  // frames.
  ASSERT_TRUE(start(transcriber, file_request("file", wav, 48000 * 30)));
  std::promise<AnalysisResult<void>> appended;
  // Not wrapped in wait_for, which would block here until the cancel. The callback refers to the
  // local promise, so it has to be called before the test ends; the cancel below brings that
  // about.
  transcriber.append(RecognitionAudio{"file", 0, 1, std::vector<std::uint8_t>(400)},
                     [&](AnalysisResult<void> result) { appended.set_value(result); });
  auto future = appended.get_future();
  // No answer within 50 ms is taken to mean that the chunk is still waiting.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The first chunk's 400 bytes are 100 frames, so this one continues it correctly and only the
  // full queue can be the reason for its refusal.
  EXPECT_EQ(wait_for<void>([&](auto done) {
              transcriber.append(RecognitionAudio{"file", 100, 1, std::vector<std::uint8_t>(400)},
                                 std::move(done));
            }).error(),
            AnalysisError::failed(std::string(kLiveQueueFullText)));
  EXPECT_TRUE(cancel(transcriber, "file"));
  // Cancelling answers the append that was still waiting, so its caller is not left without a
  // result.
  EXPECT_EQ(future.get().error(), AnalysisError::cancelled());
  EXPECT_EQ(wait_for<bridge::RecognitionUpdate>([&](auto done) {
              transcriber.poll("file", std::move(done));
            }).error(),
            AnalysisError::cancelled());
}

// Ten minutes of audio keep one request busy, and the other waits for live audio that never comes.
// The destructor has to stop both and join their threads; if it failed to wake either, the test
// would hang or run very long.
TEST(PocketSphinxTranscriber, DestroyingItStopsRunningRequests) {
  SpeechDir dir;
  const std::string wav = dir.file("long.wav");
  ASSERT_TRUE(write_speech_wav(wav, std::vector<std::int16_t>(16000 * 600)));
  // Held by pointer so that it can be destroyed at a chosen point, while the directory still
  // exists.
  auto transcriber = std::make_unique<PocketSphinxTranscriber>();
  ASSERT_TRUE(start(*transcriber, file_request("file", wav, 48000ull * 600)));
  ASSERT_TRUE(start(*transcriber, live_request("live")));
  transcriber.reset();
}

}  // namespace
}  // namespace pellix::platform::speech
