/*
 * Matches a failure message against a table of fixed English sentences and returns the sentence in
 * the display language. Known kind prefixes are cut first, then the first entry that fits gives
 * the key for the "Screen" string table. Whatever followed the known sentence is appended
 * untranslated. A message that fits no entry gives no value, which leaves the wording to the
 * caller.
 */
#include "models/screen_failure_texts.h"

#include "platform/media/native_video_stream.h"
#include "platform/screen/pipewire_stream.h"
#include "platform/screen/portal_screencast.h"
#include "platform/screen/screen_backend.h"
#include "platform/screen/screen_image.h"
#include "platform/screen/screenshot_coordinator.h"
#include "platform/screen/wayland_backend.h"

namespace pellix::app {
namespace {

namespace screen = platform::screen;

struct ScreenFailureText {
  std::string_view text;
  const char* key;
};

constexpr ScreenFailureText kScreenFailureTexts[] = {
    {screen::kPortalUnavailableText, "screenFailure.portalUnavailable"},
    {screen::kPortalFailedText, "screenFailure.portalFailed"},
    {screen::kPortalNoAnswerText, "screenFailure.portalNoAnswer"},
    {screen::kPortalScreenshotFailedText, "screenFailure.screenshotFailed"},
    {screen::kPortalScreenshotRefusedText, "screenFailure.screenshotRefused"},
    {screen::kNoWindowCaptureText, "screenFailure.noWindowCapture"},
    {screen::kSharingEndedText, "screenFailure.sharingEnded"},
    {screen::kContentUnavailableText, "screenFailure.contentUnavailable"},
    {screen::kDisplayServerLostText, "screenFailure.displayServerLost"},
    {screen::kNoDisplayServerText, "screenFailure.noDisplayServer"},
    {screen::kEmptyRegionText, "screenFailure.emptyRegion"},
    {screen::kCouldNotCreateScreenshotText, "screenFailure.couldNotCreate"},
    {screen::kScreenshotHasNoImageText, "screenFailure.noImage"},
    {platform::media::kNoScreenFramesText, "screenFailure.noFrames"},
};

// How the engine's stored errors name their kind before a text: a capture's video codec by its
// own name, and in libraries of earlier runs as AI work.
constexpr std::string_view kKindPrefixes[] = {
    "Video codec failed: ", "AI failed: ", "AI unavailable: "};

}  // namespace

std::optional<QString> screen_failure_text(std::string_view message, DisplayLanguage language) {
  for (const std::string_view prefix : kKindPrefixes) {
    // The view is shortened within the loop, so prefixes stacked in the table's order are cut
    // together: "Video codec failed: AI failed: x" becomes "x".
    if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
  }
  for (const ScreenFailureText& known : kScreenFailureTexts) {
    if (!message.starts_with(known.text)) continue;
    const std::string_view rest = message.substr(known.text.size());
    // Only the end of the message or ": " may follow a known text, so a longer sentence that
    // merely begins alike is not mistaken for it.
    if (!rest.empty() && !rest.starts_with(": ")) continue;
    QString shown = resolve_text(text_ref("Screen", QString::fromUtf8(known.key)), language);
    if (!rest.empty()) {
      // The sentence's own full stop goes before the service's reason follows it.
      if (shown.endsWith(QLatin1Char('.')) || shown.endsWith(QChar(0x3002))) shown.chop(1);
      // The rest still starts with ": ", which joins it to the shortened sentence.
      shown += QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
    }
    return shown;
  }
  return std::nullopt;
}

}  // namespace pellix::app
