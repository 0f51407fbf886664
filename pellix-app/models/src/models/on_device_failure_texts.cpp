/*
 * Recognizes a failure by its exact English wording and words it again from the string tables in
 * the language asked for. A message first loses the engine's prefix, then is compared whole with
 * the known reasons and the recognizer's texts, and last is taken apart against each codec text,
 * which may carry a number and FFmpeg's words. The lookup keeps no state, and a message that fits
 * nothing gives none, so the caller decides what to show.
 */
#include "models/on_device_failure_texts.h"

#include <charconv>
#include <string>

#include "platform/media/audio_codec.h"
#include "platform/speech/on_device_status.h"
#include "platform/speech/pocketsphinx_transcriber.h"

namespace pellix::app {
namespace {

namespace mk = platform::media::media_keys;
namespace speech = platform::speech;

// Each key serves twice: it renders the codec's English to compare with, and it names the entry in
// the "Media" table. A codec key left out here is not recognized.
constexpr std::string_view kOnDeviceMediaKeys[] = {
    mk::kDuplicate,
    mk::kInvalidFormat,
    mk::kPcmFormatFailed,
    mk::kAacUnavailable,
    mk::kStartFailed,
    mk::kInvalidInput,
    mk::kBufferFailed,
    mk::kCopyFailed,
    mk::kWriteFailed,
    mk::kEncodingFailed,
    mk::kTransferSlow,
    mk::kDurationFailed,
    mk::kNoAudio,
    mk::kFormatReadFailed,
    mk::kUnsupportedOutput,
    mk::kOutputStartFailed,
    mk::kRecoveryReadFailed,
    mk::kReaderFailed,
    mk::kRecoveryBoundaryMismatch,
    mk::kPacketSliceFailed,
    mk::kPartialPacket,
    mk::kTimestampFailed,
    mk::kInvalidTimestamp,
    mk::kOutputFailed,
    mk::kPacketWriteFailed,
    mk::kReadFailed,
    mk::kSegmentMismatch,
    mk::kTotalMismatch,
    mk::kFinishFailed,
};

struct OnDeviceSpeechText {
  std::string_view text;
  const char* key;
  // The recognition language the text names, for "appleTranscriber.prepareLanguage".
  const char* language = nullptr;
};

// Texts are compared whole, so one with anything added is not found here. The two entries with a
// language pass its name as the argument of their sentence.
constexpr OnDeviceSpeechText kOnDeviceSpeechTexts[] = {
    {speech::kDuplicateRequestText, "appleTranscriber.duplicate"},
    {speech::kUnsupportedLanguageText, "appleTranscriber.languageUnsupported",
     "recognitionLanguage.japanese"},
    {speech::kModelMissingText, "appleTranscriber.prepareLanguage", "recognitionLanguage.english"},
    {speech::kDurationMismatchText, "appleTranscriber.durationMismatch"},
    {speech::kInvalidLiveAudioText, "appleTranscriber.invalidLiveAudio"},
    {speech::kLiveQueueFullText, "appleTranscriber.liveQueueFull"},
    {speech::kResultsOverflowText, "appleTranscriber.resultsOverflow"},
};

struct OnDeviceReason {
  std::string_view reason;
  const char* key;
};

constexpr OnDeviceReason kOnDeviceReasons[] = {
    {speech::kSummaryModelReason, "appleSummarizer.assetsUnavailable"},
    {speech::kTranslationPairReason, "appleTranslator.unsupported"},
    // The engine's reason for an on-device kind whose service the application never handed it.
    {"adapter_not_registered", "onDevice.notInstalled"},
};

// The engine words an AI failure as its kind's prefix and the service's own message.
constexpr std::string_view kAnalysisPrefixes[] = {"AI failed: ", "AI unavailable: "};

QString on_device_key(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

// A codec text: the key's English text, its one number (where it takes one) read back, and
// FFmpeg's words after it.
std::optional<QString> on_device_media_text(std::string_view message, DisplayLanguage language) {
  for (const std::string_view key : kOnDeviceMediaKeys) {
    // Two renderings show where a number goes: they part at its place.
    const std::string zero = platform::media::localized(key, 0);
    const std::string one = platform::media::localized(key, 1);
    // Without a number both renderings are equal, so this runs to the end and the head becomes the
    // whole text.
    std::size_t at = 0;
    while (at < zero.size() && at < one.size() && zero[at] == one[at]) ++at;
    const bool numbered = zero != one;
    const std::string_view head = std::string_view(zero).substr(0, at);
    // The rendered 0 takes one character, which the tail skips: "error 0." and "error 1." part at
    // 6, leaving the head "error " and the tail ".".
    const std::string_view tail =
        numbered ? std::string_view(zero).substr(at + 1) : std::string_view();
    if (!message.starts_with(head)) continue;
    std::string_view rest = message.substr(head.size());
    QStringList arguments;
    if (numbered) {
      long long number = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
      // A minus sign is read too, so -50 comes back whole. No digits, or a number too large for
      // long long, rules this key out and the next is tried.
      if (error != std::errc() || end == rest.data()) continue;
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
      if (!rest.starts_with(tail)) continue;
      rest.remove_prefix(tail.size());
      arguments << QString::number(number);
    }
    // FFmpeg's own words follow as " (...)", and stay as they are.
    if (!rest.empty() && !(rest.starts_with(" (") && rest.ends_with(')'))) continue;
    return resolve_text(text_ref("Media", on_device_key(key), arguments), language) +
           QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
  }
  return std::nullopt;
}

}  // namespace

// The reason must come bare: on_device_failure_text takes the engine's prefix off before it asks
// here.
std::optional<TextRef> on_device_reason(std::string_view reason) {
  for (const OnDeviceReason& known : kOnDeviceReasons) {
    if (known.reason == reason) return text_ref("AI", QString::fromUtf8(known.key));
  }
  return std::nullopt;
}

std::optional<QString> on_device_failure_text(std::string_view message, DisplayLanguage language) {
  for (const std::string_view prefix : kAnalysisPrefixes) {
    if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
  }
  // A prefix with nothing behind it names no failure.
  if (message.empty()) return std::nullopt;
  if (auto reason = on_device_reason(message)) return resolve_text(*reason, language);
  for (const OnDeviceSpeechText& known : kOnDeviceSpeechTexts) {
    if (known.text != message) continue;
    QStringList arguments;
    // The language's name is resolved in the same display language as the sentence that will hold
    // it.
    if (known.language) {
      arguments << resolve_text(text_ref("AI", QString::fromUtf8(known.language)), language);
    }
    return resolve_text(text_ref("AI", QString::fromUtf8(known.key), arguments), language);
  }
  // Codec texts come last, as only they need each key rendered twice to compare.
  return on_device_media_text(message, language);
}

}  // namespace pellix::app
