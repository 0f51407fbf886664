// The media codec's and the on-device recognizer's and summarizer's failures reach the window in
// its language: the real codec's refusals, the recognizer's own texts and FFmpeg's words after a
// codec text, in Japanese and English; the table's English stays the codec's own wording.

#include "models/on_device_failure_texts.h"

#include <gtest/gtest.h>

#include "platform/media/audio_test_support.h"
#include "platform/media/ffmpeg_util.h"
#include "platform/media/native_media_codec.h"
#include "platform/speech/on_device_status.h"
#include "platform/speech/pocketsphinx_transcriber.h"

extern "C" {
#include <libavutil/error.h>
}

namespace pellix::app {
namespace {

namespace media = platform::media;
namespace speech = platform::speech;

// Success becomes an empty string, so a test can compare one value for both outcomes.
std::string on_device_failure_of(const media::AudioResult<void>& result) {
  return result ? std::string() : result.error().message();
}

// Gathers messages from a real codec and from the constants the services use, then checks that
// each is shown as its table entry in both languages. Expected texts are resolved from the same
// tables, so this proves the choice of entry and arguments, not the wording of a translation.
TEST(OnDeviceFailureTexts, RealFailuresAreShownInTheWindowsLanguage) {
  media::NativeMediaCodec codec;
  // Each call uses the same request id, "mic", so a second start while the first stream is open is
  // refused as a duplicate.
  const auto start = [&](std::uint32_t rate) {
    return on_device_failure_of(media::testing::await<void>([&](auto done) {
      codec.start_stream({.request_id = "mic",
                          .kind = bridge::TrackKind::microphone,
                          .sample_rate = rate,
                          .channels = 1,
                          .bitrate = 64000},
                         std::move(done));
    }));
  };
  // The order matters: 44100 is refused and opens no stream, the first 48000 opens "mic", and the
  // second 48000 meets it still open. The empty block needs that open stream as well, so the
  // cancel comes after it.
  const std::string wrong_rate = start(44100);
  ASSERT_EQ(start(48000), "");
  const std::string duplicate = start(48000);
  const std::string empty_block = on_device_failure_of(
      media::testing::await<void>([&](auto done) { codec.append("mic", {}, std::move(done)); }));
  (void)media::testing::await<void>([&](auto done) { codec.cancel("mic", std::move(done)); });

  struct Case {
    std::string message;
    TextRef expected;
    QString rest;  // what follows the table's text, as it came
  };
  // The -50 case covers a number that must be read back with its sign, and the AVERROR_INVALIDDATA
  // case covers FFmpeg's words, which must follow the translated text unchanged.
  const Case kCases[] = {
      {wrong_rate, text_ref("Media", "nativeMediaCodec.invalidFormat"), {}},
      {duplicate, text_ref("Media", "nativeMediaCodec.duplicate"), {}},
      {empty_block, text_ref("Media", "nativeMediaCodec.invalidInput"), {}},
      {media::key_failure(media::media_keys::kPcmFormatFailed, -50).message(),
       text_ref("Media", "nativeMediaCodec.pcmFormatFailed", {"-50"}),
       {}},
      {media::av_failure(media::media_keys::kReadFailed, AVERROR_INVALIDDATA).message(),
       text_ref("Media", "nativeMediaCodec.readFailed"),
       QString::fromStdString(" (" + media::av_error_text(AVERROR_INVALIDDATA) + ")")},
      {std::string(speech::kDuplicateRequestText),
       text_ref("AI", "appleTranscriber.duplicate"),
       {}},
      {std::string(speech::kDurationMismatchText),
       text_ref("AI", "appleTranscriber.durationMismatch"),
       {}},
      {std::string(speech::kLiveQueueFullText),
       text_ref("AI", "appleTranscriber.liveQueueFull"),
       {}},
      {std::string(speech::kResultsOverflowText),
       text_ref("AI", "appleTranscriber.resultsOverflow"),
       {}},
      {std::string(speech::kInvalidLiveAudioText),
       text_ref("AI", "appleTranscriber.invalidLiveAudio"),
       {}},
      {std::string(speech::kSummaryModelReason),
       text_ref("AI", "appleSummarizer.assetsUnavailable"),
       {}},
      // As the engine stores a failure of the summarizer, and as it refuses work for good.
      {"AI unavailable: " + std::string(speech::kSummaryModelReason),
       text_ref("AI", "appleSummarizer.assetsUnavailable"),
       {}},
      {std::string(speech::kTranslationPairReason),
       text_ref("AI", "appleTranslator.unsupported"),
       {}},
      {"adapter_not_registered", text_ref("AI", "onDevice.notInstalled"), {}},
  };
  for (const Case& c : kCases) {
    for (const DisplayLanguage language : {DisplayLanguage::japanese, DisplayLanguage::english}) {
      const auto shown = on_device_failure_text(c.message, language);
      // Stops the test here, since the next lines read the value.
      ASSERT_TRUE(shown) << c.message;
      EXPECT_EQ(*shown, resolve_text(c.expected, language) + c.rest) << c.message;
      // The comparison above would also hold if both sides came out as a bare key, so that is
      // ruled out separately.
      EXPECT_FALSE(shown->contains(QStringLiteral("nativeMediaCodec.")) ||
                   shown->contains(QStringLiteral("appleTranscriber.")))
          << "a key is shown for " << c.message;
    }
  }
  // A language the recognizer has no model for is named in the window's language.
  const auto japanese = on_device_failure_text(
      "AI failed: " + std::string(speech::kUnsupportedLanguageText), DisplayLanguage::japanese);
  ASSERT_TRUE(japanese);
  // The name is resolved first and then given to the sentence, in the same order as the code under
  // test.
  EXPECT_EQ(*japanese,
            resolve_text(text_ref("AI", "appleTranscriber.languageUnsupported",
                                  {resolve_text(text_ref("AI", "recognitionLanguage.japanese"),
                                                DisplayLanguage::japanese)}),
                         DisplayLanguage::japanese));
  // Checked against a literal, so a missing or untranslated language name is caught without the
  // table's help.
  EXPECT_TRUE(japanese->contains(QStringLiteral("日本語")));

  // Anything else is left to the caller.
  for (const char* other : {"", "disk full", "Audio encoding failed. and more", "AI failed: "}) {
    // In turn: nothing at all, an unrelated text, words added outside parentheses, and a prefix
    // with no message behind it.
    EXPECT_FALSE(on_device_failure_text(other, DisplayLanguage::japanese)) << other;
  }
}

// The table's English is the codec's own wording, so every codec text is recognized.
TEST(OnDeviceFailureTexts, EveryCodecKeyOfTheMediaTableIsTheCodecsOwnEnglish) {
  // Walks the string table rather than the code's own key list, so a codec entry added to the
  // table but not to the list fails here.
  int checked = 0;
  for (const QString& key : table_keys("Media", DisplayLanguage::english)) {
    // These two entries are not in the list of recognized keys, so they are left out of the check
    // and of the count.
    if (!key.startsWith(QStringLiteral("nativeMediaCodec.")) ||
        key == QStringLiteral("nativeMediaCodec.failed") ||
        key == QStringLiteral("nativeMediaCodec.cancelled")) {
      continue;
    }
    const std::string codec_key = key.toStdString();
    // The same probe the lookup uses: a text that differs between 0 and 1 takes a number.
    const bool numbered = media::localized(codec_key, 0) != media::localized(codec_key, 1);
    const QStringList arguments = numbered ? QStringList{"7"} : QStringList{};
    // With 7, a numbered text differs from both probe renderings, so the lookup must really read
    // the number back. A text without a number comes out the same whatever is passed.
    const std::string english = media::localized(codec_key, 7);
    // The lookup compares with the codec's rendering but shows the table's entry, so the two
    // English wordings must not drift apart.
    EXPECT_EQ(
        resolve_text(text_ref("Media", key, arguments), DisplayLanguage::english).toStdString(),
        english);
    EXPECT_TRUE(has_text("Media", key, DisplayLanguage::japanese)) << codec_key;
    const auto shown = on_device_failure_text(english, DisplayLanguage::japanese);
    ASSERT_TRUE(shown) << codec_key;
    // Goes the whole way round: the English text with its 7 must come back as the Japanese entry
    // with the same 7.
    EXPECT_EQ(*shown, resolve_text(text_ref("Media", key, arguments), DisplayLanguage::japanese));
    ++checked;
  }
  // Equals the number of keys the lookup knows. Without it, a table that gave no matching keys
  // would pass with nothing checked; adding or removing a codec text means changing the table, the
  // key list and this count together.
  EXPECT_EQ(checked, 29);
}

}  // namespace
}  // namespace pellix::app
